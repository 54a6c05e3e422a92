// table_check_test.cc — the tables of a snapshot are checked when it is opened: a table file
// with a damaged page is refused before the library works on it, and intact tables of every
// page layout a snapshot can have still open.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "dbstruct.h"
#include "scratch.h"
#include "snapshot_fixture.h"
#include "update.h"

using namespace snapfix;

namespace {

enum { PAGE = 4096 };

// Writes a table of N records with a fixed page size, so that its pages lie at known offsets:
// a B-tree of 4-byte keys, or with RECNO set a Recno table of names.
void make_table(const std::string &path, bool recno, int n) {
    DB *db = nullptr;
    ASSERT_EQ(db_create(&db, nullptr, 0), 0);
    ASSERT_EQ(db->set_pagesize(db, PAGE), 0);
    ASSERT_EQ(db->open(db, nullptr, path.c_str(), nullptr, recno ? DB_RECNO : DB_BTREE,
                       DB_CREATE, 0664), 0);
    for (int i = 1; i <= n; ++i) {
        uint32_t key = static_cast<uint32_t>(i);
        std::string value = "name-" + std::to_string(i);
        DBT k{}, d{};
        k.data = &key;
        k.size = sizeof key;
        d.data = value.data();
        d.size = static_cast<uint32_t>(value.size());
        EXPECT_EQ(db->put(db, nullptr, &k, &d, 0), 0);
    }
    db->close(db, 0);
}

void overwrite(const std::string &path, off_t offset, const std::vector<unsigned char> &bytes) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

}  // namespace

TEST(TableCheck, DamagedPagesAreRefused) {
    // Page 1 is the only leaf of each small table; "@" stands for the table's item file.
    const struct {
        const char *what;
        const char *item;
        bool recno;
        off_t offset;
        std::vector<unsigned char> bytes;
        const char *err;
    } cases[] = {
        {"a heap page in a B-tree", "id_meta", false, PAGE + 25, {15},
         "open(@): page 1 is of a kind this table cannot hold\n"},
        {"a hash page in a B-tree", "md_lastnrecno", false, PAGE + 25, {13},
         "open(@): page 1 is of a kind this table cannot hold\n"},
        {"a queue page in the Recno table", "nrecno_name", true, PAGE + 25, {11},
         "open(@): page 1 is of a kind this table cannot hold\n"},
        {"a B-tree leaf in the Recno table", "nrecno_name", true, PAGE + 25, {5},
         "BDB1066 Page 1: out-of-order key at entry 10\n"
         "open(@): BDB0090 DB_VERIFY_BAD: Database verification failed\n"},
        {"a page size that is no power of two", "nhash_nrecno", false, 20, {0x01, 0x10, 0, 0},
         "open(@): page size 4097 is not valid\n"},
        {"a page size of zero", "id_meta", false, 20, {0, 0, 0, 0},
         "open(@): page size 0 is not valid\n"},
        // The library would divide by the meta page's count of partitions, here zero.
        {"a meta page that claims partitions by callback", "md_nrecno", false, 26, {0x24},
         "open(@): a partitioned table is not a snapshot table\n"},
        {"a meta page that claims partitions by range", "nrecno_name", true, 26, {0x02},
         "open(@): a partitioned table is not a snapshot table\n"},
        {"a page that names another page number", "id_meta", false, PAGE + 8, {0, 1, 0, 0},
         "BDB0536 Page 1: bad page number 256\n"
         "open(@): BDB0090 DB_VERIFY_BAD: Database verification failed\n"},
        {"a leaf claiming more entries than fit", "version_timestamp", false, PAGE + 20,
         {0xff, 0x7f},
         "BDB0541 Page 1: too many entries: 32767\n"
         "open(@): BDB0090 DB_VERIFY_BAD: Database verification failed\n"},
        {"a Recno leaf claiming more entries than fit", "nrecno_name", true, PAGE + 20,
         {0xff, 0x7f},
         "BDB0541 Page 1: too many entries: 32767\n"
         "open(@): BDB0090 DB_VERIFY_BAD: Database verification failed\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ScratchDir s;
        std::string fn = s.path("snap.kolv"), table = s.path("table");
        make_table(table, k.recno, 20);
        overwrite(table, k.offset, k.bytes);
        write_package(fn, {{"timestamp", "1\n", ""}, {"version", "1\n", ""},
                           {"origin", "h\n", ""}, {k.item, "", table}});
        kolv_db_context *c = nullptr;
        auto io = capture([&] { c = db_context_open(fn.c_str(), 0); });
        EXPECT_EQ(c, nullptr);
        db_context_free(c);
        std::string err = k.err, file = s.path("tmp/pkgXXXXXX/3");
        for (size_t at; (at = err.find('@')) != std::string::npos;)
            err.replace(at, 1, file);
        EXPECT_EQ(mask_package_dirs(io.err), err);
        EXPECT_EQ(io.out, "");
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(TableCheck, IntactTablesOfEveryLayoutOpen) {
    // Enough long names for internal pages in every table, and a thousand names sharing one
    // content for off-page duplicates in "md_nrecno".
    ScratchDir s;
    std::string fn = s.path("snap.kolv");
    kolv_db_context *c = db_context_open(nullptr, 1);
    ASSERT_NE(c, nullptr);
    const std::string pad(180, 'p');
    for (int i = 0; i < 3000; ++i) {
        kolv_name name = name_of("dir/" + pad + "/file-" + std::to_string(i));
        kolv_md md = md_of(i < 1000 ? 0 : static_cast<unsigned char>(i % 200));
        md.digest[15] = i < 1000 ? 0 : static_cast<unsigned char>(i / 200);
        kolv_meta meta = {1, 1};
        ASSERT_EQ(write_entry(c, &name, &md, &meta), 0);
    }
    put_version(c, 1, 1700000000);
    c->version = 1;
    ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
    db_context_free(c);

    auto io = capture([&] { c = db_context_open(fn.c_str(), 0); });
    ASSERT_NE(c, nullptr) << io.err;
    EXPECT_EQ(io.err, "");
    EXPECT_EQ(count_records(c->db_id_meta), 3000);
    EXPECT_EQ(count_records(c->db_md_nrecno), 3000);
    EXPECT_EQ(count_records(c->db_nrecno_name), 3000);
    EXPECT_EQ(count_records(c->db_nhash_nrecno), 3000);
    db_context_free(c);
    EXPECT_TRUE(s.no_temporary_left());
}
