// cache_test.cc — the digest cache: its file layout, hits that read nothing, misses after a
// change of identity, the two key variants, the purge, and read-only use.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "anchor.h"
#include "cache.h"
#include "cmdline.h"
#include "md5.h"
#include "md5util.h"
#include "pool.h"
#include "scratch.h"

namespace {

constexpr uint64_t NO_DEVICE = ~(uint64_t)0;

std::string md5_of(const std::string &s) {
    md5_state_t st;
    unsigned char md[16];
    char txt[33] = {0};
    md5_init(&st);
    md5_append(&st, reinterpret_cast<const md5_byte_t *>(s.data()), (int)s.size());
    md5_finish(&st, md);
    fhex(md, 16, txt);
    return txt;
}

struct Entry {
    std::string key, value;
};

// Every record of the B-tree file FN, read independently of the module under test.
std::vector<Entry> entries(const std::string &fn) {
    std::vector<Entry> out;
    DB *db = nullptr;
    if (db_create(&db, nullptr, 0) != 0)
        return out;
    if (db->open(db, nullptr, fn.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0) != 0) {
        db->close(db, 0);
        ADD_FAILURE() << "cannot open " << fn;
        return out;
    }
    DBC *cur = nullptr;
    db->cursor(db, nullptr, &cur, 0);
    DBT k, v;
    std::memset(&k, 0, sizeof k);
    std::memset(&v, 0, sizeof v);
    while (cur->c_get(cur, &k, &v, DB_NEXT) == 0)
        out.push_back({std::string((const char *)k.data, k.size),
                       std::string((const char *)v.data, v.size)});
    cur->c_close(cur);
    db->close(db, 0);
    return out;
}

// Puts KEY and VALUE, raw bytes, into the open B-tree DB.
void put_into(DB *db, const std::string &key, const std::string &value) {
    DBT k, v;
    std::memset(&k, 0, sizeof k);
    std::memset(&v, 0, sizeof v);
    k.data = (void *)key.data();
    k.size = (u_int32_t)key.size();
    v.data = (void *)value.data();
    v.size = (u_int32_t)value.size();
    EXPECT_EQ(db->put(db, nullptr, &k, &v, 0), 0);
}

void put_raw(const std::string &fn, const std::string &key, const std::string &value) {
    DB *db = nullptr;
    ASSERT_EQ(db_create(&db, nullptr, 0), 0);
    ASSERT_EQ(db->open(db, nullptr, fn.c_str(), nullptr, DB_BTREE, DB_CREATE, 0664), 0);
    put_into(db, key, value);
    db->close(db, 0);
}

template <typename T> T field(const std::string &s, size_t off) {
    T v;
    std::memcpy(&v, s.data() + off, sizeof v);
    return v;
}

struct stat stat_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// Overwrites the file's bytes in place with CONTENT of the same length and puts its
// modification time back, so that device, inode, size and time all stay as they were.
void rewrite_keeping_identity(const std::string &path, const std::string &content) {
    struct stat before = stat_of(path);
    ASSERT_EQ((size_t)before.st_size, content.size());
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), (ssize_t)content.size());
    close(fd);
    struct timespec t[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    struct stat after = stat_of(path);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtime, before.st_mtime);
}

// Restamps every entry of the cache file FN as a run after every change made so far would have
// stamped it: a rewrite that kept a file's identity still changed its status change time, after
// which no earlier entry is trusted. Tests that show a hit reads nothing need the entry trusted
// all the same. The stamp lies two seconds ahead: file times come from a finer clock than
// time(), which may still tell the second before the one a change was stamped with.
void stamp_after_changes(const std::string &fn) {
    uint32_t stamp = static_cast<uint32_t>(time(nullptr)) + 2;
    for (Entry e : entries(fn)) {
        ASSERT_EQ(e.value.size(), 20u);
        std::memcpy(e.value.data() + 16, &stamp, sizeof stamp);
        put_raw(fn, e.key, e.value);
    }
}

void set_mtime(const std::string &path, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

struct GetResult {
    int r;
    std::string digest;   // hexadecimal, or "none" when the call failed or the cache had none
    std::string err;
};

// Asks C (which may be null) for the digests of PATHS, files of one directory, in one batch as
// an update does: each lstat'ed (one that is not there as a zero identity) and, without a
// cache, handed to the pool's workers as soon as it is looked at; then opened beneath the
// directory where needed and the answers of the queries before any that failed (whose index
// goes to *FAILED) stored. OPEN_FIRST marks the files to be opened even when known; a path
// given as "?PATH" is asked of the cache alone.
std::vector<GetResult> cache_batch(kolv_md_cache *c, const std::vector<std::string> &paths,
                                   const std::vector<int> &open_first = {},
                                   uint32_t *failed = nullptr) {
    std::vector<std::string> leaves(paths.size());
    std::vector<kolv_digest_query> q(paths.size());
    const std::string first = paths[0][0] == '?' ? paths[0].substr(1) : paths[0];
    const std::string dir = first.substr(0, first.rfind('/'));
    kolv_tree tree;
    EXPECT_EQ(tree_open(&tree, dir.c_str()), 0);
    kolv_pool *pool = pool_open(&tree);
    for (size_t i = 0; i < paths.size(); i++) {
        bool ask_only = paths[i][0] == '?';
        std::string path = ask_only ? paths[i].substr(1) : paths[i];
        EXPECT_EQ(path.substr(0, path.rfind('/')), dir);
        leaves[i] = path.substr(path.rfind('/') + 1);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            std::memset(&st, 0, sizeof st);
        md_cache_query(&q[i], &st, ask_only ? nullptr : leaves[i].c_str(),
                       i < open_first.size() ? open_first[i] : 0);
        md_cache_read_ahead(c, pool, q.data(), static_cast<uint32_t>(i + 1));
    }
    uint32_t at = UINT32_MAX;
    testing::internal::CaptureStderr();
    int r = md_cache_digests(c, pool, q.data(), static_cast<uint32_t>(q.size()), &at);
    std::string err = testing::internal::GetCapturedStderr();
    pool_close(pool);
    tree_close(&tree);
    if (failed)
        *failed = at;
    md_cache_store(c, q.data(), r < 0 ? at : static_cast<uint32_t>(q.size()));
    std::vector<GetResult> out;
    for (size_t i = 0; i < q.size(); i++) {
        char txt[33] = {0};
        fhex(q[i].digest, 16, txt);
        bool answered = r == 0 || i < at;
        out.push_back({r, answered && q[i].found ? txt : "none", i == 0 ? err : ""});
    }
    return out;
}

// One file asked of C alone, as the update asks for it.
GetResult cache_get(kolv_md_cache *c, const std::string &path) {
    return cache_batch(c, {path})[0];
}

// One run of an update as far as the cache is concerned: open, digest PATHS, optionally
// purge, close. AGE moves the run's timestamp into the past.
std::vector<std::string> run(const std::string &cache, const std::vector<std::string> &paths,
                             bool vacuum, uint32_t age = 0) {
    std::vector<std::string> digests;
    kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
    EXPECT_NE(c, nullptr);
    if (!c)
        return digests;
    c->timestamp -= age;
    for (const auto &p : paths) {
        GetResult g = cache_get(c, p);
        EXPECT_EQ(g.r, 0) << p;
        EXPECT_EQ(g.err, "") << p;
        digests.push_back(g.digest);
    }
    if (vacuum) {
        EXPECT_EQ(md_cache_vacuum(c), 0);
    }
    md_cache_close(c);
    return digests;
}

std::string read_bytes(const std::string &path) {
    std::string s;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

}  // namespace

// A record is a 32-byte key (device or all ones, inode, seconds, zero padding, size) and a
// 20-byte value (digest, the run's timestamp); the file is a plain B-tree.
TEST(Cache, RecordLayout) {
    const struct { int check_dev; } cases[] = {{0}, {1}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.check_dev);
        ScratchDir s;
        args.check_dev_flag = tc.check_dev;
        s.write("f", "some content\n");
        set_mtime(s.path("f"), 1500000000);
        struct stat st = stat_of(s.path("f"));

        kolv_md_cache *c = md_cache_open(s.path("md-cache").c_str(), 0);
        ASSERT_NE(c, nullptr);
        uint32_t stamp = c->timestamp;
        EXPECT_LE(stamp, (uint32_t)time(nullptr));
        EXPECT_GE(stamp + 5, (uint32_t)time(nullptr));
        EXPECT_EQ(cache_get(c, s.path("f")).digest, md5_of("some content\n"));
        md_cache_close(c);

        auto e = entries(s.path("md-cache"));
        ASSERT_EQ(e.size(), 1u);
        ASSERT_EQ(e[0].key.size(), 32u);
        EXPECT_EQ(field<uint64_t>(e[0].key, 0), tc.check_dev ? (uint64_t)st.st_dev : NO_DEVICE);
        EXPECT_EQ(field<uint64_t>(e[0].key, 8), (uint64_t)st.st_ino);
        EXPECT_EQ(field<uint32_t>(e[0].key, 16), 1500000000u);
        EXPECT_EQ(field<uint32_t>(e[0].key, 20), 0u);
        EXPECT_EQ(field<uint64_t>(e[0].key, 24), (uint64_t)st.st_size);
        ASSERT_EQ(e[0].value.size(), 20u);
        char txt[33] = {0};
        fhex((const unsigned char *)e[0].value.data(), 16, txt);
        EXPECT_STREQ(txt, md5_of("some content\n").c_str());
        EXPECT_EQ(field<uint32_t>(e[0].value, 16), stamp);

        mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(stat_of(s.path("md-cache")).st_mode & 0777, 0664u & ~mask);
        std::string cmd = "db5.3_verify -q '" + s.path("md-cache") + "' && db5.3_dump -p '" +
                          s.path("md-cache") + "' | grep -qx 'type=btree'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}

// A hit does not read the file: its bytes changed while its identity stayed, and the stored
// digest comes back. Without a cache the file is always read.
TEST(Cache, HitReadsNothing) {
    ScratchDir s;
    s.write("f", "old content\n");
    set_mtime(s.path("f"), 1500000000);   // long before the entry is stamped
    std::string cache = s.path("md-cache");
    EXPECT_EQ(run(cache, {s.path("f")}, false), std::vector<std::string>{md5_of("old content\n")});

    rewrite_keeping_identity(s.path("f"), "new content\n");
    stamp_after_changes(cache);
    EXPECT_EQ(run(cache, {s.path("f")}, false), std::vector<std::string>{md5_of("old content\n")});
    EXPECT_EQ(cache_get(nullptr, s.path("f")).digest, md5_of("new content\n"));
}

// Modification times have whole seconds, so an entry stamped in the second of the file's last
// modification or before it proves nothing: the content may have changed again within that
// second (here: a rewrite of the same size that keeps the time). Such a file is read again.
TEST(Cache, EntryNotStampedAfterTheModificationIsNotTrusted) {
    ScratchDir s;
    s.write("f", "old content\n");
    set_mtime(s.path("f"), time(nullptr) + 3600);
    std::string cache = s.path("md-cache");
    EXPECT_EQ(run(cache, {s.path("f")}, false), std::vector<std::string>{md5_of("old content\n")});

    rewrite_keeping_identity(s.path("f"), "new content\n");
    EXPECT_EQ(run(cache, {s.path("f")}, false), std::vector<std::string>{md5_of("new content\n")});
    auto e = entries(cache);
    ASSERT_EQ(e.size(), 1u);
    char hex[33] = {0};
    fhex(reinterpret_cast<const unsigned char *>(e[0].value.data()), 16, hex);
    EXPECT_EQ(std::string(hex), md5_of("new content\n"));   // the entry was corrected
}

// A rewrite that keeps the identity (same inode and size, the old modification time put back,
// as a merge, touch -r or tar do) after the entry was stamped is read again, however old the
// time put back: the file's status changed after the stamp. Once the run has read it, the
// entry it stores is stamped in the rewrite's second and is not trusted before a later run.
TEST(Cache, RewriteWithItsOldTimePutBackIsReadAgain) {
    const struct { uint32_t age; } cases[] = {{0}, {100}};   // stamped this second, or earlier
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.age);
        ScratchDir s;
        s.write("f", "old content\n");
        set_mtime(s.path("f"), 1500000000);
        std::string cache = s.path("md-cache");
        EXPECT_EQ(run(cache, {s.path("f")}, false, tc.age),
                  std::vector<std::string>{md5_of("old content\n")});
        rewrite_keeping_identity(s.path("f"), "new content\n");
        EXPECT_EQ(run(cache, {s.path("f")}, false),
                  std::vector<std::string>{md5_of("new content\n")});
        EXPECT_EQ(run(cache, {s.path("f")}, false),
                  std::vector<std::string>{md5_of("new content\n")});
    }
}

// A new modification time is a new identity: the file is read again, and the purge of the next
// run removes the entry of the old identity.
TEST(Cache, TouchedFileIsDigestedAgainAndOldEntryPurged) {
    ScratchDir s;
    s.write("f", "old content\n");
    set_mtime(s.path("f"), 1500000000);
    std::string cache = s.path("md-cache");
    run(cache, {s.path("f")}, false, 100);

    rewrite_keeping_identity(s.path("f"), "new content\n");
    set_mtime(s.path("f"), 1500000001);
    EXPECT_EQ(run(cache, {s.path("f")}, false), std::vector<std::string>{md5_of("new content\n")});
    EXPECT_EQ(entries(cache).size(), 2u);

    EXPECT_EQ(run(cache, {s.path("f")}, true), std::vector<std::string>{md5_of("new content\n")});
    auto e = entries(cache);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(field<uint32_t>(e[0].key, 16), 1500000001u);
    char hex[33] = {0};
    fhex(reinterpret_cast<const unsigned char *>(e[0].value.data()), 16, hex);
    EXPECT_EQ(std::string(hex), md5_of("new content\n"));
}

// An entry under either key variant is found; one under the other variant is moved to the
// preferred one, and the leftover is purged.
TEST(Cache, EntryMovesToThePreferredVariant) {
    const struct { int first, second; } cases[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.first) + " then " + std::to_string(tc.second));
        ScratchDir s;
        s.write("f", "old content\n");
        set_mtime(s.path("f"), 1500000000);
        struct stat st = stat_of(s.path("f"));
        std::string cache = s.path("md-cache");
        args.check_dev_flag = tc.first;
        run(cache, {s.path("f")}, false, 100);
        auto first = entries(cache);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(field<uint64_t>(first[0].key, 0), tc.first ? (uint64_t)st.st_dev : NO_DEVICE);

        // Changed content under the old identity proves the entry was found.
        rewrite_keeping_identity(s.path("f"), "new content\n");
        stamp_after_changes(cache);
        args.check_dev_flag = tc.second;
        kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
        ASSERT_NE(c, nullptr);
        c->timestamp += 3;   // a run after the entry's stamp, whose purge drops the leftover
        EXPECT_EQ(cache_get(c, s.path("f")).digest, md5_of("old content\n"));
        c->db->sync(c->db, 0);
        EXPECT_EQ(entries(cache).size(), tc.first == tc.second ? 1u : 2u);
        EXPECT_EQ(md_cache_vacuum(c), 0);
        md_cache_close(c);
        auto e = entries(cache);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(field<uint64_t>(e[0].key, 0), tc.second ? (uint64_t)st.st_dev : NO_DEVICE);
        EXPECT_EQ(field<uint64_t>(e[0].key, 8), (uint64_t)st.st_ino);
        EXPECT_EQ(field<uint64_t>(e[0].key, 24), 12u);
        char hex[33] = {0};
        fhex(reinterpret_cast<const unsigned char *>(e[0].value.data()), 16, hex);
        EXPECT_EQ(std::string(hex), md5_of("old content\n"));
    }
}

// The purge removes the entries the run did not use, whatever their stamps, and keeps those it
// used as they were stored: a trusted entry is not written again. An entry stored since the run
// began that it did not use (by another run sharing the file, in the same second) stays. The
// purge's read run ahead on its own thread finds what the purge finds on the calling thread;
// closed without the purge that would follow, the cache keeps every entry.
TEST(Cache, VacuumKeepsOnlyEntriesOfThisRun) {
    const struct {
        const char *what;
        bool ahead, purge;
    } cases[] = {
        {"purge alone", false, true},
        {"read ahead, then the purge", true, true},
        {"read ahead, closed without the purge", true, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        ScratchDir s;
        for (const char *f : {"gone", "kept", "other"}) {
            s.write(f, std::string(f) + " content\n");
            set_mtime(s.path(f), 1500000000);
        }
        std::string cache = s.path("md-cache");
        run(cache, {s.path("gone"), s.path("kept"), s.path("other")}, false, 100);
        const uint32_t t = static_cast<uint32_t>(time(nullptr)) + 3;   // the run's timestamp
        for (Entry e : entries(cache)) {
            bool other = field<uint64_t>(e.key, 8) == stat_of(s.path("other")).st_ino;
            uint32_t stamp = other ? t : t - 1;
            std::memcpy(e.value.data() + 16, &stamp, sizeof stamp);
            put_raw(cache, e.key, e.value);
        }
        std::vector<Entry> before = entries(cache);
        ASSERT_EQ(before.size(), 3u);

        kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
        ASSERT_NE(c, nullptr);
        c->timestamp = t;
        EXPECT_EQ(cache_get(c, s.path("kept")).digest, md5_of("kept content\n"));
        if (tc.ahead)
            md_cache_vacuum_ahead(c);
        if (tc.purge) {
            EXPECT_EQ(md_cache_vacuum(c), 0);
        }
        md_cache_close(c);

        std::vector<std::string> want, got;
        for (const Entry &e : before)
            if (!tc.purge || field<uint64_t>(e.key, 8) != stat_of(s.path("gone")).st_ino)
                want.push_back(e.key + e.value);
        for (const Entry &e : entries(cache))
            got.push_back(e.key + e.value);
        EXPECT_EQ(got, want);
    }
}

// A cache key and value as the file holds them.
std::string key_bytes(uint64_t dev, uint64_t ino, uint32_t date, uint64_t size) {
    std::string k(32, '\0');
    std::memcpy(k.data(), &dev, 8);
    std::memcpy(k.data() + 8, &ino, 8);
    std::memcpy(k.data() + 16, &date, 4);
    std::memcpy(k.data() + 24, &size, 8);
    return k;
}

std::string value_bytes(uint64_t seed, uint32_t stamp) {
    std::string v(20, '\0');
    std::memcpy(v.data(), &seed, 8);
    std::memcpy(v.data() + 8, &seed, 8);
    std::memcpy(v.data() + 16, &stamp, 4);
    return v;
}

// Puts every pair of RECORDS into the B-tree file FN, made anew.
void put_all(const std::string &fn, const std::map<std::string, std::string> &records) {
    unlink(fn.c_str());
    DB *db = nullptr;
    ASSERT_EQ(db_create(&db, nullptr, 0), 0);
    ASSERT_EQ(db->set_cachesize(db, 0, 32 << 20, 1), 0);
    ASSERT_EQ(db->open(db, nullptr, fn.c_str(), nullptr, DB_BTREE, DB_CREATE, 0664), 0);
    for (const auto &[key, value] : records)
        put_into(db, key, value);
    db->close(db, 0);
}

// The purge after a run keeps exactly the entries the run used, on a cache of many entries over
// several devices, asked in batches in no key order, some twice (the names of one file): every
// entry it found in place, as it was; every one it moved to the preferred variant, with the
// stamp it had; those stored since the run began. It removes every other: unused identities,
// the leftover variants, values of the wrong size, keys of another size. Few, many and odd
// stale entries alike.
TEST(Cache, ThePurgeKeepsExactlyTheEntriesTheRunUsed) {
    const struct {
        const char *what;
        uint32_t unused;   // identities of the cache the run does not see
        bool odd_key;      // one key of another size among them
    } cases[] = {{"few stale", 3000, false}, {"many stale", 70000, false},
                 {"a key of another size", 3000, true}};
    const uint32_t t = 100000;   // the run's timestamp
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        ScratchDir s;
        args.check_dev_flag = 1;
        std::string cache = s.path("md-cache");
        std::map<std::string, std::string> stored, want;
        std::vector<struct stat> asked;
        uint64_t state = 12345;
        auto next = [&state] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return state >> 33;
        };
        // Identity I: one of two devices (the first far more often), a time and a size.
        auto identity = [&](uint32_t i) {
            struct stat st;
            std::memset(&st, 0, sizeof st);
            st.st_dev = i / 10 % 5 == 0 ? 9 : 3;
            st.st_ino = 1 + i * 7919ull % 1000003;
            st.st_mtime = 1000 + i % 7;
            st.st_ctime = 1000;
            st.st_size = i % 13;
            return st;
        };
        auto key_of = [](const struct stat &st, bool preferred) {
            return key_bytes(preferred ? (uint64_t)st.st_dev : NO_DEVICE, st.st_ino,
                             (uint32_t)st.st_mtime, st.st_size);
        };
        const uint32_t used = 120000;   // more than 65536 noted on the first device
        uint32_t answerable = 0;       // queries the cache can answer
        for (uint32_t i = 0; i < used + tc.unused; i++) {
            struct stat st = identity(i);
            uint32_t stamp = t - 1 - next() % 500;
            bool seen = i < used;
            switch (seen ? i % 10 : i % 4) {
            case 0:   // under the other variant: the run moves it, keeping its stamp
                stored[key_of(st, false)] = value_bytes(i, stamp);
                if (seen)
                    want[key_of(st, true)] = value_bytes(i, stamp);
                break;
            case 1:   // of the wrong size: never used, so never kept
                stored[key_of(st, true)] = std::string(12, 'w');
                break;
            case 2:   // unused, but stored this second by another run
                stored[key_of(st, true)] = value_bytes(i, seen ? stamp : t);
                want[key_of(st, true)] = value_bytes(i, seen ? stamp : t);
                break;
            default:
                stored[key_of(st, true)] = value_bytes(i, stamp);
                if (seen)
                    want[key_of(st, true)] = value_bytes(i, stamp);
            }
            for (int n = 0; seen && n < (i % 97 == 0 ? 2 : 1); n++) {
                asked.push_back(st);
                answerable += i % 10 != 1;
            }
        }
        for (uint32_t i = 0; i < 100; i++)   // identities the cache does not know
            asked.push_back(identity(used + tc.unused + i));
        if (tc.odd_key)
            stored[std::string(5, '\x03')] = value_bytes(1, 1);
        put_all(cache, stored);
        for (size_t i = asked.size() - 1; i > 0; i--)
            std::swap(asked[i], asked[next() % (i + 1)]);

        kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
        ASSERT_NE(c, nullptr);
        c->timestamp = t;
        const size_t batch = 4096;
        uint32_t found = 0;
        for (size_t at = 0; at < asked.size(); at += batch) {
            std::vector<kolv_digest_query> q(std::min(batch, asked.size() - at));
            for (size_t i = 0; i < q.size(); i++)
                md_cache_query(&q[i], &asked[at + i], nullptr, 0);
            ASSERT_EQ(md_cache_digests(c, nullptr, q.data(), (uint32_t)q.size(), nullptr), 0);
            md_cache_store(c, q.data(), (uint32_t)q.size());
            for (const kolv_digest_query &e : q)
                found += e.found;
        }
        EXPECT_EQ(md_cache_vacuum(c), 0);
        md_cache_close(c);
        args.check_dev_flag = 0;

        EXPECT_EQ(found, answerable);
        std::map<std::string, std::string> got;
        for (const Entry &e : entries(cache))
            got[e.key] = e.value;
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

// A run asked many large batches answers each identity from the entry it has, as a run of small
// batches would: of the entries for one inode only the one of its time and size, never one not
// stamped after the file's change, and a file read by this run is known to the batches after
// it. The purge then keeps the entries used and the one stored, and drops the others.
TEST(Cache, ManyLargeBatchesAnswerEachIdentityFromItsOwnEntry) {
    ScratchDir s;
    s.write("real", "read by the run\n");
    args.check_dev_flag = 1;
    std::string cache = s.path("md-cache");
    const uint32_t t = static_cast<uint32_t>(time(nullptr)) + 2, known = 3 * 4096;
    auto identity = [](uint32_t i) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_dev = 3;
        st.st_ino = 1 + i * 7919ull % 1000003;
        st.st_mtime = 1000;
        st.st_ctime = 1000;
        st.st_size = i % 13;
        return st;
    };
    auto key_of = [](const struct stat &st, uint32_t date) {
        return key_bytes((uint64_t)st.st_dev, st.st_ino, date, st.st_size);
    };
    std::map<std::string, std::string> stored, want;
    for (uint32_t i = 0; i < known; i++) {
        struct stat st = identity(i);
        bool untrusted = i % 50 == 7;   // stamped in the second of the file's change
        std::string v = value_bytes(i, untrusted ? 1000 : t - 10);
        stored[key_of(st, 1000)] = v;
        if (!untrusted)
            want[key_of(st, 1000)] = v;
        if (i % 10 == 3) {   // the same inode's entry of an earlier time, stamped later
            stored[key_of(st, 900)] = value_bytes(1000000 + i, t - 5);
            stored[key_bytes(3, st.st_ino, 1000, st.st_size + 1)] = value_bytes(2000000 + i, t - 5);
        }
    }
    put_all(cache, stored);

    std::string dir = s.path("real");
    kolv_tree tree;
    ASSERT_EQ(tree_open(&tree, dir.substr(0, dir.rfind('/')).c_str()), 0);
    kolv_pool *pool = pool_open(&tree);
    ASSERT_NE(pool, nullptr);
    kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
    ASSERT_NE(c, nullptr);
    c->timestamp = t;
    struct stat real = stat_of(s.path("real"));
    std::vector<uint32_t> order(known);
    for (uint32_t i = 0; i < known; i++)
        order[i] = static_cast<uint32_t>(i * 2654435761ull % known);   // each once, no key order
    std::string real_digest;
    for (uint32_t batch = 0; batch < 4; batch++) {
        std::vector<kolv_digest_query> q(batch < 3 ? 4096 : 1);
        for (uint32_t i = 0; batch < 3 && i < 4096; i++) {
            struct stat st = identity(order[batch * 4096 + i]);
            md_cache_query(&q[i], &st, nullptr, 0);
        }
        // The real file is read in the second batch and only asked about in the last.
        if (batch == 1)
            md_cache_query(&q[17], &real, "real", 0);
        if (batch == 3)
            md_cache_query(&q[0], &real, nullptr, 0);
        ASSERT_EQ(md_cache_digests(c, pool, q.data(), (uint32_t)q.size(), nullptr), 0);
        md_cache_store(c, q.data(), (uint32_t)q.size());
        for (uint32_t i = 0; batch < 3 && i < 4096; i++) {
            if (batch == 1 && i == 17)
                continue;
            uint32_t id = order[batch * 4096 + i];
            SCOPED_TRACE("identity " + std::to_string(id));
            ASSERT_EQ(q[i].found, id % 50 != 7);
            uint64_t seed;
            std::memcpy(&seed, q[i].digest, sizeof seed);
            if (q[i].found) {
                EXPECT_EQ(seed, id);
            }
        }
        char txt[33] = {0};
        fhex(q[batch == 1 ? 17 : 0].digest, 16, txt);
        if (batch == 1)
            real_digest = txt;
        if (batch == 3) {
            EXPECT_EQ(q[0].found, 1);
            EXPECT_EQ(txt, real_digest);
        }
    }
    EXPECT_EQ(real_digest, md5_of("read by the run\n"));
    EXPECT_EQ(md_cache_vacuum(c), 0);
    md_cache_close(c);
    pool_close(pool);
    tree_close(&tree);
    args.check_dev_flag = 0;

    std::map<std::string, std::string> got;
    for (const Entry &e : entries(cache))
        got[e.key] = e.value;
    ASSERT_EQ(got.count(key_of(real, (uint32_t)real.st_mtime)), 1u);
    got.erase(key_of(real, (uint32_t)real.st_mtime));
    want.erase(key_of(identity(order[4096 + 17]), 1000));   // the real file took its place
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// A run that reads every file again, since none of its entries is trusted any more (each
// file's status changed after its entry was stamped, as making links to it does), stores each
// digest under the file's key stamped with its own time, in small batches and in large ones
// answered from the cache in memory alike. The purge keeps every such entry and drops only
// what the run did not see: the entries of the files' earlier times.
TEST(Cache, EntriesOfFilesReadAgainOutliveThePurge) {
    ScratchDir s;
    const uint32_t files = 3 * 4096 + 100;
    std::vector<std::string> names(files), contents(files);
    std::vector<struct stat> ids(files);
    std::map<std::string, std::string> stored, want;
    const uint32_t t = static_cast<uint32_t>(time(nullptr)) + 2;
    for (uint32_t i = 0; i < files; i++) {
        names[i] = "f" + std::to_string(i);
        contents[i] = "file " + std::to_string(i) + std::string(i % 7, '+') + "\n";
        s.write("t/" + names[i], contents[i]);
        ids[i] = stat_of(s.path("t/" + names[i]));
        auto key = [&](uint32_t date) {
            return key_bytes(NO_DEVICE, ids[i].st_ino, date, ids[i].st_size);
        };
        // Stamped in the second of the file's status change: not trusted.
        stored[key((uint32_t)ids[i].st_mtime)] = value_bytes(i, (uint32_t)ids[i].st_ctime);
        if (i % 10 == 3)   // an entry of an earlier time of the same inode: never used
            stored[key((uint32_t)ids[i].st_mtime - 5)] = value_bytes(i, t - 10);
        std::string v(20, '\0');
        unsigned char md[16];
        md5_state_t st;
        md5_init(&st);
        md5_append(&st, reinterpret_cast<const md5_byte_t *>(contents[i].data()),
                   (int)contents[i].size());
        md5_finish(&st, md);
        std::memcpy(v.data(), md, 16);
        std::memcpy(v.data() + 16, &t, 4);
        want[key((uint32_t)ids[i].st_mtime)] = v;
    }
    std::string cache = s.path("md-cache");
    put_all(cache, stored);

    kolv_tree tree;
    ASSERT_EQ(tree_open(&tree, s.path("t").c_str()), 0);
    kolv_pool *pool = pool_open(&tree);
    ASSERT_NE(pool, nullptr);
    kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
    ASSERT_NE(c, nullptr);
    c->timestamp = t;
    // Batches of one first, then large ones: the second large batch has the cache read into
    // memory.
    std::vector<uint32_t> sizes = {1, 1, 98, 4096, 4096, 4096};
    uint32_t at = 0;
    for (uint32_t n : sizes) {
        std::vector<kolv_digest_query> q(n);
        for (uint32_t i = 0; i < n; i++)
            md_cache_query(&q[i], &ids[at + i], names[at + i].c_str(), 0);
        ASSERT_EQ(md_cache_digests(c, pool, q.data(), n, nullptr), 0);
        md_cache_store(c, q.data(), n);
        for (uint32_t i = 0; i < n; i++) {
            char txt[33] = {0};
            fhex(q[i].digest, 16, txt);
            ASSERT_EQ(q[i].found, 1) << names[at + i];
            ASSERT_EQ(txt, md5_of(contents[at + i])) << names[at + i];
        }
        at += n;
    }
    ASSERT_EQ(at, files);
    EXPECT_EQ(md_cache_vacuum(c), 0);
    md_cache_close(c);
    pool_close(pool);
    tree_close(&tree);

    std::map<std::string, std::string> got;
    for (const Entry &e : entries(cache))
        got[e.key] = e.value;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// An entry vouches only for changes before the time its digest was stored. A run that finds it
// trusted leaves that stamp as it is, so a later rewrite that puts the file's modification time
// back is still caught by its status change. A stamp later than the run's own comes from a clock
// that was ahead: the run brings it back to its own time.
TEST(Cache, AnEntryIsNotTrustedForAChangeAfterItsDigestWasStored) {
    const struct {
        const char *what;
        uint32_t stored, run, kept;   // the stamp stored, the run's time, the stamp afterwards
    } cases[] = {
        {"stored before the run", 2000, 5000, 2000},
        {"stored by a clock ahead", 9000, 5000, 5000},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        ScratchDir s;
        args.check_dev_flag = 0;
        std::string cache = s.path("md-cache");
        std::string key(32, '\0'), value(20, '\x5a');
        const uint64_t dev = NO_DEVICE, ino = 42, size = 5;
        const uint32_t date = 1000;
        std::memcpy(key.data(), &dev, 8);
        std::memcpy(key.data() + 8, &ino, 8);
        std::memcpy(key.data() + 16, &date, 4);
        std::memcpy(key.data() + 24, &size, 8);
        std::memcpy(value.data() + 16, &tc.stored, 4);
        put_raw(cache, key, value);

        // The file as lstat describes it, with its status changed at CTIME.
        auto ask = [&](uint32_t when, int64_t ctime) {
            struct stat st;
            std::memset(&st, 0, sizeof st);
            st.st_dev = 7;
            st.st_ino = ino;
            st.st_size = size;
            st.st_mtime = date;
            st.st_ctime = ctime;
            kolv_digest_query q;
            md_cache_query(&q, &st, nullptr, 0);
            kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
            EXPECT_NE(c, nullptr);
            if (!c)
                return -1;
            c->timestamp = when;
            EXPECT_EQ(md_cache_digests(c, nullptr, &q, 1, nullptr), 0);
            md_cache_store(c, &q, 1);
            EXPECT_EQ(md_cache_vacuum(c), 0);
            md_cache_close(c);
            return q.found;
        };
        EXPECT_EQ(ask(tc.run, 1500), 1);
        auto e = entries(cache);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].key, key);
        EXPECT_EQ(field<uint32_t>(e[0].value, 16), tc.kept);
        // Rewritten after the stamp it keeps, with its modification time put back.
        EXPECT_EQ(ask(tc.run + 1000, tc.kept + 1), 0);
    }
}

// A read-only cache answers from its entries but never adds, refreshes or purges one: the file
// keeps every byte.
TEST(Cache, ReadOnlyNeverWrites) {
    ScratchDir s;
    s.write("known", "known content\n");
    set_mtime(s.path("known"), 1500000000);
    s.write("unknown", "unknown content\n");
    std::string cache = s.path("md-cache");
    run(cache, {s.path("known")}, false, 100);
    rewrite_keeping_identity(s.path("known"), "KNOWN CONTENT\n");
    stamp_after_changes(cache);

    s.write("touched", "touched content\n");   // a new identity of a known file
    set_mtime(s.path("touched"), 1500000000);
    run(cache, {s.path("touched")}, false, 100);
    s.write("touched", "touched again\n");
    set_mtime(s.path("touched"), 1500000010);
    std::string before = read_bytes(cache);
    ASSERT_FALSE(before.empty());

    kolv_md_cache *c = md_cache_open(cache.c_str(), 1);
    ASSERT_NE(c, nullptr);
    GetResult known = cache_get(c, s.path("known"));
    GetResult unknown = cache_get(c, s.path("unknown"));
    GetResult touched = cache_get(c, s.path("touched"));
    EXPECT_EQ(known.digest, md5_of("known content\n"));
    EXPECT_EQ(unknown.digest, md5_of("unknown content\n"));
    EXPECT_EQ(touched.digest, md5_of("touched again\n"));
    EXPECT_EQ(known.err + unknown.err + touched.err, "");   // no store was even tried
    testing::internal::CaptureStderr();
    EXPECT_EQ(md_cache_vacuum(c), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    md_cache_close(c);

    EXPECT_EQ(read_bytes(cache), before);
}

TEST(Cache, MissingReadOnlyCacheFailsToOpen) {
    ScratchDir s;
    std::string cache = s.path("md-cache");
    testing::internal::CaptureStderr();
    kolv_md_cache *c = md_cache_open(cache.c_str(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    md_cache_close(c);
    EXPECT_EQ(err, "open(" + cache + "): " + std::strerror(ENOENT) + "\n");
    EXPECT_FALSE(s.exists("md-cache"));
}

// A file that is no cache is made anew by a writable opening, which then works as an empty
// cache; a read-only opening leaves it alone and gives no cache. Each says so once.
TEST(Cache, FileThatIsNoDatabaseIsMadeAnewUnlessReadOnly) {
    for (int ro = 0; ro < 2; ro++) {
        SCOPED_TRACE(ro ? "read-only" : "writable");
        ScratchDir s;
        s.write("md-cache", std::string(8192, 'x'));
        testing::internal::CaptureStderr();
        kolv_md_cache *c = md_cache_open(s.path("md-cache").c_str(), ro);
        std::string err = testing::internal::GetCapturedStderr();
        std::string shown = "Digest cache <" + s.path("md-cache") + "> is damaged; reading the "
                            "files instead";
        if (ro) {
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(err, shown + "\n");
            EXPECT_EQ(s.read("md-cache"), std::string(8192, 'x'));
            continue;
        }
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(err, shown + " and making it anew\n");
        md_cache_close(c);
        s.write("f", "content\n");
        EXPECT_EQ(run(s.path("md-cache"), {s.path("f")}, false),
                  std::vector<std::string>{md5_of("content\n")});
        EXPECT_EQ(entries(s.path("md-cache")).size(), 1u);
    }
}

// A stored value of the wrong size is not trusted: the file is digested and the entry replaced;
// a short value in the file does not upset the purge either.
TEST(Cache, MalformedValueIsReplaced) {
    ScratchDir s;
    s.write("f", "content\n");
    s.write("other", "other\n");
    std::string cache = s.path("md-cache");
    run(cache, {s.path("f")}, false);
    auto e = entries(cache);
    ASSERT_EQ(e.size(), 1u);
    put_raw(cache, e[0].key, "short");
    put_raw(cache, std::string(32, '\x01'), "xy");

    EXPECT_EQ(run(cache, {s.path("f")}, true), std::vector<std::string>{md5_of("content\n")});
    e = entries(cache);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value.size(), 20u);
}

TEST(Cache, UnreadablePaths) {
    ScratchDir s;
    s.mkdir("dir");
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0666), 0);
    std::string cache = s.path("md-cache");
    kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
    ASSERT_NE(c, nullptr);

    GetResult missing = cache_get(c, s.path("missing"));
    EXPECT_EQ(missing.r, -1);
    EXPECT_EQ(missing.err, "open(\"" + s.path("missing") + "\"): " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(missing.digest, "none");

    // Neither a directory nor a FIFO (which must not block the open) is digested.
    for (const char *name : {"dir", "fifo"}) {
        SCOPED_TRACE(name);
        GetResult g = cache_get(c, s.path(name));
        EXPECT_EQ(g.r, -1);
        std::string prefix = "<" + s.path(name) + "> not a regular file: ";
        EXPECT_EQ(g.err.rfind(prefix, 0), 0u) << g.err;
        EXPECT_EQ(g.digest, "none");
    }
    md_cache_close(c);
    EXPECT_TRUE(entries(cache).empty());
}

// One batch answers every file: known identities from the cache, the others by reading; a file
// marked to be opened first as its identity stands once opened; the names of one file alike, as
// the cache stood when the batch began. Afterwards the cache holds one entry per identity.
TEST(Cache, ABatchAnswersEveryFile) {
    ScratchDir s;
    for (const char *f : {"k1", "k2", "first"})
        s.write(f, std::string("old ") + f + "\n");
    for (const char *f : {"k1", "k2", "first"})
        set_mtime(s.path(f), 1500000000);
    std::string cache = s.path("md-cache");
    run(cache, {s.path("k1"), s.path("k2"), s.path("first")}, false, 100);
    for (const char *f : {"k1", "k2", "first"})
        rewrite_keeping_identity(s.path(f), std::string("new ") + f + "\n");
    s.write("u", "unknown\n");
    ASSERT_EQ(link(s.path("k2").c_str(), s.path("k2-link").c_str()), 0);
    ASSERT_EQ(link(s.path("u").c_str(), s.path("u-link").c_str()), 0);
    stamp_after_changes(cache);

    kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
    ASSERT_NE(c, nullptr);
    auto got = cache_batch(c, {s.path("u"), s.path("k2"), s.path("first"), s.path("k1"),
                               s.path("k2-link"), s.path("u-link")},
                           {0, 0, 1, 0, 0, 0});
    EXPECT_EQ(got[0].err, "");
    const char *want[] = {"unknown\n", "old k2\n", "old first\n", "old k1\n", "old k2\n",
                          "unknown\n"};
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].r, 0);
        EXPECT_EQ(got[i].digest, md5_of(want[i]));
    }
    EXPECT_EQ(md_cache_vacuum(c), 0);
    md_cache_close(c);
    std::vector<std::string> stored;
    for (const Entry &e : entries(cache)) {
        char hex[33] = {0};
        fhex(reinterpret_cast<const unsigned char *>(e.value.data()), 16, hex);
        stored.push_back(hex);
    }
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> expected = {md5_of("unknown\n"), md5_of("old k2\n"),
                                         md5_of("old first\n"), md5_of("old k1\n")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
}

// A file to be opened first (the run may not be able to read it) is opened even when the cache
// knows its identity; then its identity as opened decides. One the cache knows is otherwise
// answered without being opened, even when its name is gone.
TEST(Cache, AFileToBeOpenedFirstIsOpenedEvenWhenKnown) {
    ScratchDir s;
    s.write("f", "content\n");
    set_mtime(s.path("f"), 1500000000);
    std::string cache = s.path("md-cache");
    run(cache, {s.path("f")}, false, 100);
    struct stat st = stat_of(s.path("f"));
    ASSERT_EQ(link(s.path("f").c_str(), s.path("kept").c_str()), 0);
    ASSERT_EQ(unlink(s.path("f").c_str()), 0);   // the identity lives on under "kept"
    stamp_after_changes(cache);
    kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
    ASSERT_NE(c, nullptr);
    kolv_tree dir;
    ASSERT_EQ(tree_open(&dir, s.root.c_str()), 0);
    kolv_pool *pool = pool_open(&dir);
    for (int open_first : {0, 1}) {
        SCOPED_TRACE(open_first);
        kolv_digest_query q;
        md_cache_query(&q, &st, "f", open_first);
        uint32_t failed = 99;
        testing::internal::CaptureStderr();
        int r = md_cache_digests(c, pool, &q, 1, &failed);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, open_first ? -1 : 0);
        EXPECT_EQ(failed, open_first ? 0u : 99u);
        EXPECT_EQ(err, open_first ? "open(\"" + s.path("f") + "\"): " + std::strerror(ENOENT) + "\n"
                                  : "");
        char txt[33] = {0};
        fhex(q.digest, 16, txt);
        if (!open_first) {
            EXPECT_EQ(q.found, 1);
            EXPECT_EQ(txt, md5_of("content\n"));
        }
    }
    pool_close(pool);
    tree_close(&dir);
    md_cache_close(c);
}

// A query without a path is answered by the cache alone: the digest of a known identity, or
// none, and never a read or a message. Without a cache it has no answer.
TEST(Cache, AQueryWithoutAPathNeverReads) {
    ScratchDir s;
    s.write("known", "known content\n");
    set_mtime(s.path("known"), 1500000000);
    s.write("unknown", "unknown content\n");
    std::string cache = s.path("md-cache");
    run(cache, {s.path("known")}, false, 100);
    rewrite_keeping_identity(s.path("known"), "KNOWN CONTENT\n");
    stamp_after_changes(cache);
    kolv_md_cache *c = md_cache_open(cache.c_str(), 1);
    ASSERT_NE(c, nullptr);
    auto got = cache_batch(c, {"?" + s.path("known"), "?" + s.path("unknown")});
    EXPECT_EQ(got[0].r, 0);
    EXPECT_EQ(got[0].err, "");
    EXPECT_EQ(got[0].digest, md5_of("known content\n"));
    EXPECT_EQ(got[1].digest, "none");
    md_cache_close(c);
    got = cache_batch(nullptr, {"?" + s.path("known")});
    EXPECT_EQ(got[0].r, 0);
    EXPECT_EQ(got[0].digest, "none");
}

// Files are read in the batch's order and the first that fails ends it: its message alone, its
// index reported, the files before it answered (and their entries stored), none after it read.
TEST(Cache, ABatchStopsAtTheFirstFileThatFails) {
    for (bool with_cache : {true, false}) {
        SCOPED_TRACE(with_cache);
        ScratchDir s;
        s.write("a", "a\n");
        s.write("c", "c\n");
        std::string cache = s.path("md-cache");
        kolv_md_cache *c = with_cache ? md_cache_open(cache.c_str(), 0) : nullptr;
        uint32_t failed = 0;
        auto got = cache_batch(c, {s.path("a"), s.path("missing"), s.path("gone"), s.path("c")},
                               {}, &failed);
        EXPECT_EQ(got[0].r, -1);
        EXPECT_EQ(failed, 1u);
        EXPECT_EQ(got[0].err, "open(\"" + s.path("missing") + "\"): " + std::strerror(ENOENT) +
                                  "\n");
        EXPECT_EQ(got[0].digest, md5_of("a\n"));
        EXPECT_EQ(got[3].digest, "none");
        if (c) {
            md_cache_close(c);
            auto e = entries(cache);
            ASSERT_EQ(e.size(), 1u);
            EXPECT_EQ(field<uint64_t>(e[0].key, 8), (uint64_t)stat_of(s.path("a")).st_ino);
        }
    }
}

// A file whose identity changed between the look the caller took and its opening is answered for
// the identity it has once opened: from the cache when that is known (the file is then not
// read), and that identity's entry is the one stored.
TEST(Cache, TheFileAsOpenedDecides) {
    ScratchDir s;
    s.write("f", "old content\n");
    set_mtime(s.path("f"), 1500000000);
    std::string cache = s.path("md-cache");
    run(cache, {s.path("f")}, false, 100);
    rewrite_keeping_identity(s.path("f"), "new content\n");
    stamp_after_changes(cache);
    struct stat seen = stat_of(s.path("f"));
    seen.st_mtime = 1400000000;   // as the caller saw it before the file was touched
    kolv_md_cache *c = md_cache_open(cache.c_str(), 0);
    ASSERT_NE(c, nullptr);
    kolv_tree dir;
    ASSERT_EQ(tree_open(&dir, s.root.c_str()), 0);
    kolv_digest_query q;
    md_cache_query(&q, &seen, "f", 0);
    kolv_pool *pool = pool_open(&dir);
    EXPECT_EQ(md_cache_digests(c, pool, &q, 1, nullptr), 0);
    pool_close(pool);
    tree_close(&dir);
    char txt[33] = {0};
    fhex(q.digest, 16, txt);
    EXPECT_EQ(q.found, 1);
    EXPECT_EQ(txt, md5_of("old content\n"));
    md_cache_store(c, &q, 1);
    EXPECT_EQ(md_cache_vacuum(c), 0);
    md_cache_close(c);
    auto e = entries(cache);
    ASSERT_EQ(e.size(), 1u);   // used by this run, so the purge kept it
    EXPECT_EQ(field<uint32_t>(e[0].key, 16), 1500000000u);
}

// Reads begun ahead and then given up (the walk failed before the batch was answered) are
// waited for, and a file kept open to be asked about under the identity it has as opened is
// closed.
TEST(Cache, AbandonedReadsLeaveNothingOpen) {
    ScratchDir s;
    s.write("f", "f\n");
    s.write("g", "g\n");
    kolv_tree dir;
    ASSERT_EQ(tree_open(&dir, s.root.c_str()), 0);
    kolv_pool *pool = pool_open(&dir);
    const int before = open_descriptors();
    kolv_digest_query q[2];
    struct stat seen = stat_of(s.path("f"));
    seen.st_mtime -= 100;   // as the walk saw it before the file was touched
    md_cache_query(&q[0], &seen, "f", 0);
    md_cache_read_ahead(nullptr, pool, q, 1);
    struct stat g = stat_of(s.path("g"));
    md_cache_query(&q[1], &g, "g", 0);
    md_cache_read_ahead(nullptr, pool, q, 2);
    std::string note;
    pool_wait(pool, 0, &note);   // f is open now, waiting to be asked about
    pool_wait(pool, 1, &note);   // g is read and closed
    EXPECT_EQ(open_descriptors(), before + 1);
    md_cache_abandon(pool, q, 2);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(pool_list(pool), nullptr);
    pool_close(pool);
    tree_close(&dir);
}

// Without a cache, files handed to the workers are each read in their own directory, however
// the rows of files of one directory follow each other (one name in several directories, a
// directory met again after another, names at the top, deeper ones), and once the batch is
// answered no directory is left open.
TEST(Cache, FilesOfManyDirectoriesAreReadWhereTheyLie) {
    ScratchDir s;
    const std::vector<std::string> paths = {"a/f", "a/g", "b/f", "a/h", "f",   "c/d/f",
                                            "c/d/g", "c/e/f", "c/f", "bf", "b/f2", "ab/f"};
    for (const auto &p : paths)
        s.write("t/" + p, "content of " + p + "\n");
    kolv_tree tree;
    ASSERT_EQ(tree_open(&tree, s.path("t").c_str()), 0);
    kolv_pool *pool = pool_open(&tree);
    ASSERT_NE(pool, nullptr);
    const int before = open_descriptors();
    std::vector<kolv_digest_query> q(paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        struct stat st = stat_of(s.path("t/" + paths[i]));
        md_cache_query(&q[i], &st, paths[i].c_str(), 0);
        md_cache_read_ahead(nullptr, pool, q.data(), static_cast<uint32_t>(i + 1));
    }
    testing::internal::CaptureStderr();
    int r = md_cache_digests(nullptr, pool, q.data(), static_cast<uint32_t>(q.size()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r, 0);
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(paths[i]);
        char hex[33] = {0};
        fhex(q[i].digest, 16, hex);
        EXPECT_EQ(hex, md5_of("content of " + paths[i] + "\n"));
    }
    EXPECT_EQ(open_descriptors(), before);
    pool_close(pool);
    tree_close(&tree);
}
