// own_snapshot_test.cc — the record kolv keeps beside a repository's own snapshot, by which an
// open skips verifying the tables of the very file it saved last. Every test damages a table
// and then makes the record describe the damaged file but for one thing that gives the change
// away: the open must fall back to verifying and refuse the damage. A record that matches in
// every respect is believed, which shows that each refusal comes from the one thing changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"

namespace {

const std::string kRecord = "a/.kolv/snapshot-id";
const std::string kVerifyBad = "): BDB0090 DB_VERIFY_BAD: Database verification failed\n";

// The identity a record gives of a snapshot, field by field.
struct identity {
    unsigned long long dir_dev, dir_ino, dev, ino;
    long long size, mtime_sec, ctime_sec;
    long mtime_nsec, ctime_nsec;

    std::string text() const {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "kolv snapshot 1 %llu %llu %llu %llu %lld %lld.%09ld %lld.%09ld\n", dir_dev,
                      dir_ino, dev, ino, size, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec);
        return buf;
    }
};

identity identity_of(const Scratch &s, const std::string &snapshot) {
    struct stat d = fx::stat_of(s, snapshot.substr(0, snapshot.rfind('/')));
    struct stat f = fx::stat_of(s, snapshot);
    return {d.st_dev, d.st_ino, f.st_dev, f.st_ino, f.st_size, f.st_mtim.tv_sec,
            f.st_ctim.tv_sec, f.st_mtim.tv_nsec, f.st_ctim.tv_nsec};
}

// A B-tree without duplicates whose pages the library's verifier finds inconsistent: the
// md_lastnrecno item of a fuzzing regression input (a plain package: the magic, then for every
// item a 32-byte name and a 64-bit size in this machine's order, then the content).
std::string damaged_table() {
    std::string bytes =
        read_file(source_path("fuzz/regressions/snapshot/verifier-loses-memory.kolv"));
    for (size_t at = 4; at + 40 <= bytes.size();) {
        uint64_t size = 0;
        std::memcpy(&size, bytes.data() + at + 32, sizeof size);
        if (std::string(bytes.data() + at, strnlen(bytes.data() + at, 32)) == "md_lastnrecno")
            return bytes.substr(at + 40, size);
        at += 40 + size;
    }
    ADD_FAILURE() << "no md_lastnrecno item in the regression input";
    return "";
}

// Replaces the attribute table of the snapshot FILE by the damaged one.
void damage(const Scratch &s, const std::string &file) {
    std::vector<snapfix::crafted_item> items;
    for (const auto &[name, content] : snapfix::package_items(s, file))
        if (name != snapfix::kAttrItem)
            items.push_back({name, content, ""});
    items.push_back({snapfix::kAttrItem, damaged_table(), ""});
    snapfix::write_package(s.path(file), items);
}

// Writes TEXT as the record, owned by this process and readable by it alone.
void write_record(const Scratch &s, const std::string &text) {
    s.remove(kRecord);
    s.write(kRecord, text);
    ASSERT_EQ(chmod(s.path(kRecord).c_str(), 0600), 0);
}

// The repository "a", updated (so that its record exists) and then damaged behind kolv's back.
struct Damaged {
    Scratch s;
    Damaged() {
        s.write("a/f", "content\n");
        s.write("a/g", "more\n");
        fx::update(s, "a");
        damage(s, fx::snapshot_of("a"));
    }
    // The record as kolv would have written it for the damaged file.
    std::string true_record() const { return identity_of(s, fx::snapshot_of("a")).text(); }
};

::testing::AssertionResult refused_as_damaged(const RunResult &r) {
    if (r.status == 1 && r.out.empty() && r.err.size() >= kVerifyBad.size() &&
        r.err.compare(r.err.size() - kVerifyBad.size(), kVerifyBad.size(), kVerifyBad) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "status " << r.status << "\nout: " << r.out << "\nerr: " << r.err;
}

}  // namespace

// Each save leaves a record, readable by its owner alone, that describes the file it saved;
// the cleanup that removes .kolv removes the record with it.
TEST(OwnSnapshot, EverySaveRecordsTheFileItSaved) {
    Scratch s;
    s.write("a/f", "content\n");
    fx::update(s, "a");
    ASSERT_TRUE(s.exists(kRecord));
    EXPECT_EQ(fx::stat_of(s, kRecord).st_mode & 07777, 0600u);
    EXPECT_EQ(s.read(kRecord), identity_of(s, fx::snapshot_of("a")).text());
    const std::string first = s.read(kRecord);

    s.write("a/g", "new\n");
    fx::update(s, "a");
    EXPECT_NE(s.read(kRecord), first);
    EXPECT_EQ(s.read(kRecord), identity_of(s, fx::snapshot_of("a")).text());

    RunResult r = s.kolv({"--cleanup", "-l", "3", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(s.exists("a/.kolv"));
}

// The control: a record that matches the damaged file in every respect is believed, so the
// damage goes unseen by the verifier. Every refusal below differs from this in one thing only.
TEST(OwnSnapshot, MatchingRecordSkipsTheVerifier) {
    Damaged d;
    write_record(d.s, d.true_record());
    RunResult r = d.s.kolv({"--info", "a"});
    EXPECT_EQ(r.err.find("DB_VERIFY_BAD"), std::string::npos) << r.err;
}

// A record that differs from the file in any field of its identity is stale: the file was
// edited with its times set back (change time), re-timed (modification time), replaced by
// another file (inode), cut or grown (size), or the record came from another repository's
// .kolv (the directory) or another file system (device).
TEST(OwnSnapshot, StaleRecordMeansVerifying) {
    const struct {
        const char *what;
        std::function<void(identity *)> change;
    } cases[] = {
        {"change time", [](identity *i) { i->ctime_nsec = (i->ctime_nsec + 1) % 1000000000; }},
        {"change time, seconds", [](identity *i) { i->ctime_sec -= 1; }},
        {"modification time",
         [](identity *i) { i->mtime_nsec = (i->mtime_nsec + 1) % 1000000000; }},
        {"inode", [](identity *i) { i->ino += 1; }},
        {"size", [](identity *i) { i->size += 1; }},
        {"device", [](identity *i) { i->dev += 1; }},
        {"directory", [](identity *i) { i->dir_ino += 1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Damaged d;
        identity id = identity_of(d.s, fx::snapshot_of("a"));
        c.change(&id);
        write_record(d.s, id.text());
        EXPECT_TRUE(refused_as_damaged(d.s.kolv({"--info", "a"})));
        EXPECT_TRUE(refused_as_damaged(d.s.kolv({"--update", "a"})));
    }
}

// Whatever else a record or its snapshot might be, only the effective user's own single-linked
// files that nobody else may write are believed; a record that is missing, cut short or reached
// through a link is none.
TEST(OwnSnapshot, RecordOrSnapshotThatOthersCouldHaveMadeMeansVerifying) {
    const std::string snap = "a/.kolv/current.kolv";
    const struct {
        const char *what;
        std::function<void(const Scratch &)> before;   // done to the files before the record
        std::function<void(const Scratch &, const std::string &)> record;
    } cases[] = {
        {"record of another user", nullptr,
         [](const Scratch &s, const std::string &t) {
             write_record(s, t);
             ASSERT_EQ(chown(s.path(kRecord).c_str(), 65534, 65534), 0);
         }},
        {"record others may read", nullptr,
         [](const Scratch &s, const std::string &t) {
             write_record(s, t);
             ASSERT_EQ(chmod(s.path(kRecord).c_str(), 0644), 0);
         }},
        {"record through a link", nullptr,
         [](const Scratch &s, const std::string &t) {
             write_record(s, t);
             ASSERT_EQ(rename(s.path(kRecord).c_str(), s.path("elsewhere").c_str()), 0);
             ASSERT_EQ(symlink(s.path("elsewhere").c_str(), s.path(kRecord).c_str()), 0);
         }},
        {"record cut short", nullptr,
         [](const Scratch &s, const std::string &t) {
             write_record(s, t.substr(0, t.size() - 1));
         }},
        {"no record", nullptr, [](const Scratch &s, const std::string &) { s.remove(kRecord); }},
        {"snapshot of another user",
         [snap](const Scratch &s) { ASSERT_EQ(chown(s.path(snap).c_str(), 65534, 65534), 0); },
         write_record},
        {"snapshot the group may write",
         [snap](const Scratch &s) { ASSERT_EQ(chmod(s.path(snap).c_str(), 0664), 0); },
         write_record},
        {"snapshot others may write",
         [snap](const Scratch &s) { ASSERT_EQ(chmod(s.path(snap).c_str(), 0646), 0); },
         write_record},
        {"snapshot with a second link",
         [snap](const Scratch &s) {
             ASSERT_EQ(link(s.path(snap).c_str(), s.path("a/.kolv/copy").c_str()), 0);
         },
         write_record},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Damaged d;
        if (c.before)
            c.before(d.s);
        c.record(d.s, d.true_record());
        EXPECT_TRUE(refused_as_damaged(d.s.kolv({"--info", "a"})));
    }
}

// Only the snapshot a repository's .kolv holds is ever believed: the same file named as a
// snapshot of its own, or given to an update with --snapshot, is verified.
TEST(OwnSnapshot, SnapshotNamedFromElsewhereIsVerified) {
    const std::vector<std::vector<std::string>> commands = {
        {"--info", "a/.kolv/current.kolv"},
        {"--update", "a", "--snapshot", "a/.kolv/current.kolv"},
        {"--diff", "a/.kolv/current.kolv", "b"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Damaged d;
        d.s.write("b/x", "x\n");
        fx::update(d.s, "b");
        write_record(d.s, d.true_record());
        EXPECT_TRUE(refused_as_damaged(d.s.kolv(args)));
    }
}

// Another, unprivileged user who owns .kolv swaps in a damaged snapshot and a record that
// describes it exactly, both of that user's making: neither is believed.
TEST(OwnSnapshot, OtherUserCannotPlantATrustedSnapshot) {
    if (!can_act_as_other_user())
        GTEST_SKIP() << "needs root and setpriv to act as a second, unprivileged user";
    Damaged d;
    chmod(d.s.root.c_str(), 0755);
    give_to_other_user(d.s.path("a/.kolv"), false);
    const std::string dir = d.s.path("a/.kolv");
    // The user's own copies of the damaged snapshot and of a record true to that copy.
    ASSERT_EQ(as_other_user("cd '" + dir + "' && cp current.kolv mine && mv -f mine current.kolv"),
              0);
    ASSERT_EQ(fx::stat_of(d.s, "a/.kolv/current.kolv").st_uid, 65534u);
    const std::string record = d.true_record();
    ASSERT_EQ(as_other_user("cd '" + dir + "' && rm -f snapshot-id && printf '%s' '" +
                            record.substr(0, record.size() - 1) +
                            "\n' > snapshot-id && chmod 600 snapshot-id"),
              0);
    ASSERT_EQ(d.s.read(kRecord), record);
    EXPECT_TRUE(refused_as_damaged(d.s.kolv({"--info", "a"})));
    EXPECT_TRUE(refused_as_damaged(d.s.kolv({"--update", "a"})));
}
