// diff_test.cc — end-to-end runs of `kolv --diff` on repositories recorded with --update.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "context.h"
#include "dbstruct.h"
#include "scratch.h"
#include "update.h"

namespace {

// Runs --update on dir and insists on status 0 and a silent standard error. A failed ASSERT
// returns only from this helper: the failure is recorded, but the calling test runs on.
void update(const Scratch &s, const std::string &dir) {
    RunResult r = s.kolv({"--update", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
}

// Two repositories that started as twins and were then edited apart:
//   c        changed differently on both sides
//   dup      new in a, with a content b already has as y
//   sub/deep new in a
//   x        changed in a only
//   y        unchanged
//   z        new in b
void make_pair(const Scratch &s) {
    s.write("a/x", "one\n");
    s.write("a/y", "same\n");
    s.write("a/c", "base\n");
    // Recorded before the copy, so that b starts out with the same history in its .kolv. That is
    // why x, edited in a alone, later shows as a one-way copy and not as a conflict like c.
    update(s, "a");
    s.copy_tree("a", "b");
    s.write("a/x", "one, edited\n");
    s.write("a/c", "a side\n");
    s.write("a/dup", "same\n");
    s.write("a/sub/deep", "deep down\n");
    s.write("b/c", "b side\n");
    s.write("b/z", "zed\n");
    // The diff works from the recorded snapshots, so the edits above count only once both sides
    // have been updated again.
    update(s, "a");
    update(s, "b");
}

TEST(Diff, ChangesOnBothSides) {
    Scratch s;
    make_pair(s);
    const std::string before = s.listing();

    RunResult r = s.kolv({"--diff", "a", "b"});
    EXPECT_EQ(r.status, 0);
    // Lines are ordered by path, whatever their kind or direction: c, dup, sub/deep, x, z. y is
    // equal on both sides and gets no line; dup is marked linkable because b already holds
    // "same\n" as y.
    EXPECT_EQ(r.out, "CONFLICT <c> BETWEEN <" + md5_hex("a side\n") + "> IN A AND <" +
                         md5_hex("b side\n") + "> IN B\n"
                         "COPY <" + md5_hex("same\n") + "|dup> TO B (LINK POSSIBLE)\n"
                         "COPY <" + md5_hex("deep down\n") + "|sub/deep> TO B\n"
                         "COPY <" + md5_hex("one, edited\n") + "|x> TO B\n"
                         "COPY <" + md5_hex("zed\n") + "|z> TO A\n");
    EXPECT_EQ(r.err, "");

    RunResult back = s.kolv({"--diff", "b", "a"});
    EXPECT_EQ(back.status, 0);
    // A and B stand for the first and second argument, not for the directories. Swapping the
    // arguments flips the letters and the two digests of the conflict, while the order by path
    // stays.
    EXPECT_EQ(back.out, "CONFLICT <c> BETWEEN <" + md5_hex("b side\n") + "> IN A AND <" +
                            md5_hex("a side\n") + "> IN B\n"
                            "COPY <" + md5_hex("same\n") + "|dup> TO A (LINK POSSIBLE)\n"
                            "COPY <" + md5_hex("deep down\n") + "|sub/deep> TO A\n"
                            "COPY <" + md5_hex("one, edited\n") + "|x> TO A\n"
                            "COPY <" + md5_hex("zed\n") + "|z> TO B\n");
    EXPECT_EQ(back.err, "");

    EXPECT_EQ(s.listing(), before);   // a diff changes nothing on disk
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Diff, TwinsShowNothing) {
    Scratch s;
    s.write("a/x", "one\n");
    s.write("a/d/y", "two\n");
    update(s, "a");
    s.copy_tree("a", "b");
    update(s, "b");
    // "./a" is the same repository under another spelling, so it is not refused the way "a" given
    // twice is. With nothing to copy, --sizes prints no total line either.
    for (const auto &args : {std::vector<std::string>{"--diff", "a", "b"},
                             std::vector<std::string>{"--diff", "--sizes", "a", "./a"}}) {
        RunResult r = s.kolv(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Diff, SizesForTheRepositoryArgumentOnly) {
    Scratch s;
    make_pair(s);
    s.copy_tree("b/.kolv/current.kolv", "b.kolv");

    // a is a directory, b.kolv a snapshot file: copies from A are measured, those from B not;
    // the linkable copy is neither shown with a size nor counted.
    RunResult r = s.kolv({"--diff", "--sizes", "a", "b.kolv"});
    EXPECT_EQ(r.status, 0);
    // "deep down\n" is 10 bytes and "one, edited\n" 12, which makes the 22. The 5 bytes of dup
    // stay out of the sum, and z has no size because b.kolv comes without a tree to measure.
    EXPECT_EQ(r.out, "CONFLICT <c> BETWEEN <" + md5_hex("a side\n") + "> IN A AND <" +
                         md5_hex("b side\n") + "> IN B\n"
                         "COPY <" + md5_hex("same\n") + "|dup> TO B (LINK POSSIBLE)\n"
                         "COPY <" + md5_hex("deep down\n") + "|sub/deep> TO B (10)\n"
                         "COPY <" + md5_hex("one, edited\n") + "|x> TO B (12)\n"
                         "COPY <" + md5_hex("zed\n") + "|z> TO A\n"
                         "TOTAL SUM FROM A: 22\n");
    EXPECT_EQ(r.err, "");

    // The other way round the directory is side B.
    RunResult back = s.kolv({"--diff", "-s", "b.kolv", "a"});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.out, "CONFLICT <c> BETWEEN <" + md5_hex("b side\n") + "> IN A AND <" +
                            md5_hex("a side\n") + "> IN B\n"
                            "COPY <" + md5_hex("same\n") + "|dup> TO A (LINK POSSIBLE)\n"
                            "COPY <" + md5_hex("deep down\n") + "|sub/deep> TO A (10)\n"
                            "COPY <" + md5_hex("one, edited\n") + "|x> TO A (12)\n"
                            "COPY <" + md5_hex("zed\n") + "|z> TO B\n"
                            "TOTAL SUM FROM B: 22\n");
    EXPECT_EQ(back.err, "");

    // Both directories: both totals, A's first.
    RunResult both = s.kolv({"--diff", "--sizes", "b", "a"});
    EXPECT_EQ(both.status, 0);
    // Each total sums what would leave that side: from A, here b, only the 4 bytes of z; from B,
    // here a, 10 + 12 = 22.
    EXPECT_EQ(both.out, "CONFLICT <c> BETWEEN <" + md5_hex("b side\n") + "> IN A AND <" +
                            md5_hex("a side\n") + "> IN B\n"
                            "COPY <" + md5_hex("same\n") + "|dup> TO A (LINK POSSIBLE)\n"
                            "COPY <" + md5_hex("deep down\n") + "|sub/deep> TO A (10)\n"
                            "COPY <" + md5_hex("one, edited\n") + "|x> TO A (12)\n"
                            "COPY <" + md5_hex("zed\n") + "|z> TO B (4)\n"
                            "TOTAL SUM FROM A: 4\n"
                            "TOTAL SUM FROM B: 22\n");
    EXPECT_EQ(both.err, "");
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Diff, HumanReadableSizes) {
    Scratch s;
    s.write("a/keep", "keep\n");
    update(s, "a");
    // b is not updated afterwards: the snapshot copied along with the tree serves as its record.
    s.copy_tree("a", "b");
    // 1536 is 1.5 times 1024, so the expected "1.5 KB" pins both the unit of 1024 and the single
    // decimal.
    s.write("a/big", std::string(1536, 'b'));
    s.write("a/small", "tiny\n");
    // A measured size of zero must still be printed, as (0), unlike a size that was not measured,
    // which has no parentheses at all.
    s.write("a/empty", "");
    update(s, "a");

    RunResult r = s.kolv({"--diff", "--sizes", "-H", "a", "b"});
    EXPECT_EQ(r.status, 0);
    // The sum is 1536 + 0 + 5 = 1541 bytes, which still rounds to 1.5 KB; sizes as small as 5 are
    // shown as plain numbers.
    EXPECT_EQ(r.out, "COPY <" + md5_hex(std::string(1536, 'b')) + "|big> TO B (1.5 KB)\n"
                     "COPY <" + md5_hex("") + "|empty> TO B (0)\n"
                     "COPY <" + md5_hex("tiny\n") + "|small> TO B (5)\n"
                     "TOTAL SUM FROM A: 1.5 KB\n");
    EXPECT_EQ(r.err, "");
}

// Waits until the clock has moved on to the next second, so that two updates get different
// version times.
void next_second() {
    // time() counts whole seconds, so polling every 20 ms returns shortly after the tick, within
    // about a second, where a fixed sleep would have to last the full second every time.
    time_t t0 = time(nullptr);
    while (time(nullptr) == t0)
        usleep(20000);
}

TEST(Diff, DeletionRecordedAfterTheOtherSideHadTheFile) {
    Scratch s;
    s.write("a/keep", "keep\n");
    s.write("a/gone", "to be deleted\n");
    update(s, "a");
    s.copy_tree("a", "b");
    // Without the wait, a's next update could carry the same time as the one b was copied from,
    // and a's last sighting of the file would not be later than b's.
    next_second();
    update(s, "a");            // a still sees the file after b's copy was recorded
    s.remove("a/gone");
    // Now a's history knows the file and its removal, so b's copy counts as left over and not as a
    // new file to be copied to a.
    update(s, "a");

    RunResult r = s.kolv({"--diff", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "DELETE <" + md5_hex("to be deleted\n") + "|gone> FROM B\n");
    EXPECT_EQ(r.err, "");

    RunResult back = s.kolv({"--diff", "b", "a"});
    EXPECT_EQ(back.status, 0);
    // The file is to go from b in both runs; only the letter changes with the position of the
    // argument.
    EXPECT_EQ(back.out, "DELETE <" + md5_hex("to be deleted\n") + "|gone> FROM A\n");
    EXPECT_EQ(back.err, "");
}

TEST(Diff, SameSnapshotTwiceIsRefused) {
    Scratch s;
    s.write("a/x", "one\n");
    update(s, "a");
    const std::string before = s.listing();
    // The second spelling names the snapshot file inside a, so the check has to hold after a
    // directory argument has been resolved to its snapshot.
    for (const auto &second : {"a", "a/.kolv/current.kolv"}) {
        SCOPED_TRACE(second);
        RunResult r = s.kolv({"--diff", "a", second});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR: diff command requires two distinct snapshots as arguments\n");
    }
    EXPECT_EQ(s.listing(), before);
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Diff, SnapshotThatCannotBeOpened) {
    Scratch s;
    s.write("a/x", "one\n");
    update(s, "a");
    s.write("junk.kolv", "this is no snapshot\n");
    // A missing file is reported alike in either position. junk.kolv does exist, so it gets past
    // opening and is refused for its content, with a different message.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--diff", "a", "missing.kolv"},
         "Failed to open <missing.kolv>: No such file or directory\n"},
        {{"--diff", "missing.kolv", "a"},
         "Failed to open <missing.kolv>: No such file or directory\n"},
        {{"--diff", "a", "junk.kolv"}, "junk.kolv is not a kolv snapshot or patch\n"},
    };
    const std::string before = s.listing();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        RunResult r = s.kolv(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(s.no_temporary_left());
    }
    EXPECT_EQ(s.listing(), before);
}

// Writes to FILE a snapshot whose current pair (d, a) is contradicted by its last tables, which
// name another, older content as a's last one.
void write_inconsistent_snapshot(const Scratch &s, const std::string &file) {
    const char *saved = std::getenv("TMPDIR");
    // A copy is needed because the setenv below may invalidate the string getenv returned.
    std::string saved_tmpdir = saved ? saved : "";
    setenv("TMPDIR", s.path("tmp").c_str(), 1);
    kolv_db_context *c = db_context_open(nullptr, 1);
    // Put back before the ASSERT below can return, so that later code in this process never sees
    // the scratch TMPDIR. A variable that was unset is unset again, since an empty value is not
    // the same thing.
    if (saved)
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_NE(c, nullptr);
    kolv_name name;
    // Zeroes the whole struct, so the bytes after the short path are defined and not leftovers
    // from the stack.
    std::memset(&name, 0, sizeof name);
    std::strcpy(name.path, "x");
    kolv_md d, e;
    // Filler bytes, not digests of real content; the two only have to differ.
    std::memset(d.digest, 'd', sizeof d.digest);
    std::memset(e.digest, 'e', sizeof e.digest);
    kolv_meta current = {2, 2}, old = {1, 1};
    // The order matters: the older entry e is written second, so the last tables end up naming it
    // for x although its numbers (1) are below those of d (2). EXPECT, unlike ASSERT, lets a
    // failure run on to db_context_free.
    EXPECT_EQ(write_entry(c, &name, &d, &current), 0);
    EXPECT_EQ(write_entry(c, &name, &e, &old), 0);
    // Matches the numbers of current and not those of old, which keeps d the current content of x.
    c->version = 2;
    EXPECT_EQ(db_context_save(c, s.path(file).c_str()), 0);
    db_context_free(c);
}

TEST(Diff, InconsistentSnapshotFailsAndCleansUp) {
    Scratch s;
    s.write("a/x", "one\n");
    update(s, "a");
    write_inconsistent_snapshot(s, "bad.kolv");
    // Shows that building the snapshot left nothing behind, so that a leftover found at the end
    // must come from the diff.
    ASSERT_TRUE(s.no_temporary_left());
    RunResult r = s.kolv({"--diff", "bad.kolv", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "This should be impossible!\nforeach() failed\n");
    EXPECT_TRUE(s.no_temporary_left());
}

}  // namespace
