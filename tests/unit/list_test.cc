// list_test.cc — the snapshot listing in each of its modes, on snapshots built pair by pair,
// including damaged ones whose tables do not agree.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "list.h"
#include "scratch.h"
#include "signals.h"
#include "table.h"
#include "update.h"

namespace {

// Ties the release of a context to the unique_ptr that owns it, so db_context_free runs even when
// a failed ASSERT leaves a test early.
struct CtxFree {
    void operator()(kolv_db_context *c) const { db_context_free(c); }
};
using Ctx = std::unique_ptr<kolv_db_context, CtxFree>;

// A digest whose sixteen bytes are all B, so that table order is obvious.
kolv_md md_b(unsigned char b) {
    kolv_md md;
    std::memset(md.digest, b, sizeof md.digest);
    return md;
}

// One row for add(). The byte md is spread over a whole digest by md_b(), and name is only
// borrowed, so its string has to live until add() returns. A pair is current when last equals the
// version handed to add(); with any smaller last it is listed as deleted.
struct Pair {
    const char *name;
    unsigned char md;
    uint32_t first, last;
};

// What one run() gave: the return value of list() and the text it wrote to each stream, so that a
// test can check all three together.
struct Listed {
    int r;
    std::string out, err;
};

class List : public ::testing::Test {
protected:
    ScratchDir s;
    // Declared after the scratch directory and therefore destroyed before it: the context is freed
    // while the directory object still exists.
    Ctx c;

    void SetUp() override {
        c.reset(db_context_open(nullptr, 1));
        ASSERT_TRUE(c);
    }

    // Writes the pairs in the order given, which also settles the name numbers: the first new name
    // becomes record 1, the next record 2, and a name met again keeps its number. The version is
    // set on the context by hand, since write_entry only gets the pair's own versions. A failed
    // ASSERT here leaves only add(), not the test that called it.
    void add(const std::vector<Pair> &ps, uint32_t version) {
        for (const Pair &p : ps) {
            kolv_name n;
            // strcpy fills just the path up to its terminator; clearing first gives the remaining
            // bytes of the record a fixed value.
            std::memset(&n, 0, sizeof n);
            std::strcpy(n.path, p.name);
            kolv_md md = md_b(p.md);
            kolv_meta m = {p.first, p.last};
            ASSERT_EQ(write_entry(c.get(), &n, &md, &m), 0);
        }
        c->version = version;
    }

    // Lists the snapshot as it stands, so flags in args and interrupted have to be set beforehand.
    // Both captures are ended before returning, because gtest allows one capturer per stream at a
    // time and the tests call this in loops.
    Listed run() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = list(c.get());
        std::string out = testing::internal::GetCapturedStdout();
        return {r, out, testing::internal::GetCapturedStderr()};
    }
};

struct Mode {
    const char *label;
    int deleted, by_md, times, sort;
    std::string out;
};

// Starts from reset_args() so that no flag of the previous case carries over into the next one.
void set_mode(const Mode &m) {
    reset_args();
    args.show_deleted_flag = m.deleted;
    args.show_by_md_flag = m.by_md;
    args.show_times_flag = m.times;
    args.sort_flag = m.sort;
}

// Names are entered in the order b(1), a(2), c(3), aa(4); id_meta orders by digest, then by
// the bytes of the name's record number.
const std::vector<Pair> sample = {
    {"b", 0x11, 1, 5},    // current since the first version
    {"a", 0x33, 1, 2},    // a's old content, history
    {"c", 0x11, 2, 2},    // second name of 0x11, gone
    {"a", 0x22, 3, 5},    // a's content now
    {"aa", 0x44, 1, 5},   // current since 1, like b: path order decides
};

TEST_F(List, EveryMode) {
    add(sample, 5);
    const std::string h1 = md_hex(md_b(0x11)), h2 = md_hex(md_b(0x22)),
                      h3 = md_hex(md_b(0x33)), h4 = md_hex(md_b(0x44));
    const std::string t15 = "\t(first-seen: 1; last-seen: 5)\n",
                      t12 = "\t(first-seen: 1; last-seen: 2)\n",
                      t22 = "\t(first-seen: 2; last-seen: 2)\n",
                      t35 = "\t(first-seen: 3; last-seen: 5)\n";
    // The digest 0x33 has a header with nothing under it: its only pair was last seen in version
    // 2, not 5, and the grouped listing prints headers even when it leaves out all their names.
    const std::string by_md = h1 + ":\n\tb\t\t\n" + h2 + ":\n\ta\t\t\n" + h3 + ":\n" + h4 +
                              ":\n\taa\t\t\n";
    // Sorted output goes by last-seen, then first-seen, then path. With deleted pairs shown, a (1
    // to 2) precedes c (2 to 2), then aa and b (both 1 to 5) fall in path order, and a (3 to 5)
    // ends the list. Grouped by digest, the sort flag changes nothing.
    const Mode modes[] = {
        {"default", 0, 0, 0, 0,
         h1 + " b\t\t\n" + h2 + " a\t\t\n" + h4 + " aa\t\t\n"},
        {"deleted", 1, 0, 0, 0,
         h1 + " b\t\t\n" + h1 + " c\t(deleted)\n" + h2 + " a\t\t\n" + h3 + " a\t(deleted)\n" +
             h4 + " aa\t\t\n"},
        {"times", 0, 0, 1, 0, h1 + " b\t\t" + t15 + h2 + " a\t\t" + t35 + h4 + " aa\t\t" + t15},
        {"deleted times", 1, 0, 1, 0,
         h1 + " b\t\t" + t15 + h1 + " c\t(deleted)" + t22 + h2 + " a\t\t" + t35 + h3 +
             " a\t(deleted)" + t12 + h4 + " aa\t\t" + t15},
        {"by md", 0, 1, 0, 0, by_md},
        {"by md deleted", 1, 1, 0, 0,
         h1 + ":\n\tb\t\t\n\tc\t(deleted)\n" + h2 + ":\n\ta\t\t\n" + h3 + ":\n\ta\t(deleted)\n" +
             h4 + ":\n\taa\t\t\n"},
        {"by md times", 0, 1, 1, 0,
         h1 + ":\n\tb\t\t" + t15 + h2 + ":\n\ta\t\t" + t35 + h3 + ":\n" + h4 + ":\n\taa\t\t" + t15},
        {"sort", 0, 0, 0, 1, h4 + " aa\t\t\n" + h1 + " b\t\t\n" + h2 + " a\t\t\n"},
        {"sort deleted times", 1, 0, 1, 1,
         h3 + " a\t(deleted)" + t12 + h1 + " c\t(deleted)" + t22 + h4 + " aa\t\t" + t15 + h1 +
             " b\t\t" + t15 + h2 + " a\t\t" + t35},
        {"sort by md", 0, 1, 0, 1, by_md},
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.label);
        set_mode(m);
        Listed l = run();
        EXPECT_EQ(l.r, 0);
        EXPECT_EQ(l.out, m.out);
        EXPECT_EQ(l.err, "");
    }
}

TEST_F(List, EmptySnapshotListsNothingInEveryMode) {
    for (int bits = 0; bits < 16; bits++) {
        SCOPED_TRACE(bits);
        // Each bit of the counter is one flag, so 0 to 15 covers every combination; 6, for
        // example, is grouped by digest with times.
        set_mode({"", bits & 1, bits >> 1 & 1, bits >> 2 & 1, bits >> 3 & 1, ""});
        Listed l = run();
        EXPECT_EQ(l.r, 0);
        EXPECT_EQ(l.out, "");
        EXPECT_EQ(l.err, "");
    }
}

TEST_F(List, AllFilesGone) {
    // Version 3 is later than every last-seen, so no pair is current.
    add({{"x", 0x11, 1, 2}, {"y", 0x11, 1, 2}, {"z", 0x22, 2, 2}}, 3);
    const std::string h1 = md_hex(md_b(0x11)), h2 = md_hex(md_b(0x22));
    const Mode modes[] = {
        {"default", 0, 0, 0, 0, ""},
        {"sort", 0, 0, 0, 1, ""},
        {"by md: headers only", 0, 1, 0, 0, h1 + ":\n" + h2 + ":\n"},
        {"by md deleted", 1, 1, 0, 0,
         h1 + ":\n\tx\t(deleted)\n\ty\t(deleted)\n" + h2 + ":\n\tz\t(deleted)\n"},
        {"sort deleted", 1, 0, 0, 1,
         h1 + " x\t(deleted)\n" + h1 + " y\t(deleted)\n" + h2 + " z\t(deleted)\n"},
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.label);
        set_mode(m);
        Listed l = run();
        EXPECT_EQ(l.r, 0);
        EXPECT_EQ(l.out, m.out);
        EXPECT_EQ(l.err, "");
    }
}

TEST_F(List, SortOrdersManyPairs) {
    // More pairs than one page of the table, entered in reverse of their sorted order.
    std::vector<std::string> names;
    // Counting from 100000 gives all names the same width, so byte order equals number order;
    // without it "f10" would sort before "f2".
    for (int i = 0; i < 600; i++)
        names.push_back("f" + std::to_string(100000 + i));
    // The rows point into the strings of names, so names must be complete first: growing the
    // vector could move the strings.
    std::vector<Pair> ps;
    // Versions are equal throughout, which leaves the path to decide. Digests repeat every 251
    // names, so f100251 shares one with f100000 and table order differs from the expected order.
    for (int i = 599; i >= 0; i--)
        ps.push_back({names[i].c_str(), static_cast<unsigned char>(i % 251), 1, 1});
    add(ps, 1);
    args.sort_flag = 1;
    Listed l = run();
    EXPECT_EQ(l.r, 0);
    std::string want;
    for (int i = 0; i < 600; i++)
        want += md_hex(md_b(static_cast<unsigned char>(i % 251))) + " " + names[i] + "\t\t\n";
    EXPECT_EQ(l.out, want);
}

// Under one digest, pairs come in the order of their name numbers' stored bytes, which past
// 255 is not the numbers' order; each still finds its versions.
TEST_F(List, GroupedListingOverManyNamesOfOneDigest) {
    std::vector<std::string> names;
    std::vector<Pair> ps;
    for (int i = 0; i < 600; i++)
        names.push_back("g" + std::to_string(i));
    for (int i = 0; i < 600; i++)
        ps.push_back({names[i].c_str(), static_cast<unsigned char>(0x11 + i % 2), 1,
                      static_cast<uint32_t>(1 + i % 3)});
    add(ps, 3);
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < 600; i++)
        order.push_back(i);
    // Compares the numbers as they lie in memory. On a little-endian machine record 256 (00 01 00
    // 00) comes before record 1 (01 00 00 00), so g255 precedes g0.
    std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
        uint32_t ra = a + 1, rb = b + 1;   // name I is record I + 1
        return std::memcmp(&ra, &rb, sizeof ra) < 0;
    });
    args.show_by_md_flag = 1;
    args.show_deleted_flag = 1;
    args.show_times_flag = 1;
    Listed l = run();
    EXPECT_EQ(l.r, 0);
    EXPECT_EQ(l.err, "");
    std::string want;
    // Even names have digest 0x11 and odd ones 0x12. Only those with i % 3 == 2 reach version 3
    // and are current: g2 is, while g0 ended at version 1 and is marked deleted.
    for (int md : {0, 1}) {
        want += md_hex(md_b(static_cast<unsigned char>(0x11 + md))) + ":\n";
        for (uint32_t i : order)
            if (static_cast<int>(i % 2) == md)
                want += "\t" + names[i] + (i % 3 == 2 ? "\t\t" : "\t(deleted)") +
                        "\t(first-seen: 1; last-seen: " + std::to_string(1 + i % 3) + ")\n";
    }
    EXPECT_EQ(l.out, want);
}

TEST_F(List, PairWithoutVersionsIsSkippedInTheGroupedListing) {
    add({{"a", 0x11, 1, 1}, {"b", 0x22, 1, 1}}, 1);
    // A digest index entry that id_meta knows nothing about, as a damaged snapshot has it.
    kolv_md stray = md_b(0x11);
    // Record 2 is b, the second name entered; id_meta has it under 0x22 only.
    kolv_nrecno b = {2};
    ASSERT_EQ(dbput(c->db_md_nrecno, &stray, sizeof stray, &b, sizeof b, DB_NODUPDATA), 1);
    const std::string h1 = md_hex(md_b(0x11)), h2 = md_hex(md_b(0x22));
    for (int deleted : {0, 1}) {
        SCOPED_TRACE(deleted);
        args.show_by_md_flag = 1;
        args.show_times_flag = 1;
        args.show_deleted_flag = deleted;
        Listed l = run();
        EXPECT_EQ(l.r, 0);
        EXPECT_EQ(l.out, h1 + ":\n\ta\t\t\t(first-seen: 1; last-seen: 1)\n" + h2 +
                             ":\n\tb\t\t\t(first-seen: 1; last-seen: 1)\n");
        EXPECT_EQ(l.err,
                  "Database inconsistency: no versions for " + h1 + " under name 2, skipped\n");
    }
}

TEST_F(List, PairWithoutName) {
    add({{"a", 0x11, 1, 1}}, 1);
    // Written straight into id_meta, because write_entry would have recorded a name too. Only
    // record 1 exists in the name table, so 99 leads nowhere.
    kolv_id id = {md_b(0x22), {99}};
    kolv_meta m = {1, 1};
    ASSERT_EQ(dbput(c->db_id_meta, &id, sizeof id, &m, sizeof m, 0), 1);
    const std::string h1 = md_hex(md_b(0x11));

    // Listed as it comes: the line is left out and the rest still shown.
    Listed l = run();
    EXPECT_EQ(l.r, 0);
    EXPECT_EQ(l.out, h1 + " a\t\t\n");
    EXPECT_EQ(l.err, "handle_file() failed\n");

    // Sorted: nothing can be placed without its name, so the listing fails.
    args.sort_flag = 1;
    l = run();
    EXPECT_EQ(l.r, -1);
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(l.err, "Database inconsistency: no name 99\n");
}

TEST_F(List, MalformedRecordsAreSkipped) {
    add({{"a", 0x11, 1, 1}}, 1);
    // Two bytes are too short for a key of either table, and they sort after the 0x11 digest, so
    // the good pair is met first.
    const char shortkey[] = "xy";
    kolv_meta m = {1, 1};
    kolv_nrecno one = {1};
    ASSERT_EQ(dbput(c->db_id_meta, shortkey, 2, &m, sizeof m, 0), 1);
    ASSERT_EQ(dbput(c->db_md_nrecno, shortkey, 2, &one, sizeof one, DB_NODUPDATA), 1);
    const std::string h1 = md_hex(md_b(0x11));
    // Both tables hold a bad record, yet each run reports one: the plain and sorted listings walk
    // id_meta, the grouped one walks md_nrecno.
    const struct {
        int by_md, sort;
        std::string out, err;
    } cases[] = {
        {0, 0, h1 + " a\t\t\n", "Database inconsistency: malformed id_meta record skipped\n"},
        {0, 1, h1 + " a\t\t\n", "Database inconsistency: malformed id_meta record skipped\n"},
        {1, 0, h1 + ":\n\ta\t\t\n",
         "Database inconsistency: malformed md_nrecno record skipped\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.by_md * 2 + k.sort);
        reset_args();
        args.show_by_md_flag = k.by_md;
        args.sort_flag = k.sort;
        Listed l = run();
        EXPECT_EQ(l.r, 0);
        EXPECT_EQ(l.out, k.out);
        EXPECT_EQ(l.err, k.err);
    }
}

TEST_F(List, InterruptStopsTheListing) {
    add({{"a", 0x11, 1, 1}, {"b", 0x22, 1, 1}}, 1);
    const struct {
        int sort;
        std::string out;
    } cases[] = {{0, md_hex(md_b(0x11)) + " a\t\t\n"}, {1, ""}};
    // The flag is already up when list() starts. The plain listing still gets out the line for a
    // before it stops, whereas the sorted one must gather its pairs before printing and so shows
    // nothing.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.sort);
        reset_args();
        args.sort_flag = k.sort;
        interrupted = 1;
        Listed l = run();
        EXPECT_EQ(l.r, -1);
        EXPECT_EQ(l.out, k.out);
        EXPECT_EQ(l.err, "Canceled.\n");
    }
}

}  // namespace
