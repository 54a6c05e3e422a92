// stats_test.cc — --stats: the summary at the end of update, merge and makepatch of the files
// new, changed, renamed, deleted and unchanged, the bytes digested, copied and linked, and the
// time taken; on standard output, or on standard error beside a patch written there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"

namespace {

struct counts {
    unsigned added, changed, renamed, deleted, unchanged;
    unsigned long long digested, copied, linked;
};

// The summary with COUNTS, but for its last line, the elapsed time.
std::string summary(const counts &c) {
    return "Number of new files: " + std::to_string(c.added) +
           "\nNumber of changed files: " + std::to_string(c.changed) +
           "\nNumber of renamed files: " + std::to_string(c.renamed) +
           "\nNumber of deleted files: " + std::to_string(c.deleted) +
           "\nNumber of unchanged files: " + std::to_string(c.unchanged) +
           "\nTotal bytes digested: " + std::to_string(c.digested) +
           "\nTotal bytes copied: " + std::to_string(c.copied) +
           "\nTotal bytes linked: " + std::to_string(c.linked) + "\n";
}

// TEXT without its closing "Elapsed time: S.SSS seconds" line, which must be there.
std::string without_elapsed(const std::string &text) {
    static const std::regex last("Elapsed time: [0-9]+\\.[0-9]{3} seconds\n$");
    std::smatch m;
    if (!std::regex_search(text, m, last)) {
        ADD_FAILURE() << "no elapsed time at the end of:\n" << text;
        return text;
    }
    return text.substr(0, static_cast<size_t>(m.position(0)));
}

// The digest cache trusts an entry only when it was stamped in a later second than the file's
// last status change, which no one can set back: files just made wait for the next second
// before the update that is to vouch for them.
void next_second() {
    time_t now = time(nullptr);
    while (time(nullptr) == now)
        usleep(10000);
}

// Gives REL a modification time well in the past, so that the digest cache trusts its entry.
void age(const Scratch &s, const std::string &rel) {
    struct timespec t[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, s.path(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
}

// The files of the tree DIR, 35 bytes in all, aged.
void base_tree(const Scratch &s, const std::string &dir) {
    const char *const files[][2] = {{"keep1", "keep one\n"}, {"keep2", "keep two\n"},
                                    {"edit", "old\n"},       {"gone", "gone\n"},
                                    {"move", "move me\n"}};
    for (const auto &f : files) {
        s.write(dir + "/" + f[0], f[1]);
        age(s, dir + "/" + f[0]);
    }
    next_second();
}

void rename_file(const Scratch &s, const std::string &from, const std::string &to) {
    ASSERT_EQ(rename(s.path(from).c_str(), s.path(to).c_str()), 0);
}

// One of each: EDIT rewritten (12 bytes), GONE deleted, MOVE renamed (its inode and
// modification time kept, but the rename changes its status, so it is read again: 8 bytes),
// ADDED new (6 bytes).
void one_of_each(const Scratch &s, const std::string &dir) {
    s.write(dir + "/edit", "new content\n");
    s.remove(dir + "/gone");
    rename_file(s, dir + "/move", dir + "/moved");
    s.write(dir + "/added", "added\n");
}

}  // namespace

TEST(Stats, UpdateCountsWhatBecameOfEachName) {
    const struct {
        const char *what;
        std::function<void(const Scratch &)> change;   // null: the summary of the first update
        std::vector<std::string> options;
        counts want;
    } cases[] = {
        {"first update", nullptr, {}, {5, 0, 0, 0, 0, 35, 0, 0}},
        {"nothing changed", [](const Scratch &) {}, {}, {0, 0, 0, 0, 5, 0, 0, 0}},
        {"without the cache every file is read", [](const Scratch &) {}, {"--no-cache"},
         {0, 0, 0, 0, 5, 35, 0, 0}},
        {"one of each", [](const Scratch &s) { one_of_each(s, "a"); }, {},
         {1, 1, 1, 1, 2, 26, 0, 0}},
        {"a copy is new, its original unchanged",
         [](const Scratch &s) { s.write("a/copy", "move me\n"); }, {}, {1, 0, 0, 0, 5, 8, 0, 0}},
        {"one content renamed and copied: one rename, one new file",
         [](const Scratch &s) {
             rename_file(s, "a/move", "a/m1");
             s.write("a/m2", "move me\n");
         },
         {},
         {1, 0, 1, 0, 4, 16, 0, 0}},
        {"a name that now holds another file's content",
         [](const Scratch &s) {
             s.remove("a/gone");
             s.write("a/edit", "keep one\n");
         },
         {},
         {0, 1, 0, 1, 3, 9, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        base_tree(s, "a");
        std::vector<std::string> args = {"--stats", "--update", "a"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (c.change) {
            ASSERT_EQ(s.kolv({"--update", "a"}).status, 0);
            c.change(s);
        }
        RunResult r = s.kolv(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(without_elapsed(r.out), summary(c.want));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(Stats, OneSummaryPerRepositoryUpdated) {
    Scratch s;
    base_tree(s, "a");
    s.write("b/only", "only\n");
    RunResult r = s.kolv({"--stats", "--update", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    size_t b = r.out.find("\n*** b ***\n");
    ASSERT_NE(b, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, 10), "*** a ***\n");
    EXPECT_EQ(without_elapsed(r.out.substr(10, b - 10)), summary({5, 0, 0, 0, 0, 35, 0, 0}));
    EXPECT_EQ(without_elapsed(r.out.substr(b + 11)), summary({1, 0, 0, 0, 0, 5, 0, 0}));
}

// Twins a and b with the files of base_tree, whose histories lie in the past; a then changed
// by CHANGE and recorded; b's digest cache knows b's files.
void changed_twins(const Scratch &s, const std::function<void(const Scratch &)> &change) {
    base_tree(s, "a");
    fx::twins(s, {});
    next_second();
    fx::ok(s, {"--update", "b", "-S", "elsewhere.kolv"});   // fills b's cache only
    fx::update(s, "a");   // a sees its files after b was made from it
    change(s);
    fx::update(s, "a");
}

// The dry run's summary is the merge's that follows it. A replaced and a new file are copied
// from the remote tree (digested as they are copied: 18 bytes); the renamed one is linked from
// the trash it went into; the local checks are answered by the digest cache. Only the bytes
// digested differ: the merge checks the renamed file again in the trash (8 bytes), because
// moving it there changed its status time, which the cache's entry predates.
TEST(Stats, MergeCountsWhatItDidAndItsDryRunWhatItWouldDo) {
    const struct {
        const char *what;
        std::function<void(const Scratch &)> change;   // of the remote tree a
        bool by_patch;
        counts want;
        unsigned long long checked_in_trash;   // bytes the merge digests beyond the dry run
    } cases[] = {
        {"nothing to do", [](const Scratch &) {}, false, {0, 0, 0, 0, 5, 0, 0, 0}, 0},
        {"one of each from the tree", [](const Scratch &s) { one_of_each(s, "a"); }, false,
         {1, 1, 1, 1, 2, 18, 18, 8}, 8},
        // A patch's items are linked, once checked.
        {"one of each from a patch", [](const Scratch &s) { one_of_each(s, "a"); }, true,
         {1, 1, 1, 1, 2, 18, 0, 26}, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        changed_twins(s, c.change);
        std::string from = "a";
        if (c.by_patch) {
            fx::ok(s, {"--makepatch", "a", "b", "-o", "p"});
            from = "p";
        }
        std::string before = s.listing("b");
        RunResult dry = s.kolv({"--stats", "-n", "--always-replace", "--merge", from, "b"});
        EXPECT_EQ(dry.status, 0) << dry.err;
        EXPECT_EQ(without_elapsed(dry.out), summary(c.want));
        EXPECT_EQ(s.listing("b"), before);

        RunResult r = s.kolv({"--stats", "--always-replace", "--merge", from, "b"});
        EXPECT_EQ(r.status, 0) << r.err;
        counts merged = c.want;
        merged.digested += c.checked_in_trash;
        EXPECT_EQ(without_elapsed(r.out), summary(merged));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(s.files("b"), s.files("a"));
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// Without b's digest cache the merge reads the local files it checks: the one it replaces
// twice (against the new content, then the recorded one: 4 bytes each), the deleted and the
// renamed one (5 and 8 bytes); the 18 bytes brought in and the 8 of the trash as with the cache.
TEST(Stats, MergeWithoutTheCacheCountsEveryLocalFileItReads) {
    for (bool by_patch : {false, true}) {
        SCOPED_TRACE(by_patch ? "from a patch" : "from the tree");
        Scratch s;
        changed_twins(s, [](const Scratch &t) { one_of_each(t, "a"); });
        std::string from = "a";
        if (by_patch) {
            fx::ok(s, {"--makepatch", "a", "b", "-o", "p"});
            from = "p";
        }
        s.remove("b/.kolv/md-cache");
        RunResult r = s.kolv({"--stats", "--always-replace", "--merge", from, "b"});
        EXPECT_EQ(r.status, 0) << r.err;
        counts want = {1, 1, 1, 1, 2, 18 + 4 + 4 + 5 + 8 + 8, by_patch ? 0u : 18u,
                       by_patch ? 26u : 8u};
        EXPECT_EQ(without_elapsed(r.out), summary(want));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(s.files("b"), s.files("a"));
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// What the patch brings about on the other side; the summary goes beside the patch, to
// standard error, when the patch goes to standard output.
TEST(Stats, MakepatchCountsWhatThePatchCarries) {
    Scratch s;
    changed_twins(s, [](const Scratch &t) { one_of_each(t, "a"); });
    // EDIT and ADDED are carried (digested and copied into the patch); MOVED the other side
    // links from its MOVE.
    const std::string want = summary({1, 1, 1, 1, 2, 18, 18, 8});

    RunResult to_file = s.kolv({"--stats", "--makepatch", "a", "b", "-o", "p"});
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(without_elapsed(to_file.out), want);
    EXPECT_EQ(to_file.err, "");

    RunResult to_stdout = s.kolv({"--stats", "--makepatch", "a", "b"});
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.out, s.read("p"));
    EXPECT_EQ(without_elapsed(to_stdout.err), want);
    EXPECT_TRUE(s.no_temporary_left());
}
