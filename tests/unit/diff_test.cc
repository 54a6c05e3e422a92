// diff_test.cc — the decisions of make_diff, what its entries carry, the walk of diff_foreach
// and the diff listing.
// Snapshots are built directly in new, empty contexts: pairs through write_entry, version
// times put straight into version_timestamp, the version counter set by hand.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "diff.h"
#include "md5util.h"
#include "scratch.h"
#include "signals.h"
#include "update.h"
#include "util.h"

namespace {

kolv_md md_of(char content) {
    kolv_md md;
    std::memset(md.digest, content, sizeof md.digest);
    return md;
}

std::string hex_of(char content) {
    kolv_md md = md_of(content);
    char hex[33] = {0};
    fhex(md.digest, sizeof md.digest, hex);
    return hex;
}

kolv_name name_of(const std::string &s) {
    kolv_name n;
    std::memset(&n, 0, sizeof n);
    std::memcpy(n.path, s.data(), s.size() < sizeof n.path - 1 ? s.size() : sizeof n.path - 1);
    return n;
}

// One snapshot under construction; freed with the test.
struct Snap {
    kolv_db_context *c = db_context_open(nullptr, 1);

    Snap() { EXPECT_NE(c, nullptr); }
    ~Snap() { db_context_free(c); }
    Snap(const Snap &) = delete;
    Snap &operator=(const Snap &) = delete;

    Snap &version(uint32_t v) {
        c->version = v;
        return *this;
    }
    // Records NAME with content CONTENT as seen from version FIRST to version LAST.
    Snap &pair(const std::string &name, char content, uint32_t first, uint32_t last) {
        kolv_name n = name_of(name);
        kolv_md md = md_of(content);
        kolv_meta meta = {first, last};
        EXPECT_EQ(write_entry(c, &n, &md, &meta), 0) << name;
        return *this;
    }
    // Records the time T of version V.
    Snap &at(uint32_t v, uint32_t t) {
        kolv_version kv = {v};
        kolv_timestamp kt = {t};
        DBT key, data;
        std::memset(&key, 0, sizeof key);
        std::memset(&data, 0, sizeof data);
        key.data = &kv;
        key.size = sizeof kv;
        data.data = &kt;
        data.size = sizeof kt;
        EXPECT_EQ(c->db_version_timestamp->put(c->db_version_timestamp, nullptr, &key, &data, 0),
                  0);
        return *this;
    }
    // Enters NAME in the name index without any pair.
    Snap &bare_name(const std::string &name) {
        kolv_name n = name_of(name);
        EXPECT_EQ(get_nrecno_by_name(c, &n, nullptr, 1), 1);
        return *this;
    }
};

const char *action_name(int a) {
    switch (a) {
    case DIFF_COPY: return "COPY";
    case DIFF_DELETE: return "DELETE";
    case DIFF_CONFLICT: return "CONFLICT";
    default: return "?";
    }
}

// Checks the view S that an entry carries of NAME in C against C's own tables: the record
// number a lookup by name gives, that record's last digest, and whether that one is current.
void expect_view(kolv_db_context *c, const kolv_name *name, const diff_side &s, char which) {
    SCOPED_TRACE(std::string("side ") + which + " of " + name->path);
    kolv_nrecno n{};
    int known = get_nrecno_by_name(c, name, &n, 0);
    ASSERT_GE(known, 0);
    EXPECT_EQ(s.known, known);
    if (!known) {
        EXPECT_EQ(s.has_last, 0);
        EXPECT_EQ(s.current, 0);
        return;
    }
    EXPECT_EQ(s.nrecno.recno, n.recno);
    kolv_md last{}, current{};
    int has_last = get_last_md_by_nrecno(c, &n, &last);
    int is_current = get_current_md_by_nrecno(c, &n, &current);
    EXPECT_EQ(s.has_last, has_last);
    EXPECT_EQ(s.current, is_current);
    if (has_last > 0) {
        EXPECT_EQ(std::memcmp(&s.last, &last, sizeof last), 0);
    }
}

struct Collected {
    kolv_db_context *a, *b;   // the diff's sides A and B
    kolv_db_context *x, *y;   // as the lines name them
    bool check_views;
    std::vector<std::string> lines;
};

int collect_cb(const kolv_name *name, const diff_entry *de, size_t, void *p) {
    Collected *col = static_cast<Collected *>(p);
    kolv_db_context *on = de->side == DIFF_A ? col->a : de->side == DIFF_B ? col->b : nullptr;
    const char *side = de->side == DIFF_NO_SIDE ? "-"
                       : on == col->x           ? "X"
                       : on == col->y           ? "Y"
                                                : "?";
    col->lines.push_back(std::string(name->path) + " " + action_name(de->action) + " " + side);
    if (col->check_views) {
        expect_view(col->a, name, de->a, 'A');
        expect_view(col->b, name, de->b, 'B');
    }
    return 0;
}

// Every entry of DIFF (of A and B) as "name ACTION side", side X or Y naming the context, "-"
// for none. With CHECK_VIEWS, what each entry carries of both sides must be what their tables
// say.
std::vector<std::string> entries(kolv_diff *diff, kolv_db_context *a, kolv_db_context *b,
                                 kolv_db_context *x, kolv_db_context *y, bool check_views) {
    Collected col{a, b, x, y, check_views, {}};
    EXPECT_EQ(diff_foreach(diff, collect_cb, &col), 0);
    return col.lines;
}

// make_diff(c1, c2) with its standard error; the entries are named by X and Y, and what they
// carry of both sides is checked.
struct DiffRun {
    bool made = false;
    std::vector<std::string> lines;
    std::string err;
};

DiffRun run_diff(kolv_db_context *c1, kolv_db_context *c2, kolv_db_context *x,
                 kolv_db_context *y) {
    DiffRun r;
    testing::internal::CaptureStderr();
    kolv_diff *diff = make_diff(c1, c2);
    r.err = testing::internal::GetCapturedStderr();
    if (diff) {
        r.made = true;
        r.lines = entries(diff, c1, c2, x, y, true);
        diff_free(diff);
    }
    return r;
}

struct DecisionCase {
    const char *what;
    void (*build)(Snap &x, Snap &y);
    std::vector<std::string> want;
};

TEST(MakeDiff, DecisionTable) {
    const DecisionCase cases[] = {
        {"current pair without current digest, unknown on the other side",
         [](Snap &x, Snap &) { x.version(2).pair("a", 'd', 2, 2).pair("a", 'e', 1, 1); },
         {}},
        {"same content on both sides",
         [](Snap &x, Snap &y) {
             x.version(1).pair("a", 'd', 1, 1);
             y.version(1).pair("a", 'd', 1, 1);
         },
         {}},
        {"X moved on from the content Y still has",
         [](Snap &x, Snap &y) {
             x.version(2).pair("a", 'd', 1, 1).pair("a", 'e', 2, 2);
             y.version(1).pair("a", 'd', 1, 1);
         },
         {"a COPY X"}},
        {"each side once held the other's content",
         [](Snap &x, Snap &y) {
             x.version(2).pair("a", 'd', 1, 1).pair("a", 'e', 2, 2);
             y.version(2).pair("a", 'e', 1, 1).pair("a", 'd', 2, 2);
         },
         {"a CONFLICT -"}},
        {"neither side ever held the other's content",
         [](Snap &x, Snap &y) {
             x.version(1).pair("a", 'd', 1, 1);
             y.version(1).pair("a", 'e', 1, 1);
         },
         {"a CONFLICT -"}},
        {"Y never had the name",
         [](Snap &x, Snap &y) {
             x.version(1).pair("a", 'd', 1, 1);
             y.version(1).pair("b", 'd', 1, 1);
         },
         {"a COPY X", "b COPY Y"}},
        {"Y knows the name but has no content for it",
         [](Snap &x, Snap &y) {
             x.version(1).pair("a", 'd', 1, 1);
             y.version(1).bare_name("a");
         },
         {"a COPY X"}},
        {"Y deleted the name while it had another content",
         [](Snap &x, Snap &y) {
             x.version(1).pair("a", 'e', 1, 1).at(1, 100);
             y.version(2).pair("a", 'd', 1, 1).at(1, 100).at(2, 200);
         },
         {"a COPY X"}},
        {"X's pair appeared after Y's deletion was recorded",
         [](Snap &x, Snap &y) {
             x.version(3).pair("a", 'd', 3, 3).at(1, 100).at(2, 300).at(3, 400);
             y.version(2).pair("a", 'd', 1, 1).at(1, 100).at(2, 200);
         },
         {"a COPY X"}},
        {"appearance and deletion at the same time",
         [](Snap &x, Snap &y) {
             x.version(3).pair("a", 'd', 3, 3).at(1, 100).at(2, 200).at(3, 400);
             y.version(2).pair("a", 'd', 1, 1).at(1, 100).at(2, 200);
         },
         {"a COPY X"}},
        {"version 0 is read as version 1",
         [](Snap &x, Snap &y) {
             x.version(1).pair("a", 'd', 1, 1).at(1, 500);
             y.version(2).pair("a", 'd', 1, 1).at(1, 100).at(2, 200);
         },
         {"a COPY X"}},
        {"times are compared unsigned",
         [](Snap &x, Snap &y) {
             x.version(2).pair("a", 'd', 2, 2).at(1, 0x90000000u).at(2, 0x90000010u);
             y.version(2).pair("a", 'd', 1, 1).at(1, 100).at(2, 200);
         },
         {"a COPY X"}},
        {"the time of Y's deleting version was forgotten",
         [](Snap &x, Snap &y) {
             x.version(2).pair("a", 'd', 1, 2).at(1, 100).at(2, 300);
             y.version(2).pair("a", 'd', 1, 1).at(1, 150);
         },
         {"a COPY X"}},
        {"X had the content before Y's last sighting of it",
         [](Snap &x, Snap &y) {
             x.version(2).pair("a", 'd', 1, 2).at(1, 100).at(2, 300);
             y.version(2).pair("a", 'd', 1, 1).at(1, 150).at(2, 200);
         },
         {"a DELETE X"}},
        {"X's appearance overlaps Y's deletion",
         [](Snap &x, Snap &y) {
             x.version(2).pair("a", 'd', 2, 2).at(1, 100).at(2, 300);
             y.version(2).pair("a", 'd', 1, 1).at(1, 200).at(2, 400);
         },
         {"a CONFLICT -"}},
        {"X's appearance at the time of Y's last sighting",
         [](Snap &x, Snap &y) {
             x.version(2).pair("a", 'd', 2, 2).at(1, 100).at(2, 200);
             y.version(2).pair("a", 'd', 1, 1).at(1, 200).at(2, 400);
         },
         {"a CONFLICT -"}},
        {"X's pair appeared between Y's last sighting and its deletion",
         [](Snap &x, Snap &y) {
             x.version(2).pair("a", 'd', 2, 2).at(1, 100).at(2, 300);
             y.version(2).pair("a", 'd', 1, 1).at(1, 200).at(2, 250);
         },
         {"a CONFLICT -"}},
        {"a rename on X: copy of the new name, deletion of the old one",
         [](Snap &x, Snap &y) {
             x.version(2).pair("old", 'd', 1, 1).pair("new", 'd', 2, 2).at(1, 100).at(2, 300);
             y.version(1).pair("old", 'd', 1, 1).at(1, 50);
         },
         {"new COPY X", "old DELETE Y"}},
    };
    ScratchDir s;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Snap x, y;
        c.build(x, y);
        for (bool x_first : {true, false}) {
            SCOPED_TRACE(x_first ? "make_diff(X, Y)" : "make_diff(Y, X)");
            DiffRun r = x_first ? run_diff(x.c, y.c, x.c, y.c) : run_diff(y.c, x.c, x.c, y.c);
            ASSERT_TRUE(r.made) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.lines, c.want);
        }
    }
}

TEST(MakeDiff, CurrentPairWithoutCurrentDigestFails) {
    ScratchDir s;
    Snap x, y;
    // (a, d) is current by id_meta, but the name's last content e is not current.
    x.version(2).pair("a", 'd', 2, 2).pair("a", 'e', 1, 1);
    y.version(1).pair("a", 'f', 1, 1);
    for (bool x_first : {true, false}) {
        SCOPED_TRACE(x_first ? "make_diff(X, Y)" : "make_diff(Y, X)");
        DiffRun r = x_first ? run_diff(x.c, y.c, x.c, y.c) : run_diff(y.c, x.c, x.c, y.c);
        EXPECT_FALSE(r.made);
        EXPECT_EQ(r.err, "This should be impossible!\nforeach() failed\n");
    }
}

TEST(MakeDiff, MissingPairRecordOfTheDeletingSideFails) {
    ScratchDir s;
    Snap x, y;
    x.version(2).pair("a", 'd', 1, 2).at(1, 100).at(2, 300);
    y.version(2).pair("a", 'd', 1, 1).at(1, 150).at(2, 200);
    kolv_id id;
    std::memset(&id, 0, sizeof id);
    id.md = md_of('d');
    id.nrecno.recno = 1;
    DBT key;
    std::memset(&key, 0, sizeof key);
    key.data = &id;
    key.size = sizeof id;
    ASSERT_EQ(y.c->db_id_meta->del(y.c->db_id_meta, nullptr, &key, 0), 0);
    DiffRun r = run_diff(x.c, y.c, x.c, y.c);
    EXPECT_FALSE(r.made);
    EXPECT_EQ(r.err, "Database inconsistency\nforeach() failed\n");
}

TEST(MakeDiff, MalformedPairRecordIsRefused) {
    ScratchDir s;
    Snap x, y;
    x.version(1);
    char shortkey[5] = {1, 2, 3, 4, 5};
    uint32_t meta = 1;
    DBT key, data;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    key.data = shortkey;
    key.size = sizeof shortkey;
    data.data = &meta;
    data.size = sizeof meta;
    ASSERT_EQ(x.c->db_id_meta->put(x.c->db_id_meta, nullptr, &key, &data, 0), 0);
    DiffRun r = run_diff(x.c, y.c, x.c, y.c);
    EXPECT_FALSE(r.made);
    EXPECT_EQ(r.err, "Database inconsistency\n");
}

// A pair record far larger than any real one is refused like any other malformed record.
TEST(MakeDiff, OversizedPairRecordIsRefused) {
    ScratchDir s;
    Snap x, y;
    x.version(1).pair("a", 'd', 1, 1);
    std::vector<char> big(200000, '\xff');   // sorts after the real record
    kolv_meta meta = {1, 1};
    DBT key, data;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    key.data = big.data();
    key.size = static_cast<uint32_t>(big.size());
    data.data = &meta;
    data.size = sizeof meta;
    ASSERT_EQ(x.c->db_id_meta->put(x.c->db_id_meta, nullptr, &key, &data, 0), 0);
    DiffRun r = run_diff(x.c, y.c, x.c, y.c);
    EXPECT_FALSE(r.made);
    EXPECT_EQ(r.err, "Database inconsistency\n");
}

// Enough pairs that the walk over a side's pairs takes them in many fetches: every current one
// is decided, none twice, none skipped.
TEST(MakeDiff, EveryPairOfALargeSideIsDecided) {
    ScratchDir s;
    Snap x, y;
    x.version(2);
    y.version(2);
    std::vector<std::string> want;
    for (int i = 0; i < 6000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05d", i);
        char content = static_cast<char>('a' + i % 20);
        if (i % 3 == 0) {   // only on X, current
            x.pair(name, content, 1, 2);
            want.push_back(std::string(name) + " COPY X");
        } else if (i % 3 == 1) {   // only on X, history: nothing to decide
            x.pair(name, content, 1, 1);
        } else {   // on both with the same content
            x.pair(name, content, 1, 2);
            y.pair(name, content, 1, 2);
        }
    }
    for (bool x_first : {true, false}) {
        SCOPED_TRACE(x_first ? "make_diff(X, Y)" : "make_diff(Y, X)");
        DiffRun r = x_first ? run_diff(x.c, y.c, x.c, y.c) : run_diff(y.c, x.c, x.c, y.c);
        ASSERT_TRUE(r.made) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.lines, want);
    }
}

// Record numbers differ between the sides: a name current on both sides must not keep the
// other pass from deciding a name that has the same record number on the other side.
TEST(MakeDiff, NamesOnBothSidesHideNothingOfTheOtherPass) {
    ScratchDir s;
    Snap x, y;
    x.version(1).pair("only-x", 'a', 1, 1).pair("both", 'b', 1, 1).pair("changed", 'c', 1, 1);
    y.version(2).pair("both", 'b', 1, 2).pair("only-y", 'e', 1, 2).pair("changed", 'c', 1, 1)
        .pair("changed", 'f', 2, 2).at(1, 100).at(2, 200);
    x.at(1, 100);
    const std::vector<std::string> want = {"changed COPY Y", "only-x COPY X", "only-y COPY Y"};
    for (bool x_first : {true, false}) {
        SCOPED_TRACE(x_first ? "make_diff(X, Y)" : "make_diff(Y, X)");
        DiffRun r = x_first ? run_diff(x.c, y.c, x.c, y.c) : run_diff(y.c, x.c, x.c, y.c);
        ASSERT_TRUE(r.made) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.lines, want);
    }
}

// Puts the pair (CONTENT, RECNO) straight into C's tables as the name's latest content.
void raw_pair(kolv_db_context *c, uint32_t recno, char content, uint32_t first, uint32_t last) {
    kolv_id id;
    std::memset(&id, 0, sizeof id);
    id.md = md_of(content);
    id.nrecno.recno = recno;
    kolv_meta meta = {first, last};
    DBT key, data;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    key.data = &id;
    key.size = sizeof id;
    data.data = &meta;
    data.size = sizeof meta;
    ASSERT_EQ(c->db_id_meta->put(c->db_id_meta, nullptr, &key, &data, 0), 0);
    key.data = &id.nrecno;
    key.size = sizeof id.nrecno;
    data.data = &id.md;
    data.size = sizeof id.md;
    ASSERT_EQ(c->db_nrecno_lastmd->put(c->db_nrecno_lastmd, nullptr, &key, &data, 0), 0);
    key.data = &id.md;
    key.size = sizeof id.md;
    data.data = &id.nrecno;
    data.size = sizeof id.nrecno;
    ASSERT_EQ(c->db_md_lastnrecno->put(c->db_md_lastnrecno, nullptr, &key, &data, 0), 0);
}

// A name stored in two records of X, its current pair under the second one. By name the first
// record is found, which has no current content: the pair decides nothing when Y lacks the
// name, and is the impossible case when Y has it.
TEST(MakeDiff, ANameStoredTwiceIsTakenAsItsFirstRecord) {
    ScratchDir s;
    for (bool y_has_it : {false, true}) {
        SCOPED_TRACE(y_has_it ? "Y has the name" : "Y lacks the name");
        Snap x, y;
        x.version(2).pair("twice", 'd', 1, 1).pair("other", 'o', 1, 2);
        kolv_name n = name_of("twice");
        kolv_nrecno second;
        ASSERT_EQ(new_name(x.c, &n, &second), 0);
        ASSERT_EQ(second.recno, 3u);
        raw_pair(x.c, second.recno, 'e', 2, 2);
        y.version(1).pair("other", 'o', 1, 1);
        if (y_has_it)
            y.pair("twice", 'e', 1, 1);
        for (bool x_first : {true, false}) {
            SCOPED_TRACE(x_first ? "make_diff(X, Y)" : "make_diff(Y, X)");
            DiffRun r = x_first ? run_diff(x.c, y.c, x.c, y.c) : run_diff(y.c, x.c, x.c, y.c);
            if (y_has_it) {
                EXPECT_FALSE(r.made);
                EXPECT_EQ(r.err, "This should be impossible!\nforeach() failed\n");
            } else {
                ASSERT_TRUE(r.made) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.lines, std::vector<std::string>{});
            }
        }
    }
}

TEST(MakeDiff, IdenticalSnapshotsAndSelfGiveNothing) {
    ScratchDir s;
    Snap x, y;
    for (Snap *p : {&x, &y})
        p->version(3)
            .pair("a", 'd', 1, 3)
            .pair("b", 'e', 1, 1)
            .pair("b", 'f', 2, 3)
            .pair("gone", 'g', 1, 2)
            .at(1, 100).at(2, 200).at(3, 300);
    DiffRun pair_run = run_diff(x.c, y.c, x.c, y.c);
    ASSERT_TRUE(pair_run.made);
    EXPECT_EQ(pair_run.lines, std::vector<std::string>{});
    EXPECT_EQ(pair_run.err, "");
    DiffRun self_run = run_diff(x.c, x.c, x.c, y.c);
    ASSERT_TRUE(self_run.made);
    EXPECT_EQ(self_run.lines, std::vector<std::string>{});
    EXPECT_EQ(self_run.err, "");
}

TEST(MakeDiff, NamesComeInByteOrder) {
    ScratchDir s;
    Snap x, y;
    x.version(1).pair("b", 'd', 1, 1).pair("a0", 'd', 1, 1).pair("a/b", 'd', 1, 1)
        .pair("a", 'd', 1, 1);
    DiffRun r = run_diff(x.c, y.c, x.c, y.c);
    ASSERT_TRUE(r.made);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"a COPY X", "a/b COPY X", "a0 COPY X", "b COPY X"}));
}

// An interrupt is said once, also when both sides' tables are being read when it comes.
TEST(MakeDiff, InterruptInEitherPassCancels) {
    ScratchDir s;
    const struct {
        const char *what;
        bool in_first, both_hold_pairs;
    } cases[] = {
        {"first pass", true, false},
        {"second pass", false, false},
        {"both sides hold pairs", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Snap x, y;
        x.version(1).pair("a", 'd', 1, 1);
        if (c.both_hold_pairs)
            y.version(1).pair("b", 'e', 1, 1);
        else
            y.version(0);
        interrupted = 1;
        DiffRun r = c.in_first ? run_diff(x.c, y.c, x.c, y.c) : run_diff(y.c, x.c, x.c, y.c);
        interrupted = 0;
        EXPECT_FALSE(r.made);
        EXPECT_EQ(r.err, "Canceled.\n");
    }
}

// Puts KEY and DATA straight into DB.
void raw_put(DB *db, const void *key, size_t klen, const void *data, size_t dlen) {
    DBT k, d;
    std::memset(&k, 0, sizeof k);
    std::memset(&d, 0, sizeof d);
    k.data = const_cast<void *>(key);
    k.size = static_cast<uint32_t>(klen);
    d.data = const_cast<void *>(data);
    d.size = static_cast<uint32_t>(dlen);
    ASSERT_EQ(db->put(db, nullptr, &k, &d, 0), 0);
}

// A pair record of C with a value of the wrong size, for the content of bytes BYTE and the
// record number RECNO.
void malformed_pair(kolv_db_context *c, unsigned char byte, uint32_t recno) {
    kolv_id id;
    std::memset(id.md.digest, byte, sizeof id.md.digest);
    id.nrecno.recno = recno;
    raw_put(c->db_id_meta, &id, sizeof id, "abc", 3);
}

// Faults stop the diff as deciding the names pass by pass meets them: a side's pairs in the
// order of its table, A's pass before B's; what a lookup meets is reported as that name's
// fault, a malformed record the walk reaches first alone.
TEST(MakeDiff, TheFaultMetFirstIsReported) {
    const std::string inconsistent = "Database inconsistency\nforeach() failed\n";
    const struct {
        const char *what;
        void (*build)(Snap &a, Snap &b);
        std::string err;
    } cases[] = {
        {"B's last pair of a name A decides is malformed",
         [](Snap &a, Snap &b) {
             a.version(1).pair("m", 'd', 1, 1);
             b.version(1).pair("m", 'e', 1, 1);
             malformed_pair(b.c, 'e', 1);
         },
         inconsistent},
        {"A's last pair of a name only B decides is malformed",
         [](Snap &a, Snap &b) {
             a.version(1).pair("m", 'e', 1, 1);
             malformed_pair(a.c, 'e', 1);
             b.version(1).pair("m", 'd', 1, 1);
         },
         "Database inconsistency\n"},
        {"a malformed record of A before the impossible pair",
         [](Snap &a, Snap &b) {
             a.version(2).pair("a", 'd', 2, 2).pair("a", 'e', 1, 1);
             malformed_pair(a.c, 0x00, 99);
             b.version(1).pair("a", 'f', 1, 1);
         },
         "Database inconsistency\n"},
        {"a malformed record of A after the impossible pair",
         [](Snap &a, Snap &b) {
             a.version(2).pair("a", 'd', 2, 2).pair("a", 'e', 1, 1);
             malformed_pair(a.c, 0xff, 99);
             b.version(1).pair("a", 'f', 1, 1);
         },
         "This should be impossible!\nforeach() failed\n"},
        {"a malformed record of B after A's impossible pair",
         [](Snap &a, Snap &b) {
             a.version(2).pair("a", 'd', 2, 2).pair("a", 'e', 1, 1);
             b.version(1).pair("a", 'f', 1, 1);
             malformed_pair(b.c, 0x00, 99);
         },
         "This should be impossible!\nforeach() failed\n"},
        {"a name A copies is impossible in B's pass, a malformed record of B after it",
         [](Snap &a, Snap &b) {
             a.version(1).pair("a", 'f', 1, 1);
             b.version(2).pair("a", 'd', 2, 2).pair("a", 'e', 1, 1);
             malformed_pair(b.c, 0xff, 99);
         },
         "This should be impossible!\nforeach() failed\n"},
        {"a name A copies is impossible in B's pass, a malformed record of B before it",
         [](Snap &a, Snap &b) {
             a.version(1).pair("a", 'f', 1, 1);
             b.version(2).pair("a", 'd', 2, 2).pair("a", 'e', 1, 1);
             malformed_pair(b.c, 0x00, 99);
         },
         "Database inconsistency\n"},
        {"B's lookup of A's name reaches a malformed index entry",
         [](Snap &a, Snap &b) {
             a.version(1).pair("victim", 'd', 1, 1);
             b.version(1).pair("other", 'o', 1, 1);
             kolv_name n = name_of("victim");
             kolv_nhash h{csum_name(&n)};
             raw_put(b.c->db_nhash_nrecno, &h, sizeof h, "xy", 2);
             // As when the snapshot is opened: nothing the lookups kept from before.
             b.c->release_lookups(b.c->lookups);
             b.c->lookups = nullptr;
             b.c->release_lookups = nullptr;
         },
         inconsistent},
        {"B's last digest of A's name is malformed",
         [](Snap &a, Snap &b) {
             a.version(1).pair("m", 'd', 1, 1);
             b.version(1).bare_name("m");
             kolv_nrecno n{1};
             raw_put(b.c->db_nrecno_lastmd, &n, sizeof n, "short", 5);
         },
         inconsistent},
        {"B's time of its deleting version is malformed",
         [](Snap &a, Snap &b) {
             a.version(2).pair("a", 'd', 1, 2).at(1, 100).at(2, 300);
             b.version(2).pair("a", 'd', 1, 1).at(1, 150);
             kolv_version v{2};
             raw_put(b.c->db_version_timestamp, &v, sizeof v, "12345", 5);
         },
         inconsistent},
    };
    ScratchDir s;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Snap a, b;
        c.build(a, b);
        DiffRun r = run_diff(a.c, b.c, a.c, b.c);
        EXPECT_FALSE(r.made);
        EXPECT_EQ(r.err, c.err);
    }
}

// Many names current on both sides with different contents: what each side once held under
// them is looked up for all of them, in whatever order their pairs lie.
TEST(MakeDiff, WhatEachSideHeldIsFoundForManyNames) {
    ScratchDir s;
    Snap x, y;
    x.version(2);
    y.version(2);
    std::vector<std::string> want;
    for (int i = 0; i < 4000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%05d", (i * 7919) % 4000);
        char old_c = static_cast<char>('a' + i % 7), new_c = static_cast<char>('k' + i % 11);
        switch (i % 4) {
        case 0:   // X moved on from the content Y still has
            x.pair(name, old_c, 1, 1).pair(name, new_c, 2, 2);
            y.pair(name, old_c, 1, 2);
            want.push_back(std::string(name) + " COPY X");
            break;
        case 1:   // Y moved on
            x.pair(name, old_c, 1, 2);
            y.pair(name, old_c, 1, 1).pair(name, new_c, 2, 2);
            want.push_back(std::string(name) + " COPY Y");
            break;
        case 2:   // neither held the other's content
            x.pair(name, old_c, 1, 2);
            y.pair(name, new_c, 1, 2);
            want.push_back(std::string(name) + " CONFLICT -");
            break;
        default:   // each held the other's
            x.pair(name, new_c, 1, 1).pair(name, old_c, 2, 2);
            y.pair(name, old_c, 1, 1).pair(name, new_c, 2, 2);
            want.push_back(std::string(name) + " CONFLICT -");
            break;
        }
    }
    std::sort(want.begin(), want.end());
    for (bool x_first : {true, false}) {
        SCOPED_TRACE(x_first ? "make_diff(X, Y)" : "make_diff(Y, X)");
        DiffRun r = x_first ? run_diff(x.c, y.c, x.c, y.c) : run_diff(y.c, x.c, x.c, y.c);
        ASSERT_TRUE(r.made) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.lines, want);
    }
}

// An empty diff, from two empty snapshots.
kolv_diff *empty_diff(kolv_db_context *a, kolv_db_context *b) {
    kolv_diff *diff = make_diff(a, b);
    EXPECT_NE(diff, nullptr);
    return diff;
}

// An entry: ACTION on SIDE, with A's and B's views given as "-" (name unknown), "#" (known
// without a digest), "d" (last digest md_of('d'), not current) or "d*" (current).
diff_side view(const char *v) {
    diff_side s;
    std::memset(&s, 0, sizeof s);
    if (v[0] == '-')
        return s;
    s.known = 1;
    s.nrecno.recno = 7;
    if (v[0] == '#')
        return s;
    s.has_last = 1;
    s.last = md_of(v[0]);
    s.current = v[1] == '*';
    return s;
}

diff_entry entry(int action, int side, const char *a, const char *b) {
    diff_entry de;
    std::memset(&de, 0, sizeof de);
    de.action = static_cast<uint8_t>(action);
    de.side = static_cast<uint8_t>(side);
    de.a = view(a);
    de.b = view(b);
    return de;
}

// A second decision on a name must be the first one again, views included; what a view's flags
// do not vouch for does not count.
TEST(AddDiffEntry, SecondDecisionMustMatch) {
    ScratchDir s;
    Snap x, y;
    kolv_diff *diff = empty_diff(x.c, y.c);
    ASSERT_NE(diff, nullptr);
    kolv_name a = name_of("a");
    const diff_entry first = entry(DIFF_COPY, DIFF_A, "d*", "-");
    diff_entry unvouched = first;
    unvouched.b.nrecno.recno = 99;
    unvouched.b.last = md_of('z');
    // The message gives the sizes of the new and the stored value: 4 bytes, then 4 for each
    // known record number and 16 for each digest.
    const struct {
        const char *what;
        diff_entry de;
        const char *err;
    } cases[] = {
        {"the same decision", first, ""},
        {"the same decision with unvouched bytes", unvouched, ""},
        {"the other side", entry(DIFF_COPY, DIFF_B, "d*", "-"), "Snapshot inconsistency 24 24\n"},
        {"a conflict", entry(DIFF_CONFLICT, DIFF_NO_SIDE, "d*", "-"),
         "Snapshot inconsistency 24 24\n"},
        {"another digest on A", entry(DIFF_COPY, DIFF_A, "f*", "-"),
         "Snapshot inconsistency 24 24\n"},
        {"A's digest not current", entry(DIFF_COPY, DIFF_A, "d", "-"),
         "Snapshot inconsistency 24 24\n"},
        {"B knows the name", entry(DIFF_COPY, DIFF_A, "d*", "#"), "Snapshot inconsistency 28 24\n"},
        {"B held a content", entry(DIFF_COPY, DIFF_A, "d*", "e"), "Snapshot inconsistency 44 24\n"},
    };
    ASSERT_EQ(add_diff_entry(diff, &a, &first), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        EXPECT_EQ(add_diff_entry(diff, &a, &c.de), c.err[0] ? -1 : 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    EXPECT_EQ(entries(diff, x.c, y.c, x.c, y.c, false), std::vector<std::string>{"a COPY X"});
    diff_free(diff);
}

struct WalkLog {
    std::vector<std::string> seen;
    std::vector<size_t> at;
    int stop_at = -1;    // index of the entry whose callback stops the walk
};

int walk_cb(const kolv_name *name, const diff_entry *, size_t at, void *p) {
    WalkLog *log = static_cast<WalkLog *>(p);
    log->seen.push_back(name->path);
    log->at.push_back(at);
    if (static_cast<int>(log->seen.size()) - 1 == log->stop_at)
        return -7;
    return 0;
}

TEST(DiffForeach, PositionsStopAndInterrupt) {
    ScratchDir s;
    Snap x, y;
    x.version(1).pair("a", 'd', 1, 1).pair("b", 'd', 1, 1).pair("c", 'd', 1, 1);
    kolv_diff *diff = make_diff(x.c, y.c);
    ASSERT_NE(diff, nullptr);

    WalkLog all;
    EXPECT_EQ(diff_foreach(diff, walk_cb, &all), 0);
    EXPECT_EQ(all.seen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(all.at, (std::vector<size_t>{0, 1, 2}));

    WalkLog stop;
    stop.stop_at = 1;
    EXPECT_EQ(diff_foreach(diff, walk_cb, &stop), -7);
    EXPECT_EQ(stop.seen, (std::vector<std::string>{"a", "b"}));

    WalkLog cancelled;
    interrupted = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(diff_foreach(diff, walk_cb, &cancelled), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Canceled.\n");
    interrupted = 0;
    EXPECT_TRUE(cancelled.seen.empty());
    diff_free(diff);
}

// Entries come back in the order of their whole zero-padded name records compared bytewise,
// also where one name is a prefix of another or holds bytes above 0x7f.
TEST(DiffForeach, OrderOfTheNameRecords) {
    ScratchDir s;
    Snap x, y;
    kolv_diff *diff = empty_diff(x.c, y.c);
    ASSERT_NE(diff, nullptr);
    std::vector<std::string> names = {"a/b", "a", "ab", "a b", "\xff", "a0", "a/", "\x01", "b"};
    const diff_entry de = entry(DIFF_COPY, DIFF_A, "d*", "-");
    for (const std::string &n : names) {
        kolv_name rec = name_of(n);
        ASSERT_EQ(add_diff_entry(diff, &rec, &de), 0) << n;
    }
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end(), [](const std::string &l, const std::string &r) {
        kolv_name a = name_of(l), b = name_of(r);
        return std::memcmp(&a, &b, sizeof a) < 0;
    });
    WalkLog walk;
    EXPECT_EQ(diff_foreach(diff, walk_cb, &walk), 0);
    EXPECT_EQ(walk.seen, expected);
    diff_free(diff);
}

struct Listing {
    int result;
    std::string out, err;
};

Listing run_list(kolv_db_context *c1, kolv_db_context *c2, const char *p1, const char *p2) {
    Listing l{-99, "", ""};
    testing::internal::CaptureStderr();
    kolv_diff *diff = make_diff(c1, c2);
    if (!diff) {
        l.err = testing::internal::GetCapturedStderr();
        ADD_FAILURE() << "make_diff failed: " << l.err;
        return l;
    }
    testing::internal::CaptureStdout();
    l.result = list_diff(c1, c2, diff, p1, p2);
    l.out = testing::internal::GetCapturedStdout();
    l.err = testing::internal::GetCapturedStderr();
    diff_free(diff);
    return l;
}

// Side A and side B with one name for each kind of line.
void build_sides(Snap &a, Snap &b) {
    a.version(2)
        .pair("conf", 'c', 1, 2)
        .pair("gone", 'g', 1, 2)
        .pair("linked", 'l', 2, 2)
        .pair("new", 'n', 2, 2)
        .at(1, 100).at(2, 300);
    b.version(2)
        .pair("conf", 'C', 1, 2)
        .pair("gone", 'g', 1, 1)
        .pair("other", 'l', 1, 2)
        .pair("own", 'o', 2, 2)
        .at(1, 150).at(2, 200);
}

TEST(ListDiff, LineFormats) {
    ScratchDir s;
    Snap a, b;
    build_sides(a, b);
    Listing l = run_list(a.c, b.c, nullptr, nullptr);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.out, "CONFLICT <conf> BETWEEN <" + hex_of('c') + "> IN A AND <" + hex_of('C') +
                         "> IN B\n"
                         "DELETE <" + hex_of('g') + "|gone> FROM A\n"
                         "COPY <" + hex_of('l') + "|linked> TO B (LINK POSSIBLE)\n"
                         "COPY <" + hex_of('n') + "|new> TO B\n"
                         "COPY <" + hex_of('l') + "|other> TO A (LINK POSSIBLE)\n"
                         "COPY <" + hex_of('o') + "|own> TO A\n");
    EXPECT_EQ(l.err, "");

    // The same snapshots the other way round: letters swap, the deletion is now from B.
    Listing r = run_list(b.c, a.c, nullptr, nullptr);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "CONFLICT <conf> BETWEEN <" + hex_of('C') + "> IN A AND <" + hex_of('c') +
                         "> IN B\n"
                         "DELETE <" + hex_of('g') + "|gone> FROM B\n"
                         "COPY <" + hex_of('l') + "|linked> TO A (LINK POSSIBLE)\n"
                         "COPY <" + hex_of('n') + "|new> TO A\n"
                         "COPY <" + hex_of('l') + "|other> TO B (LINK POSSIBLE)\n"
                         "COPY <" + hex_of('o') + "|own> TO B\n");
    EXPECT_EQ(r.err, "");
}

TEST(ListDiff, SizesForTheSideGivenAsDirectory) {
    ScratchDir s;
    s.write("ra/linked", "linked content\n");
    s.write("ra/new", "0123456789");
    s.write("rb/own", "own");
    s.write("rb/other", "other content\n");
    Snap a, b;
    build_sides(a, b);
    const std::string ra = s.path("ra"), rb = s.path("rb");
    auto lines = [](const std::string &new_size, const std::string &own_size) {
        return "CONFLICT <conf> BETWEEN <" + hex_of('c') + "> IN A AND <" + hex_of('C') +
               "> IN B\n"
               "DELETE <" + hex_of('g') + "|gone> FROM A\n"
               "COPY <" + hex_of('l') + "|linked> TO B (LINK POSSIBLE)\n"
               "COPY <" + hex_of('n') + "|new> TO B" + new_size + "\n"
               "COPY <" + hex_of('l') + "|other> TO A (LINK POSSIBLE)\n"
               "COPY <" + hex_of('o') + "|own> TO A" + own_size + "\n";
    };
    const struct {
        const char *what;
        int sizes;
        const char *p1, *p2;
        std::string out;
    } cases[] = {
        // Copies that can be linked show no size and add nothing to the totals.
        {"A a directory", 1, ra.c_str(), nullptr, lines(" (10)", "") + "TOTAL SUM FROM A: 10\n"},
        {"B a directory", 1, nullptr, rb.c_str(), lines("", " (3)") + "TOTAL SUM FROM B: 3\n"},
        {"both directories", 1, ra.c_str(), rb.c_str(),
         lines(" (10)", " (3)") + "TOTAL SUM FROM A: 10\nTOTAL SUM FROM B: 3\n"},
        {"two snapshot files", 1, nullptr, nullptr, lines("", "")},
        {"without --sizes", 0, ra.c_str(), rb.c_str(), lines("", "")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        args.sizes_flag = c.sizes;
        Listing l = run_list(a.c, b.c, c.p1, c.p2);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.out, c.out);
        EXPECT_EQ(l.err, "");
    }
}

TEST(ListDiff, SizeRenderingAndFilesWithoutSize) {
    ScratchDir s;
    s.write("r/big", std::string(1536, 'x'));
    s.write("r/empty", "");
    Snap a, b;
    a.version(1)
        .pair("big", 'b', 1, 1)
        .pair("empty", 'e', 1, 1)
        .pair("missing", 'm', 1, 1);
    args.sizes_flag = 1;
    args.human_readable_flag = 1;
    std::string r = s.path("r");
    Listing l = run_list(a.c, b.c, r.c_str(), nullptr);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.out, "COPY <" + hex_of('b') + "|big> TO B (1.5 KB)\n"
                     "COPY <" + hex_of('e') + "|empty> TO B (0)\n"
                     "COPY <" + hex_of('m') + "|missing> TO B\n"
                     "TOTAL SUM FROM A: 1.5 KB\n");
    EXPECT_EQ(l.err, "");
}

TEST(ListDiff, ZeroSizedCopiesPrintNoTotal) {
    ScratchDir s;
    s.write("r/empty", "");
    Snap a, b;
    a.version(1).pair("empty", 'e', 1, 1);
    args.sizes_flag = 1;
    std::string r = s.path("r");
    Listing l = run_list(a.c, b.c, r.c_str(), nullptr);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.out, "COPY <" + hex_of('e') + "|empty> TO B (0)\n");
    EXPECT_EQ(l.err, "");
}

// Sizes are taken beneath the repository's descriptor: the repository's own path and the name
// together may be longer than a name holds.
TEST(ListDiff, LongPathsStillShowTheSize) {
    ScratchDir s;
    std::string name(KOLV_NAME_MAX - 10, 'n');
    std::string root = s.path("r");
    ASSERT_GT((root + "/" + name).size(), static_cast<size_t>(KOLV_PATH_MAX - 1));
    s.write("r/" + name, "long name");
    Snap a, b;
    a.version(1).pair(name, 'x', 1, 1);
    args.sizes_flag = 1;
    Listing l = run_list(a.c, b.c, root.c_str(), nullptr);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.out, "COPY <" + hex_of('x') + "|" + name + "> TO B (9)\nTOTAL SUM FROM A: 9\n");
    EXPECT_EQ(l.err, "");
}

TEST(ListDiff, EmptyDiffPrintsNothing) {
    ScratchDir s;
    Snap a, b;
    a.version(1).pair("same", 's', 1, 1);
    b.version(1).pair("same", 's', 1, 1);
    args.sizes_flag = 1;
    std::string r = s.path("r");
    Listing l = run_list(a.c, b.c, r.c_str(), r.c_str());
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(l.err, "");
}

// The listing prints what the entries carry: a deletion shows the deleted side's digest, and an
// entry for which neither side holds a digest stops the listing.
TEST(ListDiff, EntryWithoutAnyDigestStopsTheListing) {
    ScratchDir s;
    Snap a, b;
    kolv_diff *diff = empty_diff(a.c, b.c);
    ASSERT_NE(diff, nullptr);
    kolv_name before = name_of("a-first"), ghost = name_of("zz-ghost");
    const diff_entry deletion = entry(DIFF_DELETE, DIFF_B, "-", "f*");
    const diff_entry nothing = entry(DIFF_COPY, DIFF_A, "#", "-");
    ASSERT_EQ(add_diff_entry(diff, &before, &deletion), 0);
    ASSERT_EQ(add_diff_entry(diff, &ghost, &nothing), 0);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int r = list_diff(a.c, b.c, diff, nullptr, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, "DELETE <" + hex_of('f') + "|a-first> FROM B\n");
    EXPECT_EQ(err, "Diff inconsicteny\n");
    diff_free(diff);
}

}  // namespace
