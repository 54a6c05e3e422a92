// dbutil_test.cc — the name index and the lookups over an open snapshot: names told apart by
// full comparison, current versus last contents, broken links and version times.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <fstream>
#include <string>
#include <vector>
#include <zlib.h>

#include "context.h"
#include "dbutil.h"
#include "scratch.h"
#include "snapshot_fixture.h"

using namespace snapfix;

namespace {

// Drops what the lookups keep in memory about C, as a snapshot opened afresh has nothing.
void forget_lookups(kolv_db_context *c) {
    if (c->release_lookups)
        c->release_lookups(c->lookups);
    c->lookups = nullptr;
    c->release_lookups = nullptr;
}

struct DbutilTest : testing::Test {
    ScratchDir s;
    kolv_db_context *c = nullptr;

    void SetUp() override {
        c = db_context_open(nullptr, 0);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override {
        db_context_free(c);
        EXPECT_TRUE(s.no_temporary_left());
    }

    int lookup(const std::string &name, uint32_t *number, int create) {
        kolv_name n = name_of(name);
        kolv_nrecno nr{0};
        int r = get_nrecno_by_name(c, &n, &nr, create);
        *number = nr.recno;
        return r;
    }
    // The lookup's answer for the name of record KNOWN, with KNOWN as the hint or without one,
    // as "result:number".
    std::string answer_for(uint32_t known, bool hint) {
        kolv_nrecno k{known};
        kolv_name n;
        EXPECT_EQ(get_name_by_nrecno(c, &k, &n), 1);
        kolv_nrecno nr{0};
        int r = get_nrecno_by_name(c, &n, &nr, 0, hint ? &k : nullptr);
        return std::to_string(r) + ":" + std::to_string(nr.recno);
    }
    // Appends STORED to the name table without an index entry; its record number.
    uint32_t append_unindexed(const std::string &stored) {
        db_recno_t recno = 0;
        DBT k{}, d{};
        k.data = &recno;
        k.ulen = sizeof recno;
        k.flags = DB_DBT_USERMEM;
        d.data = const_cast<char *>(stored.data());
        d.size = static_cast<uint32_t>(stored.size());
        EXPECT_EQ(c->db_nrecno_name->put(c->db_nrecno_name, nullptr, &k, &d, DB_APPEND), 0);
        return recno;
    }
    std::string name_at(uint32_t number) {
        kolv_nrecno nr{number};
        kolv_name n;
        memset(&n, 'z', sizeof n);
        EXPECT_EQ(get_name_by_nrecno(c, &nr, &n), 1);
        return n.path;
    }
};

std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

bool same(const kolv_md &a, const kolv_md &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(CsumName, IsAdler32OfTheCharactersBeforeTheNul) {
    const char *names[] = {"", "a", "a/b", "dir/sub/file.txt", "Wikipedia"};
    for (const char *s : names) {
        SCOPED_TRACE(s);
        kolv_name n = name_of(s);
        memset(n.path + strlen(s) + 1, 'x', sizeof n.path - strlen(s) - 1);   // after the NUL
        uLong want = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(s),
                             static_cast<uInt>(strlen(s)));
        EXPECT_EQ(csum_name(&n), static_cast<uint32_t>(want));
    }
    kolv_name w = name_of("Wikipedia");
    EXPECT_EQ(csum_name(&w), 0x11E60398u);   // the published example value
}

TEST_F(DbutilTest, NamesAreNumberedFromOneAndReadBack) {
    uint32_t a = 0, b = 0;
    EXPECT_EQ(lookup("first", &a, 1), 1);
    EXPECT_EQ(lookup("second/name", &b, 1), 1);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(name_at(1), "first");
    EXPECT_EQ(name_at(2), "second/name");

    kolv_name n;
    for (uint32_t unknown : {0u, 3u, 1000u}) {
        SCOPED_TRACE(unknown);
        kolv_nrecno nr{unknown};
        EXPECT_EQ(get_name_by_nrecno(c, &nr, &n), 0);
        EXPECT_EQ(get_name_by_nrecno(c, &nr, nullptr), 0);
    }
    kolv_nrecno one{1};
    EXPECT_EQ(get_name_by_nrecno(c, &one, nullptr), 1);
}

TEST_F(DbutilTest, AProperPrefixOfAStoredNameIsAnotherName) {
    uint32_t stored = 0, n = 0;
    ASSERT_EQ(lookup("dir/file", &stored, 1), 1);
    for (const char *other : {"dir/fil", "dir/", "d", "dir/file2", "DIR/FILE"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(lookup(other, &n, 0), 0);
    }
    EXPECT_EQ(lookup("dir/fil", &n, 1), 1);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(name_at(2), "dir/fil");
    EXPECT_EQ(lookup("dir/file", &n, 0), 1);
    EXPECT_EQ(n, stored);
}

TEST_F(DbutilTest, NamesWithTheSameChecksumAreToldApart) {
    auto names = read_lines(std::string(KOLV_SOURCE_DIR) + "/tests/fixtures/adler32-collision.txt");
    ASSERT_EQ(names.size(), 4u);
    kolv_name first = name_of(names[0]);
    for (const auto &n : names) {   // the fixture's premise: one checksum, different names
        kolv_name k = name_of(n);
        EXPECT_EQ(csum_name(&k), csum_name(&first)) << n;
    }
    std::vector<uint32_t> numbers;
    for (size_t i = 0; i < 3; ++i) {
        uint32_t n = 0;
        ASSERT_EQ(lookup(names[i], &n, 1), 1);
        numbers.push_back(n);
    }
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3}));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        uint32_t n = 0;
        EXPECT_EQ(lookup(names[i], &n, 0), 1);
        EXPECT_EQ(n, numbers[i]);
        EXPECT_EQ(name_at(numbers[i]), names[i]);
    }
    uint32_t n = 0;
    EXPECT_EQ(lookup(names[3], &n, 0), 0);   // shares the checksum, never stored
    EXPECT_EQ(count_records(c->db_nhash_nrecno), 3);
}

TEST_F(DbutilTest, CreatingAStoredNameReturnsItsNumberAndAddsNothing) {
    uint32_t a = 0, b = 0, again = 0;
    ASSERT_EQ(lookup("one", &a, 1), 1);
    ASSERT_EQ(lookup("two", &b, 1), 1);
    EXPECT_EQ(lookup("one", &again, 1), 1);
    EXPECT_EQ(again, a);
    EXPECT_EQ(lookup("two", &again, 1), 1);
    EXPECT_EQ(again, b);
    EXPECT_EQ(count_records(c->db_nrecno_name), 2);
    EXPECT_EQ(count_records(c->db_nhash_nrecno), 2);

    kolv_name one = name_of("one");
    EXPECT_EQ(get_nrecno_by_name(c, &one, nullptr, 0), 1);   // the number is optional
}

TEST_F(DbutilTest, NewNameEntersWithoutLooking) {
    kolv_name n = name_of("entered");
    kolv_nrecno nr{0};
    EXPECT_EQ(new_name(c, &n, &nr), 0);
    EXPECT_EQ(nr.recno, 1u);
    EXPECT_EQ(new_name(c, &n, nullptr), 0);
    EXPECT_EQ(count_records(c->db_nrecno_name), 2);
    uint32_t found = 0;
    EXPECT_EQ(lookup("entered", &found, 0), 1);
    EXPECT_EQ(found, 1u);   // the first of the two records
}

// Version 2 of a snapshot: "changed" had content D in version 1 and E in version 2; "deleted"
// had F in version 1 only; "kept" has D in both versions.
TEST_F(DbutilTest, CurrentAndLastContentAfterAChangeAndADeletion) {
    kolv_md d = md_of(0x10), e = md_of(0x20), f = md_of(0x30), never = md_of(0x77);
    c->version = 2;
    kolv_nrecno changed = record_pair(c, "changed", d, 1, 1);
    kolv_nrecno deleted = record_pair(c, "deleted", f, 1, 1);
    record_pair(c, "changed", e, 2, 2);
    kolv_nrecno kept = record_pair(c, "kept", d, 1, 2);
    kolv_md md;
    kolv_nrecno nr{0};

    EXPECT_EQ(get_current_md_by_nrecno(c, &changed, &md), 1);
    EXPECT_TRUE(same(md, e));
    EXPECT_EQ(get_last_md_by_nrecno(c, &changed, &md), 1);
    EXPECT_TRUE(same(md, e));
    EXPECT_EQ(get_current_nrecno_by_md(c, &e, &nr), 1);
    EXPECT_EQ(nr.recno, changed.recno);

    // D was last recorded under "kept", which is current.
    EXPECT_EQ(get_current_nrecno_by_md(c, &d, &nr), 1);
    EXPECT_EQ(nr.recno, kept.recno);
    EXPECT_EQ(get_current_nrecno_by_md(c, &d, nullptr), 1);

    EXPECT_EQ(get_current_md_by_nrecno(c, &deleted, &md), 0);
    EXPECT_EQ(get_last_md_by_nrecno(c, &deleted, &md), 1);
    EXPECT_TRUE(same(md, f));
    EXPECT_EQ(get_last_md_by_nrecno(c, &deleted, nullptr), 1);
    EXPECT_EQ(get_current_nrecno_by_md(c, &f, &nr), 0);
    EXPECT_EQ(get_current_nrecno_by_md(c, &never, &nr), 0);

    kolv_meta meta{0, 0};
    EXPECT_EQ(get_meta_by_nrecno_md(c, &changed, &d, &meta), 1);
    EXPECT_EQ(meta.first_seen, 1u);
    EXPECT_EQ(meta.last_seen, 1u);
    EXPECT_EQ(get_meta_by_nrecno_md(c, &changed, &e, nullptr), 1);
    EXPECT_EQ(get_meta_by_nrecno_md(c, &deleted, &e, &meta), 0);

    kolv_nrecno unknown{99};
    EXPECT_EQ(get_last_md_by_nrecno(c, &unknown, &md), 0);
    EXPECT_EQ(get_current_md_by_nrecno(c, &unknown, &md), 0);

    kolv_name n = name_of("changed");
    EXPECT_EQ(get_current_md_by_name(c, &n, &md), 1);
    EXPECT_TRUE(same(md, e));
    n = name_of("deleted");
    EXPECT_EQ(get_current_md_by_name(c, &n, &md), 0);
    n = name_of("never seen");
    EXPECT_EQ(get_current_md_by_name(c, &n, &md), 0);
    EXPECT_EQ(count_records(c->db_nrecno_name), 3);   // lookups enter nothing

    // Current: "changed" with E and "kept"; D under "changed" and "deleted" are history.
    uint64_t files = 99;
    EXPECT_EQ(count_current_files(c, &files), 0);
    EXPECT_EQ(files, 2u);
    c->version = 3;
    EXPECT_EQ(count_current_files(c, &files), 0);
    EXPECT_EQ(files, 0u);
}

TEST_F(DbutilTest, ALastEntryWithoutItsPairIsAnInconsistency) {
    c->version = 1;
    kolv_md d = md_of(0x10), g = md_of(0x50);
    kolv_nrecno nr = record_pair(c, "name", d, 1, 1);
    // Point both "last" tables at a pair that id_meta does not hold.
    ASSERT_EQ(put(c->db_nrecno_lastmd, &nr, sizeof nr, &g, sizeof g), 0);
    ASSERT_EQ(put(c->db_md_lastnrecno, &g, sizeof g, &nr, sizeof nr), 0);
    kolv_md md;
    kolv_name n = name_of("name");
    const struct {
        const char *what;
        std::function<int()> call;
    } cases[] = {
        {"by number", [&] { return get_current_md_by_nrecno(c, &nr, &md); }},
        {"by name", [&] { return get_current_md_by_name(c, &n, &md); }},
        {"by content", [&] { return get_current_nrecno_by_md(c, &g, nullptr); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        int r = 0;
        auto io = capture([&] { r = k.call(); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(io.err, "Database inconsistency\n");
        EXPECT_EQ(io.out, "");
    }
}

// Entries whose size does not match their record type come only from a damaged or crafted
// snapshot; they are refused instead of being read past their end.
TEST_F(DbutilTest, EntriesOfTheWrongSizeAreAnInconsistency) {
    c->version = 1;
    kolv_md d = md_of(0x10);
    kolv_nrecno nr{1};
    kolv_id id{d, nr};
    kolv_version v{1};
    ASSERT_EQ(put(c->db_id_meta, &id, sizeof id, "abc", 3), 0);
    ASSERT_EQ(put(c->db_nrecno_lastmd, &nr, sizeof nr, "short", 5), 0);
    ASSERT_EQ(put(c->db_md_lastnrecno, &d, sizeof d, "", 0), 0);
    ASSERT_EQ(put(c->db_version_timestamp, &v, sizeof v, "123456789", 9), 0);
    kolv_md md;
    kolv_meta meta;
    const struct {
        const char *what;
        std::function<int()> call;
    } cases[] = {
        {"id_meta value", [&] { return get_meta_by_nrecno_md(c, &nr, &d, &meta); }},
        {"nrecno_lastmd value", [&] { return get_last_md_by_nrecno(c, &nr, &md); }},
        {"md_lastnrecno value", [&] { return get_current_nrecno_by_md(c, &d, nullptr); }},
        {"version_timestamp value",
         [&] { return get_version_timestamp(c, 1) == UINT32_MAX ? -1 : 0; }},
        {"id_meta value, counted", [&] {
             uint64_t n;
             return count_current_files(c, &n);
         }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        int r = 0;
        auto io = capture([&] { r = k.call(); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(io.err, "Database inconsistency\n");
    }
}

TEST_F(DbutilTest, AnIndexEntryOfTheWrongSizeStopsTheNameLookup) {
    kolv_name n = name_of("victim");
    kolv_nhash h{csum_name(&n)};
    ASSERT_EQ(put(c->db_nhash_nrecno, &h, sizeof h, "xy", 2, DB_NODUPDATA), 0);
    int r = 0;
    auto io = capture([&] { r = get_nrecno_by_name(c, &n, nullptr, 1); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(io.err, "Database inconsistency\n");
    EXPECT_EQ(count_records(c->db_nrecno_name), 0);   // nothing entered after the failure
}

TEST_F(DbutilTest, AnIndexEntryWithoutANameIsPassedOver) {
    kolv_name n = name_of("real");
    kolv_nhash h{csum_name(&n)};
    kolv_nrecno dangling{40};
    ASSERT_EQ(put(c->db_nhash_nrecno, &h, sizeof h, &dangling, sizeof dangling), 0);
    uint32_t number = 0;
    EXPECT_EQ(lookup("real", &number, 0), 0);
    EXPECT_EQ(lookup("real", &number, 1), 1);
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(lookup("real", &number, 0), 1);
    EXPECT_EQ(number, 1u);
}

// A malformed index entry fails the lookups of its checksum that reach it before a match: a
// name whose entry comes first in the index is still found, one after it or never stored is
// not, also when it is entered while lookups are made. Names of other checksums are not
// affected; a hint changes none of it.
TEST_F(DbutilTest, AMalformedIndexEntryFailsTheLookupsThatReachIt) {
    auto names = read_lines(std::string(KOLV_SOURCE_DIR) + "/tests/fixtures/adler32-collision.txt");
    ASSERT_GE(names.size(), 3u);
    uint32_t n = 0;
    ASSERT_EQ(lookup(names[0], &n, 1), 1);   // index entry 01 00 00 00
    ASSERT_EQ(lookup("other", &n, 1), 1);
    kolv_name first = name_of(names[0]);
    kolv_nhash h{csum_name(&first)};
    // The single byte 02 sorts after record 1's entry and before those of records 3 and 4.
    ASSERT_EQ(put(c->db_nhash_nrecno, &h, sizeof h, "\x02", 1, DB_NODUPDATA), 0);
    forget_lookups(c);   // as a snapshot holding the entry is opened
    kolv_name later = name_of(names[1]);
    kolv_nrecno entered{0};
    ASSERT_EQ(new_name(c, &later, &entered), 0);
    ASSERT_EQ(entered.recno, 3u);
    auto check = [&](const std::string &name, uint32_t hint, int want, uint32_t number) {
        SCOPED_TRACE(name + " hint " + std::to_string(hint));
        kolv_name nm = name_of(name);
        kolv_nrecno known{hint}, found{0};
        int r = 0;
        auto io = capture([&] { r = get_nrecno_by_name(c, &nm, &found, 0, hint ? &known : nullptr); });
        EXPECT_EQ(r, want);
        EXPECT_EQ(found.recno, number);
        EXPECT_EQ(io.err, want < 0 ? "Database inconsistency\n" : "");
    };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        check(names[0], 0, 1, 1);
        check(names[0], 1, 1, 1);
        check("other", 0, 1, 2);
        check("other", 2, 1, 2);
        check(names[1], 0, -1, 0);
        check(names[1], 3, -1, 0);
        check(names[2], 0, -1, 0);
        if (round == 0) {   // entered while the map is in use: its entry falls after the bad one
            kolv_name third = name_of(names[2]);
            ASSERT_EQ(new_name(c, &third, &entered), 0);
            ASSERT_EQ(entered.recno, 4u);
        }
    }
}

// A hint is taken as holding the name without its record being read again; the answer stays
// the first record that holds the name, and a record the index does not list is never found.
// Records 1..6: "x", a name stored twice (2 and 4), names of one checksum (3 and 5), and a name
// without an index entry (6).
TEST_F(DbutilTest, AHintChangesNoAnswer) {
    auto names = read_lines(std::string(KOLV_SOURCE_DIR) + "/tests/fixtures/adler32-collision.txt");
    ASSERT_GE(names.size(), 2u);
    kolv_nrecno nr{0};
    for (const std::string &name : {std::string("x"), std::string("twice"), names[0],
                                    std::string("twice"), names[1]}) {
        kolv_name n = name_of(name);
        ASSERT_EQ(new_name(c, &n, &nr), 0);
    }
    ASSERT_EQ(append_unindexed("unindexed"), 6u);
    const struct {
        uint32_t known;
        const char *want;
    } cases[] = {
        {1, "1:1"}, {2, "1:2"}, {3, "1:3"},
        {4, "1:2"},   // the second record of a name: the lookup gives the first, not this one
        {5, "1:5"}, {6, "0:0"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.known);
        EXPECT_EQ(answer_for(k.known, true), k.want);
        EXPECT_EQ(answer_for(k.known, false), k.want);
    }
}

// Names are looked up in whatever order they come: in the order they were entered (read from
// consecutive records), backwards, scattered, entered while others are looked up, unknown ones
// and prefixes of known ones; over far more records than are read at once.
TEST_F(DbutilTest, ManyNamesAreFoundInAnyOrder) {
    const uint32_t count = 20000;
    auto name_of_file = [](uint32_t i) {
        return "dir" + std::to_string(i % 97) + "/file" + std::to_string(i);
    };
    for (uint32_t i = 0; i < count; i++) {
        kolv_name n = name_of(name_of_file(i));
        ASSERT_EQ(new_name(c, &n, nullptr), 0);
    }
    std::vector<uint32_t> asked;
    for (uint32_t i = 0; i < count; i += 3)
        asked.push_back(i);
    for (int i = static_cast<int>(count) - 1; i >= 0; i -= 7)
        asked.push_back(static_cast<uint32_t>(i));
    for (uint32_t i = 0; i < 2000; i++)
        asked.push_back((i * 7919) % count);
    uint32_t n = 0;
    for (uint32_t i : asked) {
        ASSERT_EQ(lookup(name_of_file(i), &n, 0), 1) << i;
        ASSERT_EQ(n, i + 1) << i;
    }
    for (const char *odd : {"", "dir1", "dir1/file1x", "dir1/file", "unknown", "dir5/file5/"}) {
        SCOPED_TRACE(odd);
        EXPECT_EQ(lookup(odd, &n, 0), 0);
    }
    for (uint32_t i = count; i < count + 50; i++) {
        kolv_name e = name_of(name_of_file(i));
        ASSERT_EQ(new_name(c, &e, nullptr), 0);
        EXPECT_EQ(lookup(name_of_file(i), &n, 0), 1);
        EXPECT_EQ(n, i + 1);
        EXPECT_EQ(lookup(name_of_file(i - count), &n, 0), 1);
        EXPECT_EQ(n, i - count + 1);
    }
}

// Names entered into a map that grows past its first size, one by one or together: every
// lookup answers as the index, read afresh, would. Of a name stored twice the index puts
// record 256 before record 1 (it orders by the stored number's bytes), and so does the map,
// before it grows, after, and when built anew.
TEST_F(DbutilTest, NamesEnteredIntoAGrowingMapAnswerAsTheIndex) {
    auto filler = [](uint32_t i) { return "d" + std::to_string(i % 13) + "/f" + std::to_string(i); };
    for (bool together : {false, true}) {
        SCOPED_TRACE(together ? "entered together" : "entered one by one");
        db_context_free(c);
        c = db_context_open(nullptr, 0);
        ASSERT_NE(c, nullptr);
        // Enters the names FROM..TO (0 is "twice", others fillers); the number of the first.
        auto enter = [&](uint32_t from, uint32_t to) {
            kolv_record_names names;
            names.start.push_back(0);
            std::vector<uint32_t> records;
            uint32_t first = 0;
            for (uint32_t i = from; i <= to; i++) {
                std::string name = i == 1 || i == 256 ? "twice" : filler(i);
                names.chars.insert(names.chars.end(), name.begin(), name.end());
                names.start.push_back(static_cast<uint32_t>(names.chars.size()));
                records.push_back(i - from);
                kolv_name nm = name_of(name);
                kolv_nrecno entered{0};
                if (!together) {
                    EXPECT_EQ(new_name(c, &nm, &entered), 0);
                }
                if (!together && i == from)
                    first = entered.recno;
            }
            if (together) {
                EXPECT_EQ(new_names(c, &names, records.data(), records.size(), &first), 0);
            }
            return first;
        };
        uint32_t n = 0;
        ASSERT_EQ(lookup("absent", &n, 0), 0);   // the map exists from here on
        ASSERT_EQ(enter(1, 255), 1u);
        ASSERT_EQ(enter(256, 256), 256u);
        ASSERT_EQ(lookup("twice", &n, 0), 1);
        EXPECT_EQ(n, 256u);
        ASSERT_EQ(enter(257, 6000), 257u);
        for (int fresh = 0; fresh < 2; fresh++) {
            SCOPED_TRACE(fresh ? "map built from the tables" : "map grown");
            if (fresh)
                forget_lookups(c);
            ASSERT_EQ(lookup("twice", &n, 0), 1);
            EXPECT_EQ(n, 256u);
            for (uint32_t i = 2; i <= 6000; i += i < 256 ? 1 : 37) {
                if (i == 256)
                    continue;
                ASSERT_EQ(lookup(filler(i), &n, 0), 1) << i;
                ASSERT_EQ(n, i) << i;
            }
            EXPECT_EQ(lookup("d1/f", &n, 0), 0);
        }
    }
}

// An index entry already there for the number a new name gets (a crafted index) fails the
// entry, one by one or together, with the same report.
TEST_F(DbutilTest, AnIndexEntryInTheWayOfANewNameFailsItsEntry) {
    for (bool together : {false, true}) {
        SCOPED_TRACE(together ? "entered together" : "entered one by one");
        db_context_free(c);
        c = db_context_open(nullptr, 0);
        ASSERT_NE(c, nullptr);
        uint32_t n = 0;
        ASSERT_EQ(lookup("a", &n, 1), 1);
        kolv_name b = name_of("b");
        kolv_nhash hb{csum_name(&b)};
        kolv_nrecno next{2};
        ASSERT_EQ(put(c->db_nhash_nrecno, &hb, sizeof hb, &next, sizeof next), 0);
        kolv_record_names names;
        names.chars = {'b'};
        names.start = {0, 1};
        uint32_t record = 0, first = 0;
        int r = 0;
        auto io = capture([&] {
            r = together ? new_names(c, &names, &record, 1, &first) : new_name(c, &b, nullptr);
        });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(io.err, "nhash_nrecno::put: BDB0067 DB_KEYEXIST: Key/data pair already exists\n");
    }
}

TEST_F(DbutilTest, StoredNamesLongerThanARecordAreCut) {
    std::string longest(259, 'n');
    ASSERT_EQ(append_unindexed(longest + "overflow"), 1u);
    EXPECT_EQ(name_at(1), longest);
}

// A stored name larger than the records read at once makes the lookups read records one by one
// from there on; names on both sides of it are still found.
TEST_F(DbutilTest, AStoredNameLargerThanAReadIsPassedSingly) {
    for (uint32_t i = 1; i <= 300; i++) {
        if (i == 150) {
            std::string huge = "huge" + std::string(70000, 'h');
            ASSERT_EQ(append_unindexed(huge), i);
            kolv_name n = name_of(huge);   // its first 259 characters, as lookups see it
            kolv_nhash h{csum_name(&n)};
            kolv_nrecno nr{i};
            ASSERT_EQ(put(c->db_nhash_nrecno, &h, sizeof h, &nr, sizeof nr, DB_NODUPDATA), 0);
            continue;
        }
        uint32_t n = 0;
        ASSERT_EQ(lookup("f" + std::to_string(i), &n, 1), 1);
        ASSERT_EQ(n, i);
    }
    forget_lookups(c);   // read the tables afresh, and the names in order from the first
    uint32_t n = 0;
    for (uint32_t i = 1; i <= 300; i++) {
        std::string want = i == 150 ? "huge" + std::string(255, 'h') : "f" + std::to_string(i);
        ASSERT_EQ(lookup(want, &n, 0), 1) << i;
        EXPECT_EQ(n, i);
    }
}

TEST_F(DbutilTest, DatabaseErrorsAreReportedWithTheTableTag) {
    // A read-only handle in place of the name table makes every put fail.
    std::string fn = s.path("names");
    make_table_file(fn, DB_RECNO, 0);
    DB *ro = nullptr;
    ASSERT_EQ(db_create(&ro, nullptr, 0), 0);
    ASSERT_EQ(ro->open(ro, nullptr, fn.c_str(), nullptr, DB_RECNO, DB_RDONLY, 0), 0);
    DB *saved = c->db_nrecno_name;
    c->db_nrecno_name = ro;
    kolv_name n = name_of("new");
    int r = 0;
    auto io = capture([&] { r = get_nrecno_by_name(c, &n, nullptr, 1); });
    c->db_nrecno_name = saved;
    ro->close(ro, 0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(io.err, "BDB0111 DB->put: attempt to modify a read-only database\n"
                      "nrecno_name::put: Permission denied\n");
    EXPECT_EQ(count_records(c->db_nhash_nrecno), 0);
}

TEST_F(DbutilTest, VersionTimestamps) {
    c->version = 3;
    put_version(c, 1, 100);
    put_version(c, 3, 300);   // version 2 was forgotten
    EXPECT_EQ(get_version_timestamp(c, 0), 100u);
    EXPECT_EQ(get_version_timestamp(c, 1), 100u);
    EXPECT_EQ(get_version_timestamp(c, 2), 0u);
    EXPECT_EQ(get_version_timestamp(c, 3), 300u);
    for (uint32_t later : {4u, UINT32_MAX}) {
        SCOPED_TRACE(later);
        uint32_t before = static_cast<uint32_t>(time(nullptr));
        uint32_t t = get_version_timestamp(c, later);
        uint32_t after = static_cast<uint32_t>(time(nullptr));
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
}

TEST_F(DbutilTest, VersionTimestampOfANeverUpdatedSnapshot) {
    EXPECT_EQ(c->version, 0u);
    EXPECT_EQ(get_version_timestamp(c, 0), 0u);
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    EXPECT_GE(get_version_timestamp(c, 1), before);
}

namespace {

// Checks the name list of C against the lookups it stands for: every record is listed once in
// byte order of the names, with its number and name as get_name_by_nrecno gives them, found
// exactly when a lookup by its name gives it; of one name the found record comes first; and a
// lookup of a name no record answers, a listed one or one of EXTRA (held by no record), fails
// exactly when the list says so.
void expect_list_agrees(kolv_db_context *c, const std::vector<std::string> &extra) {
    kolv_name_list l;
    ASSERT_EQ(read_name_list(c, &l), 0);
    size_t n = name_list_size(&l);
    ASSERT_EQ(static_cast<int>(n), count_records(c->db_nrecno_name));
    std::vector<bool> listed(n, false);
    kolv_name_cursor cur;
    name_cursor_open(&cur, &l);
    std::string before;
    size_t seen = 0;
    for (; name_cursor_next(&cur); seen++) {
        uint32_t i = cur.record;
        ASSERT_LT(i, n);
        EXPECT_FALSE(listed[i]);
        listed[i] = true;
        uint32_t recno = name_list_recno(&l, i);
        SCOPED_TRACE("record " + std::to_string(recno));
        EXPECT_EQ(name_list_index(&l, recno), i);
        std::string name(cur.name, cur.len);
        EXPECT_EQ(std::strlen(cur.name), cur.len);
        kolv_nrecno nr{recno}, found{0};
        kolv_name stored;
        ASSERT_EQ(get_name_by_nrecno(c, &nr, &stored), 1);
        EXPECT_EQ(name, stored.path);
        int r = 0;
        capture([&] { r = get_nrecno_by_name(c, &stored, &found, 0); });
        EXPECT_EQ(cur.found, r == 1 && found.recno == recno);
        if (r < 0) {   // a failing lookup: no record of the name is found
            EXPECT_TRUE(name_list_lookup_fails(&l, stored.path, std::strlen(stored.path)));
        }
        if (seen > 0) {
            EXPECT_LE(before, name);
            if (before == name) {
                EXPECT_FALSE(cur.found);
            }
        }
        before = name;
    }
    EXPECT_EQ(seen, n);
    for (const std::string &name : extra) {
        SCOPED_TRACE(name);
        kolv_name nm = name_of(name);
        int r = 0;
        capture([&] { r = get_nrecno_by_name(c, &nm, nullptr, 0); });
        ASSERT_LE(r, 0);
        EXPECT_EQ(name_list_lookup_fails(&l, name.data(), name.size()), r < 0);
    }
}

}  // namespace

// The names in one list read whole: in name order, and with what a lookup by each name gives,
// also where the index holds a name twice, passes a record over or has a malformed entry.
TEST_F(DbutilTest, TheNameListAnswersAsTheLookups) {
    auto collide = read_lines(std::string(KOLV_SOURCE_DIR) + "/tests/fixtures/adler32-collision.txt");
    ASSERT_GE(collide.size(), 3u);
    uint32_t n = 0;
    for (const char *name : {"b", "a0", "a/b", "a", "", "a-b/c"})
        ASSERT_EQ(lookup(name, &n, 1), 1) << name;
    // Long names that share more characters than one byte counts, entered out of order.
    const std::string deep(258, 'd');
    for (const std::string &name : {deep + "y", deep, deep + "x", std::string(256, 'd') + "e"})
        ASSERT_EQ(lookup(name, &n, 1), 1);
    // Names that end or differ around their 8th and 16th characters, and bytes above 127,
    // which sort after every ASCII character.
    for (const char *name : {"abcdefghijklmnopq", "abcdefgh", "abcdefghijklmnop", "abcdefgh0",
                             "abcdefghijklmno", "abcdefg", "\xc3\xa9t\xc3\xa9", "zy",
                             "abcdefgh\xff", "abcdefghijklmnop\x80", "abcdefghijklmnoz",
                             "abcdefgBaaaaaaaz", "abcdefgAzzzzzzza", "abcdefghijklmnoBa",
                             "abcdefghijklmnoAz"})
        ASSERT_EQ(lookup(name, &n, 1), 1) << name;
    expect_list_agrees(c, {"missing", "a/", collide[0]});
    // A second record of "a" with its own index entry, which the lookup does not reach first;
    // a record of "zz" the index passes over; an index entry of "b" pointing at no record.
    kolv_name a = name_of("a");
    kolv_nrecno twice{0};
    ASSERT_EQ(new_name(c, &a, &twice), 0);
    append_unindexed("zz");
    // "dup" stored first without an index entry, then again with one: the second is found.
    append_unindexed("dup");
    kolv_name dup = name_of("dup");
    ASSERT_EQ(new_name(c, &dup, nullptr), 0);
    kolv_name b = name_of("b");
    kolv_nhash hb{csum_name(&b)};
    kolv_nrecno dangling{90};
    ASSERT_EQ(put(c->db_nhash_nrecno, &hb, sizeof hb, &dangling, sizeof dangling), 0);
    // Names of one checksum: the first with its entry before a malformed entry of that
    // checksum, the second (stored twice) with its entry after it; the third is never stored.
    ASSERT_EQ(lookup(collide[0], &n, 1), 1);
    ASSERT_LT(n, 250u);
    kolv_name first = name_of(collide[0]);
    kolv_nhash h{csum_name(&first)};
    // One byte, N + 1: it sorts after N's entry (N 0 0 0) and before that of N + 2.
    const char malformed[1] = {static_cast<char>(n + 1)};
    ASSERT_EQ(put(c->db_nhash_nrecno, &h, sizeof h, malformed, 1, DB_NODUPDATA), 0);
    append_unindexed(collide[1]);
    kolv_nrecno late{append_unindexed(collide[1])};
    ASSERT_EQ(late.recno, n + 2);
    ASSERT_EQ(put(c->db_nhash_nrecno, &h, sizeof h, &late, sizeof late, DB_NODUPDATA), 0);
    forget_lookups(c);
    expect_list_agrees(c, {"missing", collide[2], "zz/"});
}

// Record numbers that do not run 1, 2, ... are kept and found by number.
TEST_F(DbutilTest, TheNameListOfRecordsWithGaps) {
    uint32_t n = 0;
    for (const char *name : {"one", "two", "three", "four"})
        ASSERT_EQ(lookup(name, &n, 1), 1);
    db_recno_t gone = 2;
    DBT k{};
    k.data = &gone;
    k.size = sizeof gone;
    ASSERT_EQ(c->db_nrecno_name->del(c->db_nrecno_name, nullptr, &k, 0), 0);
    forget_lookups(c);
    expect_list_agrees(c, {"two"});
    kolv_name_list l;
    ASSERT_EQ(read_name_list(c, &l), 0);
    EXPECT_EQ(name_list_index(&l, 2), SIZE_MAX);
    EXPECT_EQ(name_list_index(&l, 5), SIZE_MAX);
    EXPECT_EQ(name_list_index(&l, 0), SIZE_MAX);
}

// The times read whole answer as get_version_timestamp: version 0 as 1, a forgotten version as
// 0, a later one as the present, a malformed entry as a failure.
TEST_F(DbutilTest, VersionTimesReadWholeAnswerAsTheLookup) {
    c->version = 300;
    for (uint32_t v : {1u, 2u, 3u, 255u, 256u, 257u, 299u})
        put_version(c, v, 1000 + v);
    kolv_version bad{4};
    ASSERT_EQ(put(c->db_version_timestamp, &bad, sizeof bad, "12345", 5), 0);
    kolv_version_times t;
    ASSERT_EQ(read_version_times(c, &t), 0);
    for (uint32_t v : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u, 257u, 258u, 299u, 300u}) {
        SCOPED_TRACE(v);
        uint32_t got = 7;
        uint32_t want = 0;
        auto io = capture([&] { want = get_version_timestamp(c, v); });
        int r = version_time_in(&t, v, &got);
        EXPECT_EQ(r, want == UINT32_MAX ? -1 : 0);
        if (r == 0) {
            EXPECT_EQ(got, want);
        }
    }
    uint32_t before = static_cast<uint32_t>(time(nullptr)), now = 0;
    ASSERT_EQ(version_time_in(&t, 301, &now), 0);
    EXPECT_GE(now, before);
    EXPECT_LE(now, static_cast<uint32_t>(time(nullptr)));
}

// Every record's name read in one walk answers as get_name_by_nrecno: by number across a gap,
// none for 0 or past the end, a stored name cut at its NUL or at the record's width.
TEST_F(DbutilTest, RecordNamesAnswerAsTheLookupByNumber) {
    uint32_t n = 0;
    for (const char *name : {"one", "two", "", "four"})
        ASSERT_EQ(lookup(name, &n, 1), 1);
    append_unindexed(std::string("nul\0after", 9));
    append_unindexed(std::string(300, 'l'));
    db_recno_t gone = 2;
    DBT k{};
    k.data = &gone;
    k.size = sizeof gone;
    ASSERT_EQ(c->db_nrecno_name->del(c->db_nrecno_name, nullptr, &k, 0), 0);
    kolv_record_names names;
    ASSERT_EQ(read_record_names(c, &names, nullptr), 0);
    EXPECT_EQ(record_names_count(&names), 5u);
    for (uint32_t recno = 0; recno <= 8; recno++) {
        SCOPED_TRACE(recno);
        kolv_nrecno nr{recno};
        kolv_name stored;
        int found = get_name_by_nrecno(c, &nr, &stored);
        size_t i = record_names_index(&names, recno);
        ASSERT_EQ(i != SIZE_MAX, found == 1);
        if (found == 1) {
            size_t len;
            const char *chars = record_name(&names, i, &len);
            EXPECT_EQ(std::string(chars, len), stored.path);
        }
    }
}

// Names entered together are numbered on from the last record in the order given, and the
// name index holds what entering them one by one gives: names of one checksum included.
TEST_F(DbutilTest, NamesEnteredTogetherAreEnteredAsOneByOne) {
    auto collide = read_lines(std::string(KOLV_SOURCE_DIR) + "/tests/fixtures/adler32-collision.txt");
    ASSERT_GE(collide.size(), 3u);
    std::vector<std::string> given = {"b", collide[2], "a", collide[0], "", collide[1]};
    for (int i = 0; i < 300; i++)
        given.push_back("d/" + std::to_string(i * 37 % 300));
    kolv_db_context *from = db_context_open(nullptr, 0), *one = db_context_open(nullptr, 0);
    ASSERT_TRUE(from && one);
    uint32_t n = 0;
    for (const char *name : {"x", "y"}) {   // already there in both
        ASSERT_EQ(lookup(name, &n, 1), 1);
        kolv_name nm = name_of(name);
        ASSERT_EQ(new_name(one, &nm, nullptr), 0);
    }
    for (const std::string &name : given) {
        kolv_name nm = name_of(name);
        ASSERT_EQ(new_name(from, &nm, nullptr), 0);
        ASSERT_EQ(new_name(one, &nm, nullptr), 0);
    }
    kolv_record_names names;
    ASSERT_EQ(read_record_names(from, &names, nullptr), 0);
    std::vector<uint32_t> records;
    for (uint32_t i = 0; i < given.size(); i++)
        records.push_back(i);
    uint32_t first = 0;
    ASSERT_EQ(new_names(c, &names, records.data(), records.size(), &first), 0);
    EXPECT_EQ(first, 3u);
    for (DB *kolv_db_context::*db : {&kolv_db_context::db_nrecno_name,
                                     &kolv_db_context::db_nhash_nrecno}) {
        DBC *a = nullptr, *b = nullptr;
        ASSERT_EQ((c->*db)->cursor(c->*db, nullptr, &a, 0), 0);
        ASSERT_EQ((one->*db)->cursor(one->*db, nullptr, &b, 0), 0);
        DBT ka{}, da{}, kb{}, db_{};
        int ra, rb, records_seen = 0;
        while ((ra = a->get(a, &ka, &da, DB_NEXT)) == 0 &&
               (rb = b->get(b, &kb, &db_, DB_NEXT)) == 0) {
            ASSERT_EQ(std::string(static_cast<char *>(ka.data), ka.size),
                      std::string(static_cast<char *>(kb.data), kb.size));
            ASSERT_EQ(std::string(static_cast<char *>(da.data), da.size),
                      std::string(static_cast<char *>(db_.data), db_.size));
            records_seen++;
        }
        EXPECT_EQ(ra, DB_NOTFOUND);
        EXPECT_EQ(b->get(b, &kb, &db_, DB_NEXT), DB_NOTFOUND);
        EXPECT_EQ(records_seen, static_cast<int>(given.size()) + 2);
        a->close(a);
        b->close(b);
    }
    for (uint32_t i = 0; i < given.size(); i++) {
        SCOPED_TRACE(given[i]);
        EXPECT_EQ(lookup(given[i], &n, 0), 1);
        EXPECT_EQ(n, first + i);
    }
    db_context_free(from);
    db_context_free(one);
}
