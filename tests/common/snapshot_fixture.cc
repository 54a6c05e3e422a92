// snapshot_fixture.cc — snapshots and packages made, read and edited in this process.
#include "snapshot_fixture.h"

#include <cstdlib>
#include <map>

#include "table.h"
#include "update.h"

namespace snapfix {

const std::vector<std::string> kSnapshotItems = {
    "timestamp",     "version",       "origin",        "id_meta",
    "md_nrecno",     "nrecno_md",     "nrecno_lastmd", "md_lastnrecno",
    "version_timestamp", "nhash_nrecno", "nrecno_name",
};

const std::string kAttrItem = "nrecno_attr";

// Built at startup from the two constants above, which must stay defined before it in this source,
// because initialisation follows the order of definition.
const std::vector<std::string> kFileSnapshotItems = [] {
    std::vector<std::string> v = kSnapshotItems;
    v.push_back(kAttrItem);
    return v;
}();

// Clearing the whole structure makes equal names byte-identical, tail included, which matters once
// it serves as a key. Longer names are cut to fit and keep their final zero byte.
kolv_name name_of(const std::string &s) {
    kolv_name n;
    std::memset(&n, 0, sizeof n);
    std::strncpy(n.path, s.c_str(), sizeof n.path - 1);
    return n;
}

// The cast wraps past 255: seed 250 gives 250 to 255, then 0 to 9.
kolv_md md_of(unsigned char seed) {
    kolv_md md;
    for (int i = 0; i < 16; ++i)
        md.digest[i] = static_cast<unsigned char>(seed + i);
    return md;
}

// Returns Berkeley DB's own code, where 0 means success, unlike dbput, from which shift_times
// expects 1. The const_casts are needed because DBT holds non-const pointers.
int put(DB *db, const void *k, size_t kl, const void *d, size_t dl, uint32_t flags) {
    DBT key{}, data{};
    key.data = const_cast<void *>(k);
    key.size = static_cast<uint32_t>(kl);
    data.data = const_cast<void *>(d);
    data.size = static_cast<uint32_t>(dl);
    return db->put(db, nullptr, &key, &data, flags);
}

kolv_nrecno record_pair(kolv_db_context *c, const std::string &name, const kolv_md &md,
                        uint32_t first, uint32_t last) {
    kolv_name n = name_of(name);
    kolv_nrecno nr{0};
    EXPECT_EQ(get_nrecno_by_name(c, &n, &nr, 1), 1);
    kolv_id id{md, nr};
    kolv_meta meta{first, last};
    EXPECT_EQ(put(c->db_id_meta, &id, sizeof id, &meta, sizeof meta), 0);
    // DB_NODUPDATA refuses a key and value pair that is already stored and reports DB_KEYEXIST.
    // Accepting that result lets a test record the same name and content again, for instance with
    // other version numbers.
    int r = put(c->db_md_nrecno, &md, sizeof md, &nr, sizeof nr, DB_NODUPDATA);
    EXPECT_TRUE(r == 0 || r == DB_KEYEXIST);
    r = put(c->db_nrecno_md, &nr, sizeof nr, &md, sizeof md, DB_NODUPDATA);
    EXPECT_TRUE(r == 0 || r == DB_KEYEXIST);
    EXPECT_EQ(put(c->db_md_lastnrecno, &md, sizeof md, &nr, sizeof nr), 0);
    EXPECT_EQ(put(c->db_nrecno_lastmd, &nr, sizeof nr, &md, sizeof md), 0);
    return nr;
}

void put_version(kolv_db_context *c, uint32_t v, uint32_t t) {
    kolv_version kv{v};
    kolv_timestamp kt{t};
    EXPECT_EQ(put(c->db_version_timestamp, &kv, sizeof kv, &kt, sizeof kt), 0);
}

int count_records(DB *db) {
    DBC *cursor = nullptr;
    DBT k{}, d{};
    int n = 0;
    EXPECT_EQ(db->cursor(db, nullptr, &cursor, 0), 0);
    // A fresh cursor's first DB_NEXT lands on the first record. Duplicates under one key are
    // visited one by one, so each adds to the count.
    while (cursor->get(cursor, &k, &d, DB_NEXT) == 0)
        ++n;
    cursor->close(cursor);
    return n;
}

// Flags and record length have to be set before the open, which fixes the table's layout; zero
// leaves the default for either. The function returns void because the ASSERT macros leave it with
// a plain return.
void make_table_file(const std::string &path, DBTYPE type, uint32_t flags, uint32_t re_len) {
    DB *db = nullptr;
    ASSERT_EQ(db_create(&db, nullptr, 0), 0);
    if (flags) {
        ASSERT_EQ(db->set_flags(db, flags), 0);
    }
    if (re_len) {
        ASSERT_EQ(db->set_re_len(db, re_len), 0);
    }
    ASSERT_EQ(db->open(db, nullptr, path.c_str(), nullptr, type, DB_CREATE, 0664), 0);
    db_recno_t recno = 1;
    uint32_t key = 1;
    DBT k{}, d{};
    // These access methods take a record number as key, and record numbers start at 1; the other
    // types get an ordinary four-byte key.
    if (type == DB_RECNO || type == DB_QUEUE) {
        k.data = &recno;
        k.size = sizeof recno;
    } else {
        k.data = &key;
        k.size = sizeof key;
    }
    d.data = const_cast<char *>("x");
    d.size = 1;
    EXPECT_EQ(db->put(db, nullptr, &k, &d, 0), 0);
    db->close(db, 0);
}

void write_package(const std::string &target, const std::vector<crafted_item> &items) {
    package *p = package_open(nullptr, 0);
    ASSERT_NE(p, nullptr);
    for (const crafted_item &i : items) {
        // A named file takes precedence over content.
        if (!i.file.empty()) {
            ASSERT_EQ(package_add_file(p, i.name.c_str(), i.file.c_str()), 0);
            continue;
        }
        const char *fn = nullptr;
        // The item is created first and its path comes back in fn; the content must be in that
        // file before package_save runs.
        ASSERT_EQ(package_get_item(p, i.name.c_str(), 1, &fn), 1);
        write_file(fn, i.content);
    }
    EXPECT_EQ(package_save(p, target.c_str()), 0);
    package_remove(p);
}

namespace {

// Callback for package_foreach; the untyped pointer must be the item_list that package_items
// passes. The bytes are copied into strings, so the list stays valid after package_remove.
int add_item(package *, const char *name, const char *path, void *list) {
    static_cast<item_list *>(list)->emplace_back(name, read_file(path));
    return 0;
}

}  // namespace

item_list package_items(package *p, int *result) {
    item_list items;
    *result = package_foreach(p, add_item, &items);
    return items;
}

item_list package_items(const std::string &file) {
    package *p = package_open(file.c_str(), 0);
    EXPECT_NE(p, nullptr) << file;
    if (!p)
        return {};
    int result = -1;
    item_list items = package_items(p, &result);
    EXPECT_EQ(result, 0) << file;
    package_remove(p);
    return items;
}

// TMPDIR is switched only until this returns, so anything left unpacked would show up in
// no_temporary_left.
item_list package_items(const Scratch &s, const std::string &file) {
    ScopedEnv tmpdir("TMPDIR", s.path("tmp"));
    return package_items(s.path(file));
}

void set_origin(const Scratch &s, const std::string &file, const std::string &host) {
    ScopedEnv tmpdir("TMPDIR", s.path("tmp"));
    kolv_db_context *c = db_context_open(s.path(file).c_str(), 0);
    ASSERT_NE(c, nullptr);
    // The context's origin is heap memory released with free, so its replacement has to come from
    // strdup.
    std::free(c->origin);
    c->origin = strdup(host.c_str());
    EXPECT_EQ(db_context_save(c, s.path(file).c_str()), 0);
    db_context_free(c);
}

void make_foreign(const Scratch &s, const std::string &file) {
    // The .invalid domain is reserved and never assigned, so the name should not match the machine
    // running the tests.
    set_origin(s, file, "some-other-host.invalid");
}

void append_items(const Scratch &s, const std::string &file,
                  const std::vector<std::string> &names) {
    ScopedEnv tmpdir("TMPDIR", s.path("tmp"));
    // One source file serves every appended item. It stays in S's root afterwards, so a listing of
    // the whole area taken before this call will differ.
    s.write("evil", "evil\n");
    kolv_db_context *c = db_context_open(s.path(file).c_str(), 0);
    ASSERT_NE(c, nullptr);
    for (const auto &n : names)
        ASSERT_EQ(package_add_file(c->package, n.c_str(), s.path("evil").c_str()), 0);
    ASSERT_EQ(db_context_save(c, s.path(file).c_str()), 0);
    db_context_free(c);
}

void shift_times(const Scratch &s, const std::string &file, int32_t secs) {
    ScopedEnv tmpdir("TMPDIR", s.path("tmp"));
    kolv_db_context *c = db_context_open(s.path(file).c_str(), 0);
    ASSERT_NE(c, nullptr);
    // The times are gathered first and written back only after the cursor is closed, so no record
    // changes under the walk. The cursor's returned memory is good only until its next step, hence
    // the copies.
    std::map<uint32_t, uint32_t> times;
    DBC *cur = nullptr;
    ASSERT_EQ(c->db_version_timestamp->cursor(c->db_version_timestamp, nullptr, &cur, 0), 0);
    DBT k{}, d{};
    while (cur->c_get(cur, &k, &d, DB_NEXT) == 0) {
        uint32_t v, t;
        std::memcpy(&v, k.data, sizeof v);
        std::memcpy(&t, d.data, sizeof t);
        times[v] = t;
    }
    cur->c_close(cur);
    for (auto &[v, t] : times) {
        // A negative shift works through unsigned wraparound: -3600 becomes 4294963696, and adding
        // it to 10000 gives 6400.
        uint32_t nt = t + static_cast<uint32_t>(secs);
        ASSERT_EQ(dbput(c->db_version_timestamp, &v, sizeof v, &nt, sizeof nt, 0), 1);
    }
    // The snapshot's own timestamp moves by the same amount, keeping its distance to the version
    // times.
    c->timestamp += static_cast<uint32_t>(secs);
    ASSERT_EQ(db_context_save(c, s.path(file).c_str()), 0);
    db_context_free(c);
}

// SECS must fit in an int32_t, since it is negated as one: 86400 becomes a shift of -86400.
void age(const Scratch &s, const std::string &file, uint32_t secs) {
    shift_times(s, file, -static_cast<int32_t>(secs));
}

captured capture(const std::function<void()> &fn) {
    // Output already buffered is pushed out first, or it would land in the capture. The second
    // flush does the same for what FN left in the buffers.
    std::fflush(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    std::fflush(nullptr);
    captured c;
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

// Exactly six characters are replaced wherever they follow pkg: pkgA1b2C3 becomes pkgXXXXXX, but
// pkgmanager would also turn into pkgXXXXXXr.
std::string mask_package_dirs(const std::string &s) {
    return std::regex_replace(s, std::regex("pkg[A-Za-z0-9]{6}"), "pkgXXXXXX");
}

}  // namespace snapfix
