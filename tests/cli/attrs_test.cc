// attrs_test.cc — permission bits and modification times travel with contents: a merge gives
// the files it creates the remote side's bits and time, whatever the umask and never a set-id
// bit; a change of the bits alone is a MODE entry of the diff, decided by the newer side and
// applied by the merge, or a MODE CONFLICT the merge asks about; a snapshot without attributes
// (or with a table a writer that keeps none left stale) behaves as before; and the digest cache
// is not fooled by a rewrite whose old time was put back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"

namespace {

// Sets the process's file-creation mask for its lifetime; kolv runs inherit it.
struct ScopedUmask {
    mode_t saved;
    explicit ScopedUmask(mode_t m) : saved(umask(m)) {}
    ~ScopedUmask() { umask(saved); }
};

void set_mode(const Scratch &s, const std::string &rel, mode_t mode) {
    ASSERT_EQ(chmod(s.path(rel).c_str(), mode), 0) << rel;
}

void set_mtime(const Scratch &s, const std::string &rel, time_t sec, long nsec) {
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, s.path(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
}

mode_t mode_of(const Scratch &s, const std::string &rel) {
    return fx::stat_of(s, rel).st_mode & 07777;
}

std::string mtime_of(const Scratch &s, const std::string &rel) {
    struct stat st = fx::stat_of(s, rel);
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::string mode_text(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
    return buf;
}

// Rewrites the snapshot FILE without its attribute table, as a writer that keeps none stores it.
void drop_attributes(const Scratch &s, const std::string &file) {
    std::vector<snapfix::crafted_item> kept;
    for (const auto &[name, content] : snapfix::package_items(s, file))
        if (name != snapfix::kAttrItem)
            kept.push_back({name, content, ""});
    snapfix::write_package(s.path(file), kept);
}

// Puts the attribute table ITEM (as package_items gave it) into the snapshot FILE in place of
// its own, as a writer that keeps no attributes leaves the table it found when it updates.
void put_attributes(const Scratch &s, const std::string &file, const std::string &table) {
    std::vector<snapfix::crafted_item> items;
    for (const auto &[name, content] : snapfix::package_items(s, file))
        if (name != snapfix::kAttrItem)
            items.push_back({name, content, ""});
    items.push_back({snapfix::kAttrItem, table, ""});
    snapfix::write_package(s.path(file), items);
}

std::string attribute_table(const Scratch &s, const std::string &file) {
    for (const auto &[name, content] : snapfix::package_items(s, file))
        if (name == snapfix::kAttrItem)
            return content;
    ADD_FAILURE() << file << " has no attribute table";
    return "";
}

}  // namespace

// A merge gives every file it creates the bits and the time the remote side recorded, from
// another repository as from a patch, whatever the umask; a set-id or sticky bit never arrives.
TEST(Attributes, CreatedFilesGetTheRemoteModeAndTime) {
    const struct {
        const char *what;
        mode_t mode;          // on A
        mode_t umask;         // of the merge
        time_t sec;           // A's modification time; 0: as written
        long nsec;
        mode_t want;          // on B
    } cases[] = {
        {"executable", 0755, 022, 0, 0, 0755},
        {"private under an open umask", 0600, 0, 0, 0, 0600},
        {"open under a closed umask", 0664, 077, 0, 0, 0664},
        {"time in the past", 0640, 022, 981173106, 123456789, 0640},
        {"set-id and sticky bits", 07755, 022, 0, 0, 0755},
    };
    for (const auto &tc : cases) {
        for (bool by_patch : {false, true}) {
            SCOPED_TRACE(std::string(tc.what) + (by_patch ? " by patch" : " by tree"));
            Scratch s;
            s.write("a/d/f", "content\n");
            set_mode(s, "a/d/f", tc.mode);
            if (tc.sec)
                set_mtime(s, "a/d/f", tc.sec, tc.nsec);
            std::string a_time = mtime_of(s, "a/d/f");
            s.mkdir("b");
            fx::update(s, "a");
            fx::update(s, "b");
            if (by_patch)
                fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
            RunResult r;
            {
                ScopedUmask mask(tc.umask);
                r = s.kolv({"--merge", by_patch ? "p.kolv" : "a", "b"});
            }
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(s.read("b/d/f"), "content\n");
            EXPECT_EQ(mode_text(mode_of(s, "b/d/f")), mode_text(tc.want));
            EXPECT_EQ(mtime_of(s, "b/d/f"), a_time);
            fx::update(s, "b");
            r = s.kolv({"--diff", "a", "b"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(s.no_temporary_left());
        }
    }
}

// A file the merge replaces gets the remote bits and time too, and a file that arrives by a
// link from the patch as well.
TEST(Attributes, ReplacedFileGetsTheRemoteModeAndTime) {
    Scratch s;
    fx::twins(s, {{"x", "old\n"}});
    s.write("a/x", "new\n");
    set_mode(s, "a/x", 0751);
    set_mtime(s, "a/x", 1000000000, 5);
    fx::update(s, "a");
    fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
    RunResult r = s.kolv({"--always-replace", "--merge", "p.kolv", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.read("b/x"), "new\n");
    EXPECT_EQ(mode_text(mode_of(s, "b/x")), "0751");
    EXPECT_EQ(mtime_of(s, "b/x"), "1000000000.5");
}

// A change of the bits alone, on either side, is listed as a MODE entry towards the side that
// did not change; the merge into that side applies it (from the other repository or from a
// patch that carries no content for it), and then the two are in step.
TEST(Attributes, ModeChangeAloneTravelsFromTheSideThatMadeIt) {
    const struct {
        const char *changed, *other;
        char target;
        bool by_patch;
    } cases[] = {
        {"a", "b", 'B', false}, {"b", "a", 'A', false}, {"a", "b", 'B', true}, {"b", "a", 'A', true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.changed) + (tc.by_patch ? " by patch" : " by tree"));
        Scratch s;
        s.write("a/x", "x\n");
        s.write("a/y", "y\n");
        set_mode(s, "a/x", 0644);
        set_mode(s, "a/y", 0600);
        fx::twins(s, {});
        std::string changed = std::string(tc.changed) + "/x";
        set_mode(s, changed, 0755);
        std::string before = mtime_of(s, changed);
        fx::update(s, "a");
        fx::update(s, "b");

        RunResult r = s.kolv({"--diff", "a", "b"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "MODE <" + md5_hex("x\n") + "|x> 0644 -> 0755 TO " + tc.target + "\n");
        EXPECT_EQ(r.err, "");

        std::string from = tc.changed;
        if (tc.by_patch) {
            fx::ok(s, {"--makepatch", tc.changed, fx::snapshot_of(tc.other), "-o", "p.kolv"});
            EXPECT_EQ(fx::contents_of(s, "p.kolv"), snapfix::item_list{});
            from = "p.kolv";
        }
        r = s.kolv({"-v", "--merge", from, tc.other});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(fx::without_item_notes(r.err), "MODE: Setting mode of <x> to 0755.\n");
        std::string other = std::string(tc.other) + "/x";
        EXPECT_EQ(mode_text(mode_of(s, other)), "0755");
        EXPECT_EQ(mode_text(mode_of(s, std::string(tc.other) + "/y")), "0600");
        EXPECT_EQ(mtime_of(s, changed), before);
        fx::update(s, tc.other);
        r = s.kolv({"--diff", "a", "b"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// Both sides changed the bits between the same two updates: the diff lists a MODE CONFLICT and
// the merge asks, naming the file, both modes and their sides; N (the default) keeps the local
// bits, y takes the remote ones.
TEST(Attributes, ModeConflictIsAskedAbout) {
    const std::string asked =
        "CONFLICT: Mode of 'b/x': 0700 in *local* vs. 0755 in *remote* repository.\n"
        "\rChange mode in local repository? [N|y] \r";
    const struct {
        const char *answer;
        const char *want;
    } cases[] = {{"\n", "0700"}, {"n\n", "0700"}, {"y\n", "0755"}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.answer);
        Scratch s;
        s.write("a/x", "x\n");
        set_mode(s, "a/x", 0644);
        fx::twins(s, {});
        set_mode(s, "a/x", 0755);
        set_mode(s, "b/x", 0700);
        fx::update(s, "a");
        fx::update(s, "b");
        RunResult r = s.kolv({"--diff", "a", "b"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "MODE CONFLICT <x> BETWEEN 0755 IN A AND 0700 IN B\n");
        EXPECT_EQ(r.err, "");

        r = s.kolv({"--merge", "a", "b"}, tc.answer);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, asked);
        EXPECT_EQ(mode_text(mode_of(s, "b/x")), tc.want);
    }
}

// A snapshot without an attribute table on one side, or with one that a writer keeping no
// attributes left behind when it updated the snapshot later, gives no MODE entry; a new file
// from such a side is created as before, under the umask, while one from a side with
// attributes gets its recorded bits.
TEST(Attributes, SnapshotWithoutAttributesBehavesAsBefore) {
    const struct {
        const char *what;
        const char *side;   // the side without (valid) attributes
        bool stale;         // its table is there, but older than its version
        const char *new_mode;   // of the new file from A on B
    } cases[] = {
        {"A without a table", "a", false, "0644"},
        {"B without a table", "b", false, "0700"},
        {"A with a stale table", "a", true, "0644"},
        {"B with a stale table", "b", true, "0700"},
    };
    ScopedUmask mask(022);
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        Scratch s;
        s.write("a/x", "x\n");
        set_mode(s, "a/x", 0644);
        fx::twins(s, {});
        std::string side = tc.side;
        std::string old_table = attribute_table(s, fx::snapshot_of(side));
        set_mode(s, "a/x", 0755);
        s.write("a/n", "new\n");
        set_mode(s, "a/n", 0700);
        fx::update(s, "a");
        fx::update(s, "b");
        if (tc.stale)
            put_attributes(s, fx::snapshot_of(side), old_table);
        else
            drop_attributes(s, fx::snapshot_of(side));

        RunResult r = s.kolv({"--diff", "a", "b"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "COPY <" + md5_hex("new\n") + "|n> TO B\n");
        EXPECT_EQ(r.err, "");
        r = s.kolv({"--merge", "a", "b"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(mode_text(mode_of(s, "b/n")), tc.new_mode);
        EXPECT_EQ(mode_text(mode_of(s, "b/x")), "0644");

        // The next update of that side records its attributes afresh.
        fx::update(s, side);
        r = s.kolv({"--diff", "a", "b"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("|x> "), std::string::npos) << r.out;
    }
}

// A file rewritten in place with the same size and its old modification time put back (as
// touch -r or tar do) keeps every part of its identity that the digest cache keys on; the
// cache must not answer for it with the old content.
TEST(Attributes, CacheSeesARewriteWhoseOldTimeWasPutBack) {
    Scratch s;
    s.write("r/f", "old content\n");
    set_mtime(s, "r/f", 1500000000, 0);
    fx::ok(s, {"--update", "r"});
    ino_t ino = fx::inode(s, "r/f");
    int fd = open(s.path("r/f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "new content\n", 12, 0), 12);
    close(fd);
    set_mtime(s, "r/f", 1500000000, 0);
    ASSERT_EQ(fx::inode(s, "r/f"), ino);
    fx::ok(s, {"--update", "r"});
    RunResult r = s.kolv({"--list", "r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, md5_hex("new content\n") + " f\t\t\n");
    EXPECT_EQ(r.err, "");
}

// A kolv that knows only the eleven items of a snapshot (named by KOLV_OLD_BINARY) reads
// what this one writes: it lists and diffs it as this one does (without MODE entries), merges a
// patch that carries a content for every name it records, and updates a snapshot, after which
// this kolv finds the attribute table stale.
TEST(Attributes, OlderReaderReadsWhatThisOneWrites) {
    if (old_kolv().empty())
        GTEST_SKIP() << "KOLV_OLD_BINARY names no kolv built without attributes";
    Scratch s;
    auto old_run = [&](const std::vector<std::string> &args) { return s.old_kolv(args); };
    s.write("a/x", "x\n");
    s.write("a/d/y", "y\n");
    set_mode(s, "a/x", 0755);
    fx::update(s, "a");
    s.mkdir("b");
    fx::update(s, "b");
    fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});

    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--list", "a"}, {"--diff", "a", "b"},
                                               {"--diff", "p.kolv", "b"}, {"--list", "p.kolv"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        RunResult now = s.kolv(args), old = old_run(args);
        EXPECT_EQ(old.status, 0);
        EXPECT_EQ(old.out, now.out);
        EXPECT_EQ(old.err, now.err);
    }
    RunResult r = old_run({"--merge", "p.kolv", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.read("b/x"), "x\n");
    EXPECT_EQ(s.read("b/d/y"), "y\n");

    // The older kolv's update carries the table unchanged: it no longer describes the version.
    set_mode(s, "b/x", 0700);
    r = old_run({"--update", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    r = s.kolv({"--diff", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Once this kolv updates it, B's bits are recorded afresh, as changed after A's.
    snapfix::age(s, fx::snapshot_of("a"), 100);
    fx::update(s, "b");
    r = s.kolv({"--diff", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "MODE <" + md5_hex("x\n") + "|x> 0755 -> 0700 TO A\n");
    EXPECT_TRUE(s.no_temporary_left());
}

// Forget keeps the attributes of the files of the latest version: the diff after it is the
// diff before it, and a merge from the thinned snapshot still gives the recorded bits.
TEST(Attributes, ForgetKeepsTheAttributesOfCurrentFiles) {
    Scratch s;
    s.write("a/x", "x\n");
    set_mode(s, "a/x", 0644);
    fx::twins(s, {});
    set_mode(s, "a/x", 0755);
    s.write("a/n", "new\n");
    set_mode(s, "a/n", 0700);
    fx::update(s, "a");
    fx::update(s, "b");
    RunResult before = s.kolv({"--diff", "a", "b"});
    EXPECT_EQ(before.out, "COPY <" + md5_hex("new\n") + "|n> TO B\n"
                          "MODE <" + md5_hex("x\n") + "|x> 0644 -> 0755 TO B\n");
    fx::ok(s, {"--forget", "--remember", "30", "a"});
    RunResult after = s.kolv({"--diff", "a", "b"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(after.err, "");
    fx::ok(s, {"--merge", "a", "b"});
    EXPECT_EQ(mode_text(mode_of(s, "b/n")), "0700");
    EXPECT_EQ(mode_text(mode_of(s, "b/x")), "0755");
}

// A patch comes from another machine: an attribute table that claims set-id, sticky and other
// bits above 0777, an impossible time and a record for a name number no snapshot reaches only
// gives the permission bits 0777 can hold, and the time of the copy.
TEST(Attributes, CraftedAttributesGiveNoMoreThanPermissionBits) {
    Scratch s;
    s.write("a/x", "x\n");
    s.mkdir("b");
    fx::update(s, "a");
    fx::update(s, "b");
    fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});

    std::string table = s.path("crafted-attrs");
    {
        DB *db = nullptr;
        ASSERT_EQ(db_create(&db, nullptr, 0), 0);
        ASSERT_EQ(db->open(db, nullptr, table.c_str(), nullptr, DB_BTREE, DB_CREATE, 0664), 0);
        kolv_nrecno valid = {KOLV_ATTR_VALID_RECNO}, x = {1}, far = {4294967295u};
        kolv_version v = {1};
        kolv_attr all = {0177777, 1, 1000000000, 2000000000, 0};
        EXPECT_EQ(snapfix::put(db, &valid, sizeof valid, &v, sizeof v), 0);
        EXPECT_EQ(snapfix::put(db, &x, sizeof x, &all, sizeof all), 0);
        EXPECT_EQ(snapfix::put(db, &far, sizeof far, &all, sizeof all), 0);
        db->close(db, 0);
    }
    put_attributes(s, "p.kolv", s.read("crafted-attrs"));
    time_t before = time(nullptr);

    RunResult r = s.kolv({"--diff", "p.kolv", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "COPY <" + md5_hex("x\n") + "|x> TO B\n");
    EXPECT_EQ(r.err, "");
    r = s.kolv({"--merge", "p.kolv", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.read("b/x"), "x\n");
    EXPECT_EQ(mode_text(mode_of(s, "b/x")), "0777");
    EXPECT_GE(fx::stat_of(s, "b/x").st_mtime, before);
}

// The attribute table is checked as every other table is: a damaged one (a B-tree without
// duplicates whose pages the library's verifier finds inconsistent) fails every command that
// opens the snapshot, with the verifier's finding, and an update leaves the snapshot as it was.
TEST(Attributes, DamagedAttributeTableIsRefused) {
    // The damaged table is the eighth item of a fuzzing regression input whose end is cut off:
    // its records are read here directly (a plain package: the magic, then for every item a
    // 32-byte name and a 64-bit size in this machine's order, then the content).
    std::string damaged;
    {
        std::string bytes =
            read_file(source_path("fuzz/regressions/snapshot/verifier-loses-memory.kolv"));
        ASSERT_EQ(bytes.substr(0, 4), "KOLV");
        for (size_t at = 4; at + 40 <= bytes.size() && damaged.empty();) {
            uint64_t size = 0;
            std::memcpy(&size, bytes.data() + at + 32, sizeof size);
            std::string name(bytes.data() + at, strnlen(bytes.data() + at, 32));
            if (name == "md_lastnrecno")
                damaged = bytes.substr(at + 40, size);
            at += 40 + size;
        }
    }
    ASSERT_FALSE(damaged.empty());
    const std::string tail = "): BDB0090 DB_VERIFY_BAD: Database verification failed\n";
    const std::vector<std::vector<std::string>> commands = {
        {"--info", "a"}, {"--update", "a"}, {"--diff", "a", "b"}, {"--diff", "b", "a"}};
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Scratch s;
        s.write("a/f", "content\n");
        s.write("b/g", "other\n");
        fx::update(s, "a");
        fx::update(s, "b");
        put_attributes(s, "a/.kolv/current.kolv", damaged);
        const std::string before = s.read("a/.kolv/current.kolv");
        auto r = s.kolv(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_GE(r.err.size(), tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail);
        EXPECT_EQ(s.read("a/.kolv/current.kolv"), before);
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// A patch carries its attribute table right behind the snapshot's own items, where a reader
// checks it with the other tables before it unpacks a content; older writers put it behind the
// contents. Either way a damaged table refuses the patch with the verifier's finding before
// anything is merged, and a sound one merges.
TEST(Attributes, PatchTableIsCheckedBeforeAnythingIsMerged) {
    std::string damaged;
    {
        std::string bytes =
            read_file(source_path("fuzz/regressions/snapshot/verifier-loses-memory.kolv"));
        for (size_t at = 4; at + 40 <= bytes.size() && damaged.empty();) {
            uint64_t size = 0;
            std::memcpy(&size, bytes.data() + at + 32, sizeof size);
            if (std::string(bytes.data() + at, strnlen(bytes.data() + at, 32)) == "md_lastnrecno")
                damaged = bytes.substr(at + 40, size);
            at += 40 + size;
        }
    }
    ASSERT_FALSE(damaged.empty());
    const std::string tail = "): BDB0090 DB_VERIFY_BAD: Database verification failed\n";
    const struct {
        const char *what;
        bool last;       // the table moved behind the contents
        bool damage;
    } cases[] = {
        {"as written", false, false},
        {"as written, damaged", false, true},
        {"behind the contents", true, false},
        {"behind the contents, damaged", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        fx::twins(s, {{"x", "x\n"}, {"y", "y\n"}, {"z", "z\n"}});
        s.write("a/new", "carried\n");
        fx::update(s, "a");
        fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
        auto items = snapfix::package_items(s, "p.kolv");
        ASSERT_EQ(items.size(), 13u);
        ASSERT_EQ(items[11].first, snapfix::kAttrItem);   // ahead of the content
        std::vector<snapfix::crafted_item> crafted;
        for (const auto &[name, content] : items)
            if (name != snapfix::kAttrItem || !c.last)
                crafted.push_back({name, name == snapfix::kAttrItem && c.damage ? damaged : content,
                                   ""});
        if (c.last)
            crafted.push_back({snapfix::kAttrItem, c.damage ? damaged : items[11].second, ""});
        snapfix::write_package(s.path("p.kolv"), crafted);

        auto r = s.kolv({"--merge", "p.kolv", "b"});
        EXPECT_EQ(r.out, "");
        if (c.damage) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_GE(r.err.size(), tail.size());
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail);
            EXPECT_FALSE(s.exists("b/new"));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(s.read("b/new"), "carried\n");
        }
        EXPECT_TRUE(s.no_temporary_left());
    }
}
