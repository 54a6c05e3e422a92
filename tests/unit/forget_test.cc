// forget_test.cc — thinning a snapshot by age, and what the thinned snapshot answers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "diff.h"
#include "forget.h"
#include "md5.h"
#include "scratch.h"
#include "signals.h"
#include "snapshot_fixture.h"
#include "table.h"
#include "update.h"

using namespace snapfix;

namespace {

const uint32_t kDay = 86400;

void put_pair(kolv_db_context *c, const char *name, const std::string &content, uint32_t first,
              uint32_t last) {
    kolv_name n = name_of(name);
    kolv_md md = digest_of(content);
    kolv_meta meta{first, last};
    ASSERT_EQ(write_entry(c, &n, &md, &meta), 0);
}

struct Contexts {
    kolv_db_context *old = db_context_open(nullptr, 1);
    kolv_db_context *target = db_context_open(nullptr, 1);
    ~Contexts() {
        db_context_free(old);
        db_context_free(target);
    }
};

// Two versions: a/x and b/y in version 1 (time T1), only a/x in version 2 (time T2).
void two_versions(kolv_db_context *c, uint32_t t1, uint32_t t2) {
    put_pair(c, "a/x", "x\n", 1, 2);
    put_pair(c, "b/y", "y\n", 1, 1);
    put_version(c, 1, t1);
    put_version(c, 2, t2);
    c->version = 2;
    c->timestamp = t2;
}

}   // namespace

TEST(Forget, NegativeRemembranceIsRefused) {
    ScratchDir s;
    Contexts c;
    args.remember_arg = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(forget(c.old, c.target), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: The remembrance time has to be greater or equal to 0\n");
}

TEST(Forget, KeepsWhatIsRecentEnough) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    const struct {
        const char *what;
        int remember;
        uint32_t t1, t2;
        int pairs, history;
    } cases[] = {
        {"all within 180 days", 180, now - 10 * kDay, now - kDay, 2, 2},
        {"older version dropped", 30, now - 60 * kDay, now - kDay, 1, 1},
        {"everything 200 days old", 180, now - 201 * kDay, now - 200 * kDay, 0, 0},
        {"zero days drops all before now", 0, now - 2, now - 1, 0, 0},
        {"a huge number of days keeps all", 100000, 1000, 2000, 2, 2},
        {"days beyond any time keep all", INT_MAX, 1, 2, 2, 2},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ScratchDir s;
        Contexts c;
        two_versions(c.old, k.t1, k.t2);
        args.remember_arg = k.remember;
        ASSERT_EQ(forget(c.old, c.target), 0);
        EXPECT_EQ(count_records(c.target->db_id_meta), k.pairs);
        EXPECT_EQ(count_records(c.target->db_version_timestamp), k.history);
        EXPECT_EQ(c.target->version, 2u);
        EXPECT_EQ(c.target->timestamp, k.t2);
        EXPECT_STREQ(c.target->origin, c.old->origin);
        EXPECT_EQ(c.target->modified, 1);
    }
}

TEST(Forget, KeptPairKeepsItsVersionsAndMissingHistoryCountsAsEpoch) {
    ScratchDir s;
    Contexts c;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    put_pair(c.old, "kept", "k\n", 1, 3);
    put_pair(c.old, "orphan", "o\n", 2, 2);   // version 2 has no history entry
    put_version(c.old, 1, now - 400 * kDay);    // dropped, yet "kept" keeps first_seen 1
    put_version(c.old, 3, now - kDay);
    c.old->version = 3;

    testing::internal::CaptureStderr();
    ASSERT_EQ(forget(c.old, c.target), 0);
    testing::internal::GetCapturedStderr();

    kolv_name kept = name_of("kept"), orphan = name_of("orphan");
    kolv_nrecno r;
    ASSERT_EQ(get_nrecno_by_name(c.target, &kept, &r, 0), 1);
    kolv_md md = digest_of("k\n");
    kolv_meta meta;
    ASSERT_EQ(get_meta_by_nrecno_md(c.target, &r, &md, &meta), 1);
    EXPECT_EQ(meta.first_seen, 1u);
    EXPECT_EQ(meta.last_seen, 3u);
    EXPECT_EQ(get_nrecno_by_name(c.target, &orphan, nullptr, 0), 0);
    EXPECT_EQ(get_version_timestamp(c.target, 1), 0u);   // forgotten
}

TEST(Forget, VerboseCounts) {
    ScratchDir s;
    Contexts c;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    two_versions(c.old, now - 60 * kDay, now - kDay);
    args.remember_arg = 30;
    args.verbose_flag = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(forget(c.old, c.target), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Current time is ", 0), 0u) << err;
    EXPECT_NE(err.find("\nForgetting all entries prior to "), std::string::npos) << err;
    EXPECT_NE(err.find("\nRemoved 1 of 2 file entries.\nRemoved 1 of 2 history entries.\n"),
              std::string::npos)
        << err;
}

TEST(Forget, InterruptStops) {
    ScratchDir s;
    Contexts c;
    two_versions(c.old, 1000, 2000);
    interrupted = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(forget(c.old, c.target), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Canceled.\n");
}

// The thinned snapshot must name each current pair as the latest of its name and digest, even
// when older pairs of the same name or digest come later in the pair table: otherwise a diff
// right after the forget finds a current pair whose name has no current content.
TEST(Forget, CurrentPairsStayLatest) {
    // Two contents for one name; the current one must sort first by digest so that a plain
    // copy in table order would write the old pair last.
    std::string older = "first\n", current = "second\n";
    kolv_md older_md = digest_of(older), current_md = digest_of(current);
    for (int i = 0; memcmp(&current_md, &older_md, 16) > 0; ++i) {
        current = "second " + std::to_string(i) + "\n";
        current_md = digest_of(current);
    }

    ScratchDir s;
    Contexts c;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    put_pair(c.old, "file", older, 1, 1);
    put_pair(c.old, "file", current, 2, 2);
    // One content under two names: "cur" is current and was recorded last, "gone" was deleted.
    put_pair(c.old, "cur", "shared\n", 1, 2);
    put_pair(c.old, "gone", "shared\n", 1, 1);
    put_pair(c.old, "cur", "shared\n", 1, 2);
    put_version(c.old, 1, now - 2 * kDay);
    put_version(c.old, 2, now - kDay);
    c.old->version = 2;

    ASSERT_EQ(forget(c.old, c.target), 0);

    kolv_name file = name_of("file");
    kolv_md md;
    ASSERT_EQ(get_current_md_by_name(c.target, &file, &md), 1);
    EXPECT_EQ(memcmp(&md, &current_md, 16), 0);

    kolv_md shared = digest_of("shared\n");
    kolv_nrecno r;
    kolv_name n;
    ASSERT_EQ(get_current_nrecno_by_md(c.target, &shared, &r), 1);
    ASSERT_EQ(get_name_by_nrecno(c.target, &r, &n), 1);
    EXPECT_STREQ(n.path, "cur");

    kolv_db_context *empty = db_context_open(nullptr, 1);
    testing::internal::CaptureStderr();
    kolv_diff *diff = make_diff(c.target, empty);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(diff, nullptr);
    diff_free(diff);
    db_context_free(empty);
}
