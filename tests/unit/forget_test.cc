// forget_test.cc — thinning a snapshot by age, and what the thinned snapshot answers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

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

namespace {

// Every record of DB in key order, key and value as bytes.
std::vector<std::string> records_of(DB *db) {
    std::vector<std::string> out;
    if (!db)
        return out;
    DBC *cursor = nullptr;
    DBT k{}, d{};
    EXPECT_EQ(db->cursor(db, nullptr, &cursor, 0), 0);
    while (cursor->get(cursor, &k, &d, DB_NEXT) == 0)
        out.push_back(std::string(static_cast<const char *>(k.data), k.size) + "=" +
                      std::string(static_cast<const char *>(d.data), d.size));
    cursor->close(cursor);
    return out;
}

// What thinning OLD by CUTOFF means, done one pair at a time into EXPECTED: every kept pair of
// id_meta recorded in table order with the attributes of its name when it is current, then the
// latest pair of each name and digest set back to what OLD named.
void forget_pair_by_pair(kolv_db_context *old, kolv_db_context *expected, uint32_t cutoff) {
    struct last {
        kolv_md md;
        kolv_nrecno nrecno;
        bool name_last, md_last;
    };
    std::vector<last> lasts;
    DBC *cursor = nullptr;
    DBT k{}, d{};
    ASSERT_EQ(old->db_id_meta->cursor(old->db_id_meta, nullptr, &cursor, 0), 0);
    while (cursor->get(cursor, &k, &d, DB_NEXT) == 0) {
        kolv_id id;
        kolv_meta meta;
        memcpy(&id, k.data, sizeof id);
        memcpy(&meta, d.data, sizeof meta);
        if (get_version_timestamp(old, meta.last_seen) < cutoff)
            continue;
        kolv_name name;
        ASSERT_EQ(get_name_by_nrecno(old, &id.nrecno, &name), 1);
        ASSERT_EQ(write_entry(expected, &name, &id.md, &meta), 0);
        kolv_nrecno kept;
        ASSERT_EQ(get_nrecno_by_name(expected, &name, &kept, 0), 1);
        kolv_attr attr;
        DB *attrs = nullptr;
        if (meta.last_seen == old->version && get_attr_by_nrecno(old, &id.nrecno, &attr) == 1) {
            ASSERT_GE(db_context_attrs(expected, 1, &attrs), 0);
            ASSERT_EQ(put(attrs, &kept, sizeof kept, &attr, sizeof attr), 0);
        }
        kolv_md last_md;
        kolv_nrecno last_nrecno;
        bool name_last = get_last_md_by_nrecno(old, &id.nrecno, &last_md) == 1 &&
                         memcmp(&last_md, &id.md, sizeof last_md) == 0;
        bool md_last = get_fixed(old->db_md_lastnrecno, "", &id.md, sizeof id.md, &last_nrecno,
                                 sizeof last_nrecno) == 1 &&
                       last_nrecno.recno == id.nrecno.recno;
        lasts.push_back({id.md, kept, name_last, md_last});
    }
    cursor->close(cursor);
    for (const last &l : lasts) {
        if (l.name_last) {
            ASSERT_EQ(put(expected->db_nrecno_lastmd, &l.nrecno, sizeof l.nrecno, &l.md,
                          sizeof l.md), 0);
        }
        if (l.md_last) {
            ASSERT_EQ(put(expected->db_md_lastnrecno, &l.md, sizeof l.md, &l.nrecno,
                          sizeof l.nrecno), 0);
        }
    }
    if (expected->db_nrecno_attr) {
        kolv_nrecno valid_key = {KOLV_ATTR_VALID_RECNO};
        kolv_version valid = {old->version};
        ASSERT_EQ(put(expected->db_nrecno_attr, &valid_key, sizeof valid_key, &valid,
                      sizeof valid), 0);
    }
}

}   // namespace

// The thinned snapshot holds, table by table, what copying the kept pairs one at a time gives:
// over name numbers whose stored bytes order otherwise than their values (past 255), a name
// stored in two records, a name table with a gap, digests shared by names, latest pairs that
// are dropped and names with attributes.
TEST(Forget, TablesAreThoseOfACopyPairByPair) {
    ScratchDir s;
    Contexts c;
    kolv_db_context *expected = db_context_open(nullptr, 1);
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    kolv_db_context *old = c.old;
    put_version(old, 1, now - 400 * kDay);
    put_version(old, 2, now - 10 * kDay);
    put_version(old, 3, now - kDay);
    old->version = 3;
    DB *attrs = nullptr;
    ASSERT_GE(db_context_attrs(old, 1, &attrs), 0);
    for (uint32_t i = 0; i < 450; i++) {   // names met twice from 300 on
        std::string name = "n" + std::to_string((i * 7919) % 300);
        put_pair(old, name.c_str(), std::to_string(i % 7), 1 + i % 2, 1 + i % 3);
        if (i % 2 == 0) {
            kolv_name n = name_of(name);
            kolv_nrecno nr;
            ASSERT_EQ(get_nrecno_by_name(old, &n, &nr, 0), 1);
            kolv_attr a{0644, 1, static_cast<int64_t>(i), i, 0};
            ASSERT_EQ(put(attrs, &nr, sizeof nr, &a, sizeof a), 0);
        }
    }
    // A name whose latest pair is dropped while an earlier-recorded one is kept.
    put_pair(old, "z", "kept\n", 2, 2);
    put_pair(old, "z", "dropped\n", 1, 1);
    // "n5" stored again, under a record of its own that holds a pair of its own.
    kolv_name twice = name_of("n5");
    kolv_id again;
    ASSERT_EQ(new_name(old, &twice, &again.nrecno), 0);
    again.md = digest_of("again\n");
    kolv_meta m{2, 3};
    ASSERT_EQ(write_entries(old, &again, &m, 1), 0);
    // A record no pair names, taken out of the name table.
    kolv_name unused = name_of("unused");
    kolv_nrecno gap;
    ASSERT_EQ(new_name(old, &unused, &gap), 0);
    put_pair(old, "after the gap", "3", 3, 3);
    db_recno_t gone = gap.recno;
    DBT k{};
    k.data = &gone;
    k.size = sizeof gone;
    ASSERT_EQ(old->db_nrecno_name->del(old->db_nrecno_name, nullptr, &k, 0), 0);
    kolv_nrecno valid_key = {KOLV_ATTR_VALID_RECNO};
    kolv_version valid = {3};
    ASSERT_EQ(put(attrs, &valid_key, sizeof valid_key, &valid, sizeof valid), 0);
    old->attrs = KOLV_ATTRS_VALID;

    args.remember_arg = 30;
    ASSERT_EQ(forget(old, c.target), 0);
    forget_pair_by_pair(old, expected, now - 30 * kDay);

    const struct {
        const char *table;
        DB *kolv_db_context::*db;
    } tables[] = {
        {"id_meta", &kolv_db_context::db_id_meta},
        {"md_nrecno", &kolv_db_context::db_md_nrecno},
        {"nrecno_md", &kolv_db_context::db_nrecno_md},
        {"nrecno_lastmd", &kolv_db_context::db_nrecno_lastmd},
        {"md_lastnrecno", &kolv_db_context::db_md_lastnrecno},
        {"nhash_nrecno", &kolv_db_context::db_nhash_nrecno},
        {"nrecno_name", &kolv_db_context::db_nrecno_name},
        {"nrecno_attr", &kolv_db_context::db_nrecno_attr},
    };
    for (const auto &t : tables) {
        SCOPED_TRACE(t.table);
        std::vector<std::string> want = records_of(expected->*t.db);
        EXPECT_GT(want.size(), 1u);
        EXPECT_EQ(records_of(c.target->*t.db), want);
    }
    db_context_free(expected);
}
