// dbutil_known_name_test.cc — the name lookup for a name just fetched by its record number:
// it must answer exactly as the plain lookup does, also when the snapshot holds one name in
// several records, when names share a checksum and when the name index cannot be mapped.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "context.h"
#include "dbutil.h"
#include "scratch.h"
#include "snapshot_fixture.h"

using namespace snapfix;

namespace {

struct KnownNameTest : testing::Test {
    ScratchDir s;
    kolv_db_context *c = nullptr;

    void SetUp() override {
        c = db_context_open(nullptr, 0);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override { db_context_free(c); }

    // Enters NAME as a new record without looking for it first; its number.
    uint32_t enter(const std::string &name) {
        kolv_name n = name_of(name);
        kolv_nrecno nr{0};
        EXPECT_EQ(new_name(c, &n, &nr), 0);
        return nr.recno;
    }
    // The plain lookup's and the known-name lookup's answers for the name of record KNOWN, as
    // "result:number".
    std::pair<std::string, std::string> both(uint32_t known) {
        kolv_nrecno k{known};
        kolv_name n;
        EXPECT_EQ(get_name_by_nrecno(c, &k, &n), 1);
        kolv_nrecno plain{0}, fast{0};
        int rp = get_nrecno_by_name(c, &n, &plain, 0);
        int rf = get_nrecno_by_known_name(c, &n, &k, &fast);
        return {std::to_string(rp) + ":" + std::to_string(plain.recno),
                std::to_string(rf) + ":" + std::to_string(fast.recno)};
    }
};

std::vector<std::string> collision_names() {
    std::vector<std::string> names;
    std::ifstream f(std::string(KOLV_SOURCE_DIR) + "/tests/fixtures/adler32-collision.txt");
    for (std::string line; std::getline(f, line);)
        if (!line.empty())
            names.push_back(line);
    return names;
}

}  // namespace

// Records 1..5: "x", a name stored twice (2 and 4), names of one checksum (3 and 5).
TEST_F(KnownNameTest, AnswersAsThePlainLookup) {
    auto names = collision_names();
    ASSERT_GE(names.size(), 2u);
    ASSERT_EQ(enter("x"), 1u);
    ASSERT_EQ(enter("twice"), 2u);
    ASSERT_EQ(enter(names[0]), 3u);
    ASSERT_EQ(enter("twice"), 4u);
    ASSERT_EQ(enter(names[1]), 5u);
    const struct { uint32_t known; const char *want; } cases[] = {
        {1, "1:1"}, {2, "1:2"}, {3, "1:3"},
        {4, "1:2"},   // the second record of a name: the lookup gives the first, not this one
        {5, "1:5"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.known);
        auto r = both(k.known);
        EXPECT_EQ(r.first, k.want);
        EXPECT_EQ(r.second, k.want);
    }
}

// A name whose index entry is missing is not found by name, even by its own record number.
TEST_F(KnownNameTest, ARecordWithoutIndexEntryIsNotFound) {
    ASSERT_EQ(enter("indexed"), 1u);
    kolv_name n = name_of("unindexed");
    db_recno_t recno = 0;
    DBT k{}, d{};
    k.data = &recno;
    k.ulen = sizeof recno;
    k.flags = DB_DBT_USERMEM;
    d.data = n.path;
    d.size = static_cast<uint32_t>(std::strlen(n.path));
    ASSERT_EQ(c->db_nrecno_name->put(c->db_nrecno_name, nullptr, &k, &d, DB_APPEND), 0);
    ASSERT_EQ(recno, 2u);
    auto r = both(2);
    EXPECT_EQ(r.first, "0:0");
    EXPECT_EQ(r.second, "0:0");
}

// An index entry of the wrong size keeps the map from being built; the lookup then walks the
// index as the plain lookup does and stops at the malformed entry alike.
TEST_F(KnownNameTest, WithoutTheMapItWalksTheIndex) {
    ASSERT_EQ(enter("a"), 1u);
    ASSERT_EQ(enter("b"), 2u);
    ASSERT_EQ(enter("a"), 3u);
    kolv_name b = name_of("b");
    kolv_nhash h{csum_name(&b)};
    ASSERT_EQ(put(c->db_nhash_nrecno, &h, sizeof h, "\x01", 1, DB_NODUPDATA), 0);   // sorts first
    auto r = both(3);
    EXPECT_EQ(r.first, "1:1");
    EXPECT_EQ(r.second, "1:1");
    kolv_nrecno known{2}, found{0};
    int plain = 0, fast = 0;
    auto io = capture([&] { plain = get_nrecno_by_name(c, &b, &found, 0); });
    EXPECT_EQ(plain, -1);
    EXPECT_EQ(io.err, "Database inconsistency\n");
    io = capture([&] { fast = get_nrecno_by_known_name(c, &b, &known, &found); });
    EXPECT_EQ(fast, -1);
    EXPECT_EQ(io.err, "Database inconsistency\n");
}
