// table_test.cc — table files opened with their checks (tables of the wrong kind, damaged pages,
// how the library's messages are shown), single puts and gets, and the two reads of a table in
// key order.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "scratch.h"
#include "snapshot_fixture.h"
#include "table.h"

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
        DBT k = table_dbt(&key, sizeof key), d = table_dbt(value.data(), value.size());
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

std::string with_path(std::string text, const std::string &path) {
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, path);
    return text;
}

// A new table in the scratch directory, opened as a snapshot table is.
DB *new_table(const ScratchDir &s, const char *name, int dupsort, int recno) {
    DB *db = open_db(s.path(name).c_str(), name, dupsort, recno);
    EXPECT_NE(db, nullptr);
    return db;
}

std::string text(const void *p, uint32_t n) {
    return std::string(static_cast<const char *>(p), n);
}

std::string key_of(int i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%06d", i);
    return k;
}

}  // namespace

// Every existing file is refused, and left as it was, when the library accepted it although it
// is of another kind than the table asked for: the library would silently take duplicates from
// the file, and fixed-length records would pad names.
TEST(TableOpen, RefusesFilesOfTheWrongKind) {
    // "@" stands for the file's path.
    const struct {
        const char *what;
        int dupsort, recno;    // the table asked for
        DBTYPE type;           // DB_UNKNOWN: the file holds CONTENT instead of a database
        uint32_t flags;
        uint32_t re_len;
        const char *content;
        const char *err;
    } cases[] = {
        {"text where a B-tree belongs", 0, 0, DB_UNKNOWN, 0, 0, "not a table at all\n",
         "BDB0004 fop_read_meta: @: unexpected file type or format\n"
         "open(@): Invalid argument\n"},
        {"empty file", 1, 0, DB_UNKNOWN, 0, 0, "",
         "open(@): empty file is not a database\n"},
        {"Recno where a B-tree belongs", 0, 0, DB_RECNO, 0, 0, nullptr,
         "BDB0506 call implies an access method which is inconsistent with previous calls\n"
         "open(@): Invalid argument\n"},
        {"Hash where a B-tree belongs", 0, 0, DB_HASH, 0, 0, nullptr,
         "BDB0641 __db_meta_setup: @: unexpected file type or format\n"
         "open(@): Invalid argument\n"},
        {"sorted duplicates where none belong", 0, 0, DB_BTREE, DB_DUPSORT, 0, nullptr,
         "open(@): not a B-tree table without duplicates\n"},
        {"unsorted duplicates where none belong", 0, 0, DB_BTREE, DB_DUP, 0, nullptr,
         "open(@): not a B-tree table without duplicates\n"},
        {"no duplicates where sorted ones belong", 1, 0, DB_BTREE, 0, 0, nullptr,
         "BDB1010 @: DB_DUP specified to open method but not set in database\n"
         "open(@): Invalid argument\n"},
        {"unsorted duplicates where sorted ones belong", 1, 0, DB_BTREE, DB_DUP, 0, nullptr,
         "BDB1015 @: duplicate sort specified but not supported in database\n"
         "open(@): Invalid argument\n"},
        {"B-tree where the Recno belongs", 0, 1, DB_BTREE, 0, 0, nullptr,
         "BDB0506 call implies an access method which is inconsistent with previous calls\n"
         "open(@): Invalid argument\n"},
        {"fixed-length Recno", 0, 1, DB_RECNO, 0, 16, nullptr,
         "open(@): not a Recno table of variable-length records\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ScratchDir s;
        std::string table = s.path("table");
        if (k.type == DB_UNKNOWN)
            s.write("table", k.content);
        else
            make_table_file(table, k.type, k.flags, k.re_len);
        std::string before = s.read("table");
        DB *db = nullptr;
        auto io = capture([&] { db = open_db(table.c_str(), table.c_str(), k.dupsort, k.recno); });
        EXPECT_EQ(db, nullptr);
        EXPECT_EQ(io.err, with_path(k.err, table));
        EXPECT_EQ(io.out, "");
        EXPECT_EQ(s.read("table"), before);
        EXPECT_EQ(s.entries(""), (std::vector<std::string>{"table", "tmp"}));
    }
}

// A table file with a damaged page is refused before the library works on it, or by the
// verifier, whose first finding alone is shown.
TEST(TableOpen, DamagedPagesAreRefused) {
    // Page 1 is the only leaf of each small table; "@" stands for the file's path.
    const struct {
        const char *what;
        int dupsort, recno;
        off_t offset;
        std::vector<unsigned char> bytes;
        const char *err;
    } cases[] = {
        {"a heap page in a B-tree", 0, 0, PAGE + 25, {15},
         "open(@): page 1 is of a kind this table cannot hold\n"},
        {"a hash page in a B-tree", 0, 0, PAGE + 25, {13},
         "open(@): page 1 is of a kind this table cannot hold\n"},
        {"a queue page in a Recno table", 0, 1, PAGE + 25, {11},
         "open(@): page 1 is of a kind this table cannot hold\n"},
        {"a B-tree leaf in a Recno table", 0, 1, PAGE + 25, {5},
         "BDB1066 Page 1: out-of-order key at entry 10\n"
         "open(@): BDB0090 DB_VERIFY_BAD: Database verification failed\n"},
        {"a page size that is no power of two", 1, 0, 20, {0x01, 0x10, 0, 0},
         "open(@): page size 4097 is not valid\n"},
        {"a page size of zero", 0, 0, 20, {0, 0, 0, 0},
         "open(@): page size 0 is not valid\n"},
        // The library would divide by the meta page's count of partitions, here zero.
        {"a meta page that claims partitions by callback", 1, 0, 26, {0x24},
         "open(@): a partitioned table is not a snapshot table\n"},
        {"a meta page that claims partitions by range", 0, 1, 26, {0x02},
         "open(@): a partitioned table is not a snapshot table\n"},
        {"a page that names another page number", 0, 0, PAGE + 8, {0, 1, 0, 0},
         "BDB0536 Page 1: bad page number 256\n"
         "open(@): BDB0090 DB_VERIFY_BAD: Database verification failed\n"},
        {"a leaf claiming more entries than fit", 0, 0, PAGE + 20, {0xff, 0x7f},
         "BDB0541 Page 1: too many entries: 32767\n"
         "open(@): BDB0090 DB_VERIFY_BAD: Database verification failed\n"},
        {"a Recno leaf claiming more entries than fit", 0, 1, PAGE + 20, {0xff, 0x7f},
         "BDB0541 Page 1: too many entries: 32767\n"
         "open(@): BDB0090 DB_VERIFY_BAD: Database verification failed\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ScratchDir s;
        std::string table = s.path("table");
        make_table(table, k.recno, 20);
        overwrite(table, k.offset, k.bytes);
        DB *db = nullptr;
        auto io = capture([&] { db = open_db(table.c_str(), table.c_str(), k.dupsort, k.recno); });
        EXPECT_EQ(db, nullptr);
        EXPECT_EQ(io.err, with_path(k.err, table));
        EXPECT_EQ(io.out, "");
        EXPECT_EQ(s.entries(""), (std::vector<std::string>{"table", "tmp"}));
    }
}

// A missing file becomes a new table of the kind asked for, which opens again, checks and all,
// without a word once it holds records.
TEST(TableOpen, NewTablesOfEachKindOpenAgain) {
    const struct {
        const char *what;
        int dupsort, recno;
        DBTYPE type;
        uint32_t flags;
    } kinds[] = {
        {"B-tree", 0, 0, DB_BTREE, 0},
        {"B-tree with sorted duplicates", 1, 0, DB_BTREE, DB_DUP | DB_DUPSORT},
        {"Recno", 0, 1, DB_RECNO, 0},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        ScratchDir s;
        std::string table = s.path("table");
        DB *db = nullptr;
        auto io = capture([&] { db = open_db(table.c_str(), "table", k.dupsort, k.recno); });
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(io.err, "");
        DBTYPE type;
        uint32_t flags = 0;
        ASSERT_EQ(db->get_type(db, &type), 0);
        ASSERT_EQ(db->get_flags(db, &flags), 0);
        EXPECT_EQ(type, k.type);
        EXPECT_EQ(flags & (DB_DUP | DB_DUPSORT), k.flags);
        for (db_recno_t i = 1; i <= 500; ++i) {
            std::string v = "value-" + std::to_string(i);
            EXPECT_EQ(dbput(db, &i, sizeof i, v.data(), v.size(), 0), 1);
        }
        db->close(db, 0);
        io = capture([&] { db = open_db(table.c_str(), "table", k.dupsort, k.recno); });
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(io.err, "");
        EXPECT_EQ(count_records(db), 500);
        db->close(db, 0);
        EXPECT_EQ(s.entries(""), (std::vector<std::string>{"table", "tmp"}));
    }
}

// The library's messages, and those made about a table, are shown as the rewrite set by the
// module that named the files makes them; without it as they are.
TEST(TableOpen, MessagesAreShownThroughTheRewrite) {
    ScratchDir s;
    std::string table = s.path("table");
    s.write("table", "not a table at all\n");
    const std::string plain = "BDB0004 fop_read_meta: " + table +
                              ": unexpected file type or format\nopen(shown): Invalid argument\n";
    auto io = capture([&] { EXPECT_EQ(open_db(table.c_str(), "shown", 0, 0), nullptr); });
    EXPECT_EQ(io.err, plain);

    table_set_message_rewrite([](const char *msg, char *buf, size_t size) -> const char * {
        std::snprintf(buf, size, "<%s>", msg);
        return buf;
    });
    io = capture([&] { EXPECT_EQ(open_db(table.c_str(), "shown", 0, 0), nullptr); });
    table_set_message_rewrite(nullptr);
    EXPECT_EQ(io.err, "<BDB0004 fop_read_meta: " + table +
                          ": unexpected file type or format>\n<open(shown): Invalid argument>\n");
    io = capture([&] { EXPECT_EQ(open_db(table.c_str(), "shown", 0, 0), nullptr); });
    EXPECT_EQ(io.err, plain);
}

// While a thread captures, the library's messages about tables it uses, and the program's own
// lines about them, are kept, worded and rewritten as they would be shown, and nothing reaches
// standard error; other threads, and the thread once it stops capturing, show theirs as before.
TEST(TableMessages, CaptureKeepsTheCallingThreadsMessages) {
    ScratchDir s;
    DB *plain = new_table(s, "plain", 0, 0), *other = new_table(s, "other", 0, 0);
    ASSERT_TRUE(plain && other);
    const uint32_t one = 1;
    const char key[] = "key";
    std::string kept;
    auto io = capture([&] {
        table_capture_messages(&kept);
        EXPECT_EQ(dbput(plain, key, sizeof key, &one, sizeof one, DB_APPEND), -1);
        std::thread t(
            [&] { EXPECT_EQ(dbput(other, key, sizeof key, &one, sizeof one, DB_APPEND), -1); });
        t.join();
        table_set_message_rewrite([](const char *msg, char *buf, size_t size) -> const char * {
            std::snprintf(buf, size, "<%s>", msg);
            return buf;
        });
        plain->errx(plain, "second %d", 2);
        table_set_message_rewrite(nullptr);
        table_show_line("own line\n");
        table_capture_messages(nullptr);
        plain->errx(plain, "shown");
        table_show_line("own line after\n");
    });
    EXPECT_NE(kept.find("db::put(): Invalid argument\n"), std::string::npos) << kept;
    EXPECT_TRUE(kept.ends_with("<second 2>\nown line\n")) << kept;
    EXPECT_EQ(kept.find("shown"), std::string::npos);
    // The other thread's message and the one after the capture, in that order.
    size_t put = io.err.find("db::put(): Invalid argument\n");
    EXPECT_NE(put, std::string::npos) << io.err;
    EXPECT_TRUE(io.err.ends_with("shown\nown line after\n")) << io.err;
    EXPECT_EQ(io.err.find("second"), std::string::npos);
    EXPECT_EQ(io.err.find("own line\n"), std::string::npos);
    plain->close(plain, 0);
    other->close(other, 0);
}

// A flush without the sync to disk still puts every record in the file, where another handle
// reads it, before and after the calling thread syncs again.
TEST(TableSync, SkippingTheDiskSyncStillWritesTheFile) {
    ScratchDir s;
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip);
        std::string name = skip ? "skipped" : "synced";
        DB *db = new_table(s, name.c_str(), 0, 0);
        ASSERT_TRUE(db);
        for (int i = 0; i < 300; i++) {
            std::string k = key_of(i);
            ASSERT_EQ(dbput(db, k.data(), k.size(), &i, sizeof i, 0), 1);
        }
        table_skip_disk_sync(skip);
        EXPECT_EQ(db->sync(db, 0), 0);
        table_skip_disk_sync(false);
        DB *again = nullptr;
        ASSERT_EQ(db_create(&again, nullptr, 0), 0);
        ASSERT_EQ(again->open(again, nullptr, s.path(name).c_str(), nullptr, DB_BTREE, DB_RDONLY,
                              0),
                  0);
        EXPECT_EQ(count_records(again), 300);
        again->close(again, 0);
        db->close(db, 0);
    }
}

TEST(TableRecords, DbputTellsStoredFromAlreadyThereFromFailure) {
    ScratchDir s;
    DB *dups = new_table(s, "dups", 1, 0), *plain = new_table(s, "plain", 0, 0);
    ASSERT_TRUE(dups && plain);
    const uint32_t one = 1, two = 2;
    const char key[] = "key";
    const struct {
        DB *db;
        const void *v;
        uint32_t f;
        int want;
    } cases[] = {
        {dups, &one, DB_NODUPDATA, 1},
        {dups, &one, DB_NODUPDATA, 0},
        {dups, &two, DB_NODUPDATA, 1},
        {plain, &one, 0, 1},
        {plain, &one, 0, 1},
        {plain, &two, DB_NOOVERWRITE, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(i);
        const auto &k = cases[i];
        EXPECT_EQ(dbput(k.db, key, sizeof key, k.v, sizeof one, k.f), k.want);
    }
    EXPECT_EQ(count_records(dups), 2);
    EXPECT_EQ(count_records(plain), 1);

    // A B-tree cannot append: the library refuses, and dbput reports it under its tag.
    int r = 0;
    auto io = capture([&] { r = dbput(plain, key, sizeof key, &one, sizeof one, DB_APPEND); });
    EXPECT_EQ(r, -1);
    EXPECT_NE(io.err.find("db::put(): Invalid argument\n"), std::string::npos) << io.err;
    dups->close(dups, 0);
    plain->close(plain, 0);
}

TEST(TableRecords, GetFixedTakesOnlyValuesOfTheirSize) {
    ScratchDir s;
    DB *db = new_table(s, "plain", 0, 0), *names = new_table(s, "names", 0, 1);
    ASSERT_TRUE(db && names);
    const uint64_t eight = 0x0102030405060708ull;
    ASSERT_EQ(dbput(db, "a", 1, &eight, sizeof eight, 0), 1);
    const struct {
        const char *what;
        DB *db;
        std::string key;
        uint32_t dlen;
        bool out;
        int want;
        const char *err;
    } cases[] = {
        {"present", db, "a", 8, true, 1, ""},
        {"present, value not wanted", db, "a", 8, false, 1, ""},
        {"absent", db, "b", 8, true, 0, ""},
        {"present with another size", db, "a", 4, true, -1, "Database inconsistency\n"},
        {"a key the table refuses", names, "ab", 8, true, -1, "t::get: Invalid argument\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        uint64_t out = 0;
        int r = 0;
        auto io = capture([&] {
            r = get_fixed(k.db, "t::get", k.key.data(), static_cast<uint32_t>(k.key.size()),
                          k.out ? &out : nullptr, k.dlen);
        });
        EXPECT_EQ(r, k.want);
        EXPECT_EQ(out, k.want == 1 && k.out ? eight : 0);
        // The library may say why before the tagged line.
        ASSERT_GE(io.err.size(), std::strlen(k.err)) << io.err;
        EXPECT_EQ(io.err.substr(io.err.size() - std::strlen(k.err)), k.err);
    }
    db->close(db, 0);
    names->close(names, 0);
}

// The walk gives every record once, in key order, over many buffers and past a record larger
// than a buffer; in a Recno table the keys are the numbers of the records not deleted.
TEST(BulkWalk, GivesEveryRecordInKeyOrder) {
    ScratchDir s;
    DB *db = new_table(s, "plain", 0, 0), *names = new_table(s, "names", 0, 1),
       *empty = new_table(s, "empty", 0, 0);
    ASSERT_TRUE(db && names && empty);
    std::map<std::string, std::string> want;
    for (int i = 0; i < 6000; ++i)
        want[key_of(i)] = "value of " + std::to_string(i);
    want[key_of(3000)] = std::string(200 * 1024, 'x');
    for (const auto &[k, v] : want)
        ASSERT_EQ(dbput(db, k.data(), k.size(), v.data(), v.size(), 0), 1);
    std::map<db_recno_t, std::string> want_names;
    for (db_recno_t i = 1; i <= 3000; ++i) {
        want_names[i] = "dir/name-" + std::to_string(i);
        ASSERT_EQ(dbput(names, &i, sizeof i, want_names[i].data(), want_names[i].size(), 0), 1);
    }
    for (db_recno_t gone : {1u, 1500u, 3000u}) {
        DBT k = table_dbt(&gone, sizeof gone);
        ASSERT_EQ(names->del(names, nullptr, &k, 0), 0);
        want_names.erase(gone);
    }

    kolv_bulk_walk w{};
    DBT k{}, d{};
    ASSERT_EQ(bulk_walk_open(&w, db, 0, "t::cursor"), 0);
    std::vector<std::pair<std::string, std::string>> got;
    int r;
    while ((r = bulk_walk_next(&w, "t::get", &k, &d)) == 1)
        got.emplace_back(text(k.data, k.size), text(d.data, d.size));
    bulk_walk_close(&w);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>(want.begin(), want.end())));

    ASSERT_EQ(bulk_walk_open(&w, names, 1, "t::cursor"), 0);
    std::vector<std::pair<db_recno_t, std::string>> got_names;
    while ((r = bulk_walk_next(&w, "t::get", &k, &d)) == 1) {
        ASSERT_EQ(k.size, sizeof(db_recno_t));
        db_recno_t recno;
        std::memcpy(&recno, k.data, sizeof recno);
        got_names.emplace_back(recno, text(d.data, d.size));
    }
    bulk_walk_close(&w);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got_names, (std::vector<std::pair<db_recno_t, std::string>>(want_names.begin(),
                                                                           want_names.end())));

    ASSERT_EQ(bulk_walk_open(&w, empty, 0, "t::cursor"), 0);
    EXPECT_EQ(bulk_walk_next(&w, "t::get", &k, &d), 0);
    bulk_walk_close(&w);
    db->close(db, 0);
    names->close(names, 0);
    empty->close(empty, 0);
}

// Lookups in key order answer as single gets do, however far apart they are: dense runs that
// pass every chunk boundary, sparse ones that are searched alone, sparse runs around a dense one
// (the reader goes back to chunks and then alone again), keys before the first entry and after
// the last, absent keys between present ones, a key that is a prefix of another, pairs of a
// table with duplicates (several of a key asked in turn), and an entry larger than a chunk,
// after which entries come one at a time.
TEST(TableReader, AnswersLookupsInKeyOrderAsSingleGetsDo) {
    ScratchDir s;
    DB *plain = new_table(s, "plain", 0, 0), *big = new_table(s, "big", 0, 0),
       *dups = new_table(s, "dups", 1, 0);
    ASSERT_TRUE(plain && big && dups);
    std::map<std::string, std::string> in_plain, in_big;
    for (int i = 0; i < 200000; i += 2)
        in_plain[key_of(i)] = "v" + std::to_string(i);
    for (int i = 0; i < 8000; i += 2)
        in_big[key_of(i)] = "v" + std::to_string(i);
    in_big[key_of(5000)] = std::string(100 * 1024, 'y');
    for (auto [db, stored] : {std::pair{plain, &in_plain}, std::pair{big, &in_big}})
        for (const auto &[k, v] : *stored)
            ASSERT_EQ(dbput(db, k.data(), k.size(), v.data(), v.size(), 0), 1);
    const uint32_t dup_values[] = {1, 3};
    for (int i = 0; i < 3000; ++i)
        for (uint32_t v : dup_values)
            ASSERT_EQ(dbput(dups, key_of(i).data(), 7, &v, sizeof v, 0), 1);

    struct run { int from, to, stride; };   // keys key_of(FROM), key_of(FROM + STRIDE), ... < TO
    const struct {
        const char *what;
        DB *db;
        std::vector<run> runs;
        std::string last;   // asked after the runs
    } cases[] = {
        {"dense", plain, {{-3, 200003, 1}}, "l"},
        {"sparse", plain, {{-1, 200001, 81}}, key_of(199998) + "x"},
        {"sparse, dense, sparse", plain, {{0, 90000, 81}, {90000, 92000, 1}, {92000, 200000, 81}},
         "l"},
        {"every third", plain, {{0, 200000, 3}}, key_of(199998)},
        {"every 41st", plain, {{0, 200000, 41}}, key_of(199999)},
        {"an entry larger than a chunk", big, {{-2, 8002, 3}}, key_of(7998) + "x"},
        {"dense pairs", dups, {{-1, 3001, 1}}, "l"},
        {"sparse pairs", dups, {{0, 3000, 97}}, key_of(2999)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int with_dups = c.db == dups;
        const std::map<std::string, std::string> &stored = c.db == plain ? in_plain : in_big;
        std::vector<std::string> asked;
        for (const run &r : c.runs)
            for (int i = r.from; i < r.to; i += r.stride)
                asked.push_back(key_of(i));
        asked.push_back(c.last);
        kolv_table_reader r{};
        ASSERT_EQ(table_reader_open(&r, c.db, with_dups), 0);
        for (const std::string &k : asked) {
            SCOPED_TRACE(k);
            uint32_t klen = static_cast<uint32_t>(k.size());
            if (with_dups) {
                bool key_held = klen == 7 && k >= key_of(0) && k <= key_of(2999);
                for (uint32_t v : {0u, 1u, 2u, 3u, 4u})
                    EXPECT_EQ(table_reader_find(&r, k.data(), klen, &v, sizeof v, "t::get"),
                              key_held && (v == 1 || v == 3) ? 1 : 0)
                        << "value " << v;
                continue;
            }
            auto hit = stored.find(k);
            int f = table_reader_find(&r, k.data(), klen, nullptr, 0, "t::get");
            EXPECT_EQ(f, hit != stored.end() ? 1 : 0);
            if (f == 1 && hit != stored.end()) {
                EXPECT_EQ(text(r.value, r.vlen), hit->second);
            }
        }
        table_reader_close(&r);
    }
    plain->close(plain, 0);
    big->close(big, 0);
    dups->close(dups, 0);
}

// Reads the whole table DB (opened anew from NAME in S, so that its checks run) as key/value
// pairs in key order.
std::vector<std::pair<std::string, std::string>> reopened_entries(const ScratchDir &s,
                                                                  const std::string &name,
                                                                  int dupsort) {
    std::vector<std::pair<std::string, std::string>> out;
    DB *db = open_db(s.path(name).c_str(), name.c_str(), dupsort, 0);
    EXPECT_NE(db, nullptr);
    if (!db)
        return out;
    kolv_bulk_walk walk{};
    DBT k, v;
    EXPECT_EQ(bulk_walk_open(&walk, db, 0, "t::walk"), 0);
    while (bulk_walk_next(&walk, "t::walk", &k, &v) == 1)
        out.push_back({text(k.data, k.size), text(v.data, v.size)});
    bulk_walk_close(&walk);
    db->close(db, 0);
    return out;
}

// In a table with sorted duplicates the writer adds pairs where single puts would, also when a
// key's duplicates grow past a page and move to a tree of their own; a pair the table already
// holds fails that put alone, said as a single put with DB_NODUPDATA says it, and the writer,
// closed then, leaves the table sound with every pair put before.
TEST(TableWriter, DuplicatesLeaveWhatSinglePutsLeave) {
    const struct {
        const char *what;
        int keys, dups_per_key;
        int repeat;   // index of a put that repeats the pair before it, or -1
    } cases[] = {
        {"a few duplicates a key", 3000, 3, -1},
        {"duplicates that leave the page", 4, 2000, -1},
        {"a pair put twice", 50, 40, 777},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        std::vector<std::pair<std::string, std::string>> puts;
        for (int k = 0; k < c.keys; k++)
            for (int d = 0; d < c.dups_per_key; d++) {
                char v[16];
                std::snprintf(v, sizeof v, "v%05d", d);
                puts.push_back({key_of(k), v});
                if (static_cast<int>(puts.size()) == c.repeat)
                    puts.push_back(puts.back());
            }
        std::vector<std::pair<std::string, std::string>> entries[2];
        for (int with_writer = 0; with_writer < 2; ++with_writer) {
            std::string name = with_writer ? "writer" : "single";
            DB *db = new_table(s, name.c_str(), 1, 0);
            ASSERT_NE(db, nullptr);
            kolv_table_writer w{};
            if (with_writer) {
                ASSERT_EQ(table_writer_open(&w, db), 0);
            }
            int failed_at = -1;
            testing::internal::CaptureStderr();
            for (size_t i = 0; i < puts.size() && failed_at < 0; i++) {
                const auto &[k, v] = puts[i];
                int r = with_writer ? table_writer_put(&w, k.data(), 7, v.data(), 6)
                                    : dbput(db, k.data(), 7, v.data(), 6, DB_NODUPDATA);
                if (r < 0 || (!with_writer && r == 0))
                    failed_at = static_cast<int>(i);
            }
            std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(failed_at, c.repeat);
            EXPECT_EQ(said, with_writer && c.repeat >= 0
                                ? "db::put(): BDB0067 DB_KEYEXIST: Key/data pair already exists\n"
                                : "");
            table_writer_close(&w);
            db->close(db, 0);
            entries[with_writer] = reopened_entries(s, name, 1);
        }
        EXPECT_EQ(entries[0].size(),
                  static_cast<size_t>(c.repeat < 0 ? c.keys * c.dups_per_key : c.repeat));
        EXPECT_TRUE(entries[0] == entries[1]) << "the tables differ";
    }
}

// The writer leaves a table holding what the same puts made one by one leave: entries
// rewritten in place, new ones put between them and after the last, values that grow or move to
// overflow pages, and keys that come out of order (each then found by a search). The table it
// wrote passes the checks of a reopen.
TEST(TableWriter, LeavesWhatSinglePutsLeave) {
    const struct {
        const char *what;
        std::vector<std::pair<int, std::string>> puts;   // in the order made
    } cases[] = {
        {"every entry rewritten", {}},
        {"some rewritten, new ones between and after",
         {{3, "a"}, {4, "new"}, {10, "b"}, {11, "new"}, {7998, "c"}, {9000, "after"}}},
        {"values that grow and move off the page",
         {{100, std::string(3000, 'g')}, {102, std::string(200 * 1024, 'o')}, {104, "x"}}},
        {"keys out of order", {{5000, "e"}, {20, "b"}, {21, "new"}, {6000, "f"}, {0, "a"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        std::vector<std::pair<int, std::string>> puts = c.puts;
        if (puts.empty())
            for (int i = 0; i < 8000; i += 2)
                puts.push_back({i, "w" + std::to_string(i)});
        std::vector<std::pair<std::string, std::string>> entries[2];
        for (int with_writer = 0; with_writer < 2; ++with_writer) {
            std::string name = with_writer ? "writer" : "single";
            DB *db = new_table(s, name.c_str(), 0, 0);
            ASSERT_NE(db, nullptr);
            for (int i = 0; i < 8000; i += 2) {
                std::string v = "v" + std::to_string(i);
                ASSERT_EQ(dbput(db, key_of(i).data(), 7, v.data(), v.size(), 0), 1);
            }
            kolv_table_writer w{};
            if (with_writer) {
                ASSERT_EQ(table_writer_open(&w, db), 0);
            }
            for (const auto &[i, v] : puts) {
                int r = with_writer ? table_writer_put(&w, key_of(i).data(), 7, v.data(),
                                                       static_cast<uint32_t>(v.size()))
                                    : dbput(db, key_of(i).data(), 7, v.data(), v.size(), 0);
                ASSERT_GE(r, 0);
            }
            table_writer_close(&w);
            db->close(db, 0);
            db = open_db(s.path(name).c_str(), name.c_str(), 0, 0);
            ASSERT_NE(db, nullptr);
            kolv_bulk_walk walk{};
            DBT k, v;
            ASSERT_EQ(bulk_walk_open(&walk, db, 0, "t::walk"), 0);
            while (bulk_walk_next(&walk, "t::walk", &k, &v) == 1)
                entries[with_writer].push_back({text(k.data, k.size), text(v.data, v.size)});
            bulk_walk_close(&walk);
            db->close(db, 0);
        }
        EXPECT_GE(entries[0].size(), 4000u);
        EXPECT_TRUE(entries[0] == entries[1]) << "the tables differ";
    }
}

namespace {

// A source over ENTRIES (in key order) that records which of them were written.
struct listed_values {
    const std::vector<std::pair<std::string, std::string>> *entries;
    size_t next = 0;
    std::vector<bool> written;
};

bool listed_next(void *arg, const void **key, uint32_t *klen, const void **value,
                 uint32_t *vlen) {
    auto *l = static_cast<listed_values *>(arg);
    if (l->next == l->entries->size())
        return false;
    const auto &[k, v] = (*l->entries)[l->next++];
    *key = k.data();
    *klen = static_cast<uint32_t>(k.size());
    *value = v.data();
    *vlen = static_cast<uint32_t>(v.size());
    return true;
}

void listed_written(void *arg) {
    auto *l = static_cast<listed_values *>(arg);
    l->written[l->next - 1] = true;
}

}  // namespace

// Values rewritten on their pages: exactly the entries the table holds with a value of the
// same length are written (not those it lacks, those held with another length or on an
// overflow page, nor any in a table with duplicates), and once the caller has put the others
// the table, reopened with its checks, holds what single puts of every entry leave.
TEST(TableRewrite, WritesHeldEntriesOfTheirLengthAndTheyReachTheFile) {
    std::vector<std::pair<std::string, std::string>> all_held, mixed, one, lengths;
    for (int i = 0; i < 8000; i += 2)
        all_held.push_back({key_of(i), "w" + std::to_string(1000000 + i)});
    for (int i = 0; i < 8100; i += 3)   // held (even), lacking (odd), beyond the last
        mixed.push_back({key_of(i), "m" + std::to_string(1000000 + i)});
    mixed.insert(mixed.begin(), {"a", "before!!"});
    mixed.insert(mixed.begin() + 2, {key_of(0) + "x", "prefixed"});   // its prefix is held
    one.push_back({key_of(4000), "single!!"});
    lengths = {{key_of(10), "short"}, {key_of(12), "longer than held"},
               {key_of(14), "8 bytes!"}, {key_of(102), "over8byt"}};
    const struct {
        const char *what;
        const std::vector<std::pair<std::string, std::string>> *entries;
        int dupsort;
        bool empty;   // the table holds nothing
    } cases[] = {
        {"every entry held", &all_held, 0, false},
        {"held, lacking, before the first, after the last, a prefix", &mixed, 0, false},
        {"one entry", &one, 0, false},
        {"values of other lengths, a value on overflow pages", &lengths, 0, false},
        {"a table with duplicates", &mixed, 1, false},
        {"an empty table", &mixed, 0, true},
        {"one entry, an empty table", &one, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        std::map<std::string, std::string> held;
        for (int i = 0; i < 8000 && !c.empty; i += 2) {
            char v[16];
            std::snprintf(v, sizeof v, "v%07d", i);   // eight bytes, as the values written
            held[key_of(i)] = v;
        }
        if (!c.empty)
            held[key_of(102)] = std::string(200 * 1024, 'o');
        for (const char *name : {"rewritten", "single"}) {
            DB *db = new_table(s, name, c.dupsort, 0);
            ASSERT_NE(db, nullptr);
            for (const auto &[k, v] : held)
                ASSERT_EQ(dbput(db, k.data(), k.size(), v.data(), v.size(), 0), 1);
            db->close(db, 0);
        }

        DB *db = open_db(s.path("rewritten").c_str(), "rewritten", c.dupsort, 0);
        ASSERT_NE(db, nullptr);
        listed_values l{c.entries, 0, std::vector<bool>(c.entries->size())};
        kolv_value_source source{&l, listed_next, listed_written};
        EXPECT_EQ(table_rewrite_values(db, &source), 0);
        for (size_t i = 0; i < c.entries->size(); i++) {
            const auto &[k, v] = (*c.entries)[i];
            SCOPED_TRACE(k);
            auto h = held.find(k);
            EXPECT_EQ(l.written[i], !c.dupsort && h != held.end() && h->second.size() == v.size());
            if (!l.written[i]) {
                ASSERT_EQ(dbput(db, k.data(), k.size(), v.data(), v.size(), 0), 1);
            }
        }
        db->close(db, 0);

        db = open_db(s.path("single").c_str(), "single", c.dupsort, 0);
        ASSERT_NE(db, nullptr);
        for (const auto &[k, v] : *c.entries)
            ASSERT_EQ(dbput(db, k.data(), k.size(), v.data(), v.size(), 0), 1);
        db->close(db, 0);
        EXPECT_TRUE(reopened_entries(s, "rewritten", c.dupsort) ==
                    reopened_entries(s, "single", c.dupsort))
            << "the tables differ";
    }
}
