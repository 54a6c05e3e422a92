// views_test.cc — the info, history and dump commands: exact output on standard output,
// failures on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "dump.h"
#include "history.h"
#include "info.h"
#include "package.h"
#include "scratch.h"
#include "signals.h"
#include "snapshot_fixture.h"

using namespace snapfix;

namespace {

// Times are shown in the local zone; the tests fix it to UTC.
struct InspectTest : testing::Test {
    ScratchDir s;
    kolv_db_context *c = nullptr;
    std::string saved_tz;
    // Tells an unset TZ from an empty one, so TearDown can put back exactly what was there.
    bool had_tz = false;

    void SetUp() override {
        if (const char *tz = getenv("TZ")) {
            had_tz = true;
            saved_tz = tz;
        }
        setenv("TZ", "UTC", 1);
        // The C library only has to pick up a changed TZ when tzset runs, so each change to the
        // variable is followed by a call.
        tzset();
        c = db_context_open(nullptr, 0);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override {
        // The context is freed before the scratch directory is checked, so the check sees what
        // remains once the context is gone.
        db_context_free(c);
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        EXPECT_TRUE(s.no_temporary_left());
    }
    void set_origin(const char *o) {
        // The context owns origin as a heap string: the old one is freed, and the new one comes
        // from strdup so that it can be freed the same way.
        free(c->origin);
        c->origin = strdup(o);
    }
    // Saves C and opens the saved file in its place.
    void reopen() {
        // Afterwards c is a different context, so pointers taken from the old one, such as its
        // package or tables, must not be used any more.
        std::string fn = s.path("snap.kolv");
        ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
        db_context_free(c);
        c = db_context_open(fn.c_str(), 0);
        ASSERT_NE(c, nullptr);
    }
    // Size on disk of the file behind a package item, or -1 if there is no such file. The dump
    // tests use it for the tables, whose file sizes depend on the database library and can't be
    // written down as constants.
    off_t item_size(const char *name) {
        const char *fn = nullptr;
        EXPECT_EQ(package_get_item(c->package, name, 0, &fn), 1);
        struct stat st;
        return fn && stat(fn, &st) == 0 ? st.st_size : -1;
    }
};

}  // namespace

// Both names share one digest, so md_lastnrecno, with a single entry per digest, holds 1 record.
// md_nrecno still counts 2, which shows that info counts stored pairs and not distinct keys.
TEST_F(InspectTest, InfoCountsEveryStoredPairOfTwoIdenticalFiles) {
    // The first update of a tree with two files of the same content.
    c->version = 1;
    c->timestamp = 1000000000;
    set_origin("host-x");
    kolv_md same = md_of(0x11);
    record_pair(c, "a", same, 1, 1);
    record_pair(c, "b", same, 1, 1);
    put_version(c, 1, 1000000000);
    reopen();
    // Starts at the opposite of the expected result, so a value that info never set can't pass.
    // The other tests do likewise, with 0 where -1 is expected.
    int r = -1;
    auto io = capture([&] { r = info(c); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(io.err, "");
    EXPECT_EQ(io.out, "Origin: host-x\n"
                      "Timestamp: 1000000000; Sun Sep  9 01:46:40 2001\n"
                      "Version: 1\n"
                      "Database id_meta: Database contains 2 records\n"
                      "Database md_nrecno: Database contains 2 records\n"
                      "Database nrecno_md: Database contains 2 records\n"
                      "Database nrecno_lastmd: Database contains 2 records\n"
                      "Database md_lastnrecno: Database contains 1 records\n"
                      "Database version_timestamp: Database contains 1 records\n"
                      "Database nrecno_name: Database contains 2 records\n"
                      "Database nhash_nrecno: Database contains 2 records\n");
}

TEST_F(InspectTest, InfoOfANeverUpdatedSnapshot) {
    // 365 days of 86400 seconds make 31536000, and 1970 was no leap year, so this is the first
    // second of 1971.
    c->timestamp = 86400 * 365;
    set_origin("fresh");
    int r = -1;
    auto io = capture([&] { r = info(c); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(io.err, "");
    std::string tables;
    for (const char *t : {"id_meta", "md_nrecno", "nrecno_md", "nrecno_lastmd", "md_lastnrecno",
                          "version_timestamp", "nrecno_name", "nhash_nrecno"})
        tables += std::string("Database ") + t + ": Database contains 0 records\n";
    EXPECT_EQ(io.out, "Origin: fresh\n"
                      "Timestamp: 31536000; Fri Jan  1 00:00:00 1971\n"
                      "Version: 0\n" +
                          tables);
}

TEST_F(InspectTest, HistoryListsEveryVersion) {
    c->version = 3;
    // The timestamps lie 86400 seconds apart, so only the weekday and the day change in the
    // expected lines.
    put_version(c, 1, 1000000000);
    put_version(c, 2, 1000086400);
    put_version(c, 3, 1000172800);
    reopen();
    int r = -1;
    auto io = capture([&] { r = history(c); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(io.err, "");
    EXPECT_EQ(io.out, "   1 1000000000 Sun Sep  9 01:46:40 2001\n"
                      "   2 1000086400 Mon Sep 10 01:46:40 2001\n"
                      "   3 1000172800 Tue Sep 11 01:46:40 2001\n");
}

TEST_F(InspectTest, HistoryOfAnEmptyTablePrintsNothing) {
    int r = -1;
    auto io = capture([&] { r = history(c); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, "");
}

TEST_F(InspectTest, HistoryKeepsTheStoredOrderAndPadsColumns) {
    // Keys compare byte by byte in host order: on a little-endian host 256 comes first.
    c->version = 300;
    // Stored as little-endian bytes, 256 is 00 01, 1 is 01 00, 2 is 02 00 and 300 is 2c 01, which
    // gives the order 256, 1, 2, 300. Version 1 gets the time 5 to show a short timestamp padded
    // to ten columns.
    for (uint32_t v : {1u, 2u, 256u, 300u})
        put_version(c, v, v == 1 ? 5 : 1000000000 + v);
    int r = -1;
    auto io = capture([&] { r = history(c); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(io.out, " 256 1000000256 Sun Sep  9 01:50:56 2001\n"
                      "   1          5 Thu Jan  1 00:00:05 1970\n"
                      "   2 1000000002 Sun Sep  9 01:46:42 2001\n"
                      " 300 1000000300 Sun Sep  9 01:51:40 2001\n");
}

TEST_F(InspectTest, HistoryStopsAtAnEntryOfTheWrongSize) {
    c->version = 2;
    put_version(c, 1, 1000000000);
    // The value has the size of a timestamp, so the two-byte key alone makes the entry
    // inconsistent. Sorting second, it lets the line of version 1 come out before the failure.
    const char key[2] = {2, 0};   // sorts after version 1
    kolv_timestamp t{1};
    ASSERT_EQ(put(c->db_version_timestamp, key, sizeof key, &t, sizeof t), 0);
    int r = 0;
    auto io = capture([&] { r = history(c); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(io.out, "   1 1000000000 Sun Sep  9 01:46:40 2001\n");
    EXPECT_EQ(io.err, "Database inconsistency\n");
}

TEST_F(InspectTest, HistoryStopsWhenInterrupted) {
    c->version = 1;
    put_version(c, 1, 1000000000);
    // Set before the call, so history has to notice it before printing its first line.
    interrupted = 1;
    int r = 0;
    auto io = capture([&] { r = history(c); });
    // The flag is global and would otherwise cancel commands in later tests of the same process.
    interrupted = 0;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, "Canceled.\n");
}

TEST_F(InspectTest, DumpListsTheItemsOfASavedSnapshot) {
    c->version = 1;
    c->timestamp = 1000000000;
    set_origin("host-x");
    record_pair(c, "a", md_of(1), 1, 1);
    s.write("content", "twelve bytes");
    // Must come before reopen, so that the item is saved with the snapshot.
    ASSERT_EQ(package_add_file(c->package, "00112233445566778899aabbccddeeff",
                               s.path("content").c_str()), 0);
    reopen();   // the added item now lies behind the eleven, not yet unpacked
    int r = -1;
    auto io = capture([&] { r = dump(c); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(io.err, "");
    // Each text item is one byte longer than its visible text: ten digits give 11, "1" gives 2 and
    // "host-x" gives 7.
    std::string want = "timestamp (11 bytes)\nversion (2 bytes)\norigin (7 bytes)\n";
    // Package order, in which nhash_nrecno comes before nrecno_name; info prints these two the
    // other way round.
    for (const char *t : {"id_meta", "md_nrecno", "nrecno_md", "nrecno_lastmd", "md_lastnrecno",
                          "version_timestamp", "nhash_nrecno", "nrecno_name"})
        want += std::string(t) + " (" + std::to_string(item_size(t)) + " bytes)\n";
    want += "00112233445566778899aabbccddeeff (12 bytes)\n";
    EXPECT_EQ(io.out, want);
}

TEST_F(InspectTest, DumpShowsItemsWithoutAFileAsEmpty) {
    // A context never saved has its text items named but not written yet.
    ASSERT_EQ(package_add_file(c->package, "gone", s.path("deleted").c_str()), 0);
    // The file "deleted" was never created, yet adding it succeeds; dump reports a missing file as
    // 0 bytes and goes on.
    int r = -1;
    auto io = capture([&] { r = dump(c); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(io.err, "");
    std::string want = "timestamp (0 bytes)\nversion (0 bytes)\norigin (0 bytes)\n";
    for (const char *t : {"id_meta", "md_nrecno", "nrecno_md", "nrecno_lastmd", "md_lastnrecno",
                          "version_timestamp", "nhash_nrecno", "nrecno_name"})
        want += std::string(t) + " (" + std::to_string(item_size(t)) + " bytes)\n";
    want += "gone (0 bytes)\n";
    EXPECT_EQ(io.out, want);
}

// The size is 5 * 2^30 + 1. Cut to 32 bits it would print as 1073741825, so the test catches a
// narrowing anywhere on the way to the output.
TEST_F(InspectTest, DumpShowsSizesBeyondFourGibibytes) {
    std::string big = s.path("big");
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5368709121LL), 0);   // sparse: takes no room
    close(fd);
    ASSERT_EQ(package_add_file(c->package, "big", big.c_str()), 0);
    int r = -1;
    auto io = capture([&] { r = dump(c); });
    EXPECT_EQ(r, 0);
    std::string last = "big (5368709121 bytes)\n";
    // Without this check a shorter output would make the unsigned subtraction below wrap, and
    // substr would throw.
    ASSERT_GE(io.out.size(), last.size());
    EXPECT_EQ(io.out.substr(io.out.size() - last.size()), last);
}

TEST_F(InspectTest, DumpStopsAtAnItemThatCannotBeExamined) {
    s.write("plain", "x");
    std::string bad = s.path("plain/child");   // ENOTDIR, not ENOENT
    // "first" and "after" name the same readable file, so their different fate comes only from
    // standing before or behind the bad item.
    ASSERT_EQ(package_add_file(c->package, "first", s.path("plain").c_str()), 0);
    ASSERT_EQ(package_add_file(c->package, "bad", bad.c_str()), 0);
    ASSERT_EQ(package_add_file(c->package, "after", s.path("plain").c_str()), 0);
    int r = 0;
    auto io = capture([&] { r = dump(c); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(io.err, "stat(" + bad + ") failed: Not a directory\n");
    std::string tail = "first (1 bytes)\n";
    ASSERT_GE(io.out.size(), tail.size());
    EXPECT_EQ(io.out.substr(io.out.size() - tail.size()), tail);
    EXPECT_EQ(io.out.find("after"), std::string::npos);
}
