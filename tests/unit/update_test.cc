// update_test.cc — the repository scan: pair classification across versions, what is and is
// not recorded, failures that must not yield a version, the digest cache's part in a run, and
// the five-table record written per pair.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cache.h"
#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "md5.h"
#include "md5util.h"
#include "scratch.h"
#include "signals.h"
#include "table.h"
#include "update.h"

namespace {

struct CtxFree {
    void operator()(kolv_db_context *c) const { db_context_free(c); }
};
using Ctx = std::unique_ptr<kolv_db_context, CtxFree>;

struct CacheClose {
    void operator()(kolv_md_cache *c) const { md_cache_close(c); }
};
using Cache = std::unique_ptr<kolv_md_cache, CacheClose>;

kolv_name nm(const std::string &s) {
    kolv_name n;
    std::memset(&n, 0, sizeof n);
    std::memcpy(n.path, s.data(), std::min(s.size(), sizeof n.path - 1));
    return n;
}

template <typename T>
std::string bytes(const T &v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

using Records = std::vector<std::pair<std::string, std::string>>;

// Every key/value of DB in stored order, as raw bytes.
Records records(DB *db) {
    Records out;
    DBC *cur = nullptr;
    if (db->cursor(db, nullptr, &cur, 0) != 0) {
        ADD_FAILURE() << "cursor";
        return out;
    }
    DBT k, d;
    std::memset(&k, 0, sizeof k);
    std::memset(&d, 0, sizeof d);
    while (cur->c_get(cur, &k, &d, DB_NEXT) == 0)
        out.emplace_back(std::string(static_cast<char *>(k.data), k.size),
                         std::string(static_cast<char *>(d.data), d.size));
    cur->c_close(cur);
    return out;
}

std::optional<kolv_nrecno> nrecno_of(kolv_db_context *c, const std::string &path) {
    kolv_name n = nm(path);
    kolv_nrecno r;
    if (get_nrecno_by_name(c, &n, &r, 0) != 1)
        return std::nullopt;
    return r;
}

// "first/last" of the pair PATH with CONTENT, or "none".
std::string seen(kolv_db_context *c, const std::string &path, const std::string &content) {
    auto r = nrecno_of(c, path);
    if (!r)
        return "none";
    kolv_md md = digest_of(content);
    kolv_meta m;
    if (get_meta_by_nrecno_md(c, &*r, &md, &m) != 1)
        return "none";
    return std::to_string(m.first_seen) + "/" + std::to_string(m.last_seen);
}

std::string current_hex(kolv_db_context *c, const std::string &path) {
    kolv_name n = nm(path);
    kolv_md md;
    return get_current_md_by_name(c, &n, &md) == 1 ? md_hex(md) : "none";
}

// Every pair of the snapshot as "name digest first last", sorted.
std::vector<std::string> pairs(kolv_db_context *c) {
    std::vector<std::string> out;
    for (auto &[k, v] : records(c->db_id_meta)) {
        kolv_id id;
        kolv_meta m;
        kolv_name n;
        std::memcpy(&id, k.data(), sizeof id);
        std::memcpy(&m, v.data(), sizeof m);
        EXPECT_EQ(get_name_by_nrecno(c, &id.nrecno, &n), 1);
        out.push_back(std::string(n.path) + " " + md_hex(id.md) + " " +
                      std::to_string(m.first_seen) + " " + std::to_string(m.last_seen));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> names(kolv_db_context *c) {
    std::vector<std::string> out;
    for (auto &r : records(c->db_nrecno_name))
        out.push_back(r.second);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The order in which a walk meets the top-level names of DIR (hidden ones left out).
std::vector<std::string> dir_order(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    if (d)
        closedir(d);
    return out;
}

void set_mtime(const std::string &path, time_t t) {
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << std::strerror(errno);
}

struct stat stat_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

struct CacheEntry {
    uint64_t dev, inode, size;
    uint32_t date, stamp;
    std::string digest;
};

// The entries of the cache file FN (read while no handle has it open).
std::vector<CacheEntry> cache_entries(const std::string &fn) {
    std::vector<CacheEntry> out;
    DB *db = nullptr;
    if (db_create(&db, nullptr, 0) != 0)
        return out;
    if (db->open(db, nullptr, fn.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0) == 0) {
        for (auto &[k, v] : records(db)) {
            EXPECT_EQ(k.size(), 32u);
            EXPECT_EQ(v.size(), 20u);
            CacheEntry e;
            std::memcpy(&e.dev, k.data(), 8);
            std::memcpy(&e.inode, k.data() + 8, 8);
            std::memcpy(&e.date, k.data() + 16, 4);
            std::memcpy(&e.size, k.data() + 24, 8);
            std::memcpy(&e.stamp, v.data() + 16, 4);
            e.digest = v.substr(0, 16);
            out.push_back(e);
        }
    }
    db->close(db, 0);
    return out;
}

// Restamps the entries of the cache file FN for the inode INO two seconds ahead, as a run after
// every change made so far would have stamped them: a rewrite that kept the file's identity
// still changed its status change time, after which no earlier entry is trusted. File times
// come from a finer clock than time(), which may still tell the second before.
void stamp_after_changes(const std::string &fn, uint64_t ino) {
    DB *db = nullptr;
    ASSERT_EQ(db_create(&db, nullptr, 0), 0);
    ASSERT_EQ(db->open(db, nullptr, fn.c_str(), nullptr, DB_BTREE, 0, 0), 0);
    uint32_t stamp = static_cast<uint32_t>(time(nullptr)) + 2;
    for (auto &[k, v] : records(db)) {
        uint64_t inode;
        std::memcpy(&inode, k.data() + 8, 8);
        if (inode != ino)
            continue;
        std::string value = v;
        std::memcpy(value.data() + 16, &stamp, sizeof stamp);
        DBT key = table_dbt(k.data(), k.size()), data = table_dbt(value.data(), value.size());
        EXPECT_EQ(db->put(db, nullptr, &key, &data, 0), 0);
    }
    db->close(db, 0);
}

class Update : public ::testing::Test {
protected:
    ScratchDir s;
    Ctx c;

    void SetUp() override {
        s.mkdir("repo");
        c.reset(db_context_open(nullptr, 1));
        ASSERT_TRUE(c);
    }

    std::string repo(const std::string &rel = "") const {
        return rel.empty() ? s.path("repo") : s.path("repo/" + rel);
    }

    // One update of the repository, as the command runs it: from inside the repository. HELD
    // asks for the guard against recording an empty tree.
    int run(kolv_md_cache *cache = nullptr, kolv_db_context *ctx = nullptr,
            uint64_t *held = nullptr) {
        EXPECT_EQ(chdir(repo().c_str()), 0);
        int r = update(ctx ? ctx : c.get(), cache, held);
        EXPECT_EQ(chdir(s.root.c_str()), 0);
        return r;
    }

    // As run(), with standard error captured into ERR.
    int run_capturing(std::string *err, kolv_md_cache *cache = nullptr) {
        testing::internal::CaptureStderr();
        int r = run(cache);
        *err = testing::internal::GetCapturedStderr();
        return r;
    }

    std::string cache_file() const { return repo(".kolv/md-cache"); }

    Cache open_cache(int ro = 0) {
        s.mkdir("repo/.kolv");
        return Cache(md_cache_open(cache_file().c_str(), ro));
    }

    // An update through a cache opened for this run alone, its entries stamped AGE seconds in
    // the past so that a later run's purge can tell them apart; purged afterwards when PURGE.
    int run_cached(int age = 0, bool purge = false) {
        Cache cache = open_cache();
        EXPECT_TRUE(cache);
        if (!cache)
            return -1;
        cache->timestamp -= age;
        int r = run(cache.get());
        if (r == 0 && purge) {
            EXPECT_EQ(md_cache_vacuum(cache.get()), 0);
        }
        return r;
    }
};

TEST_F(Update, UnchangedTreeTwiceAdvancesLastSeenOnly) {
    s.write("repo/a", "alpha\n");
    s.write("repo/d/b", "beta\n");
    uint32_t before = static_cast<uint32_t>(time(nullptr));

    ASSERT_EQ(run(), 0);
    EXPECT_EQ(c->version, 1u);
    EXPECT_EQ(seen(c.get(), "a", "alpha\n"), "1/1");
    EXPECT_EQ(seen(c.get(), "d/b", "beta\n"), "1/1");

    args.verbose_flag = 1;
    std::string err;
    ASSERT_EQ(run_capturing(&err), 0);
    uint32_t after = static_cast<uint32_t>(time(nullptr));

    std::vector<std::string> l = lines(err);
    ASSERT_EQ(l.size(), 3u) << err;
    EXPECT_EQ(l.back(), "Wrote version 2.");
    l.pop_back();
    std::sort(l.begin(), l.end());
    EXPECT_EQ(l, (std::vector<std::string>{"a: File still available",
                                           "d/b: File still available"}));

    EXPECT_EQ(c->version, 2u);
    EXPECT_EQ(seen(c.get(), "a", "alpha\n"), "1/2");
    EXPECT_EQ(seen(c.get(), "d/b", "beta\n"), "1/2");
    EXPECT_EQ(names(c.get()), (std::vector<std::string>{"a", "d/b"}));
    EXPECT_EQ(records(c->db_id_meta).size(), 2u);

    uint32_t t1 = get_version_timestamp(c.get(), 1), t2 = get_version_timestamp(c.get(), 2);
    EXPECT_GE(t1, before);
    EXPECT_LE(t1, t2);
    EXPECT_LE(t2, after);
    EXPECT_EQ(c->timestamp, t2);
    EXPECT_EQ(records(c->db_version_timestamp).size(), 2u);
}

// Asked to, an update refuses a tree without a regular file over a latest version that holds
// files, and records nothing; anything else it records as ever.
TEST_F(Update, EmptyTreeOverFilesIsRefusedOnlyWhenAsked) {
    s.write("repo/x", "x\n");
    s.write("repo/d/y", "y\n");
    s.write("repo/d/z", "x\n");   // a second name of x's content: pairs count, not digests
    uint64_t held = 0;
    ASSERT_EQ(run(nullptr, nullptr, &held), 0);
    EXPECT_EQ(c->version, 1u);
    uint32_t t1 = c->timestamp;

    ASSERT_EQ(unlink(repo("x").c_str()), 0);
    ASSERT_EQ(unlink(repo("d/y").c_str()), 0);
    ASSERT_EQ(unlink(repo("d/z").c_str()), 0);
    ASSERT_EQ(symlink("x", repo("link").c_str()), 0);   // not a regular file
    s.write("repo/.hidden", "h\n");                     // not recorded
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(nullptr, nullptr, &held), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(held, 3u);
    EXPECT_EQ(c->version, 1u);
    EXPECT_EQ(c->timestamp, t1);
    EXPECT_EQ(records(c->db_version_timestamp).size(), 1u);
    EXPECT_EQ(seen(c.get(), "x", "x\n"), "1/1");

    // Without the guard the deletions are recorded; the next empty tree holds nothing to lose.
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(c->version, 2u);
    EXPECT_EQ(current_hex(c.get(), "x"), "none");
    EXPECT_EQ(run(nullptr, nullptr, &held), 0);
    EXPECT_EQ(c->version, 3u);
}

TEST_F(Update, EmptyTreeOfANewSnapshotIsRecorded) {
    uint64_t held = 0;
    ASSERT_EQ(run(nullptr, nullptr, &held), 0);
    EXPECT_EQ(c->version, 1u);
    EXPECT_EQ(records(c->db_version_timestamp).size(), 1u);
}

TEST_F(Update, DeletedThenRestoredFileStartsAfresh) {
    s.write("repo/x", "x\n");
    s.write("repo/y", "y\n");
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(unlink(repo("x").c_str()), 0);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(seen(c.get(), "x", "x\n"), "1/1");
    EXPECT_EQ(seen(c.get(), "y", "y\n"), "1/2");
    EXPECT_EQ(current_hex(c.get(), "x"), "none");

    s.write("repo/x", "x\n");
    ASSERT_EQ(unlink(repo("y").c_str()), 0);
    args.verbose_flag = 1;
    std::string err;
    ASSERT_EQ(run_capturing(&err), 0);
    EXPECT_EQ(err, "x: File reappeared\nWrote version 3.\n");
    EXPECT_EQ(seen(c.get(), "x", "x\n"), "3/3");
    EXPECT_EQ(current_hex(c.get(), "x"), md_hex(digest_of("x\n")));
    EXPECT_EQ(seen(c.get(), "y", "y\n"), "1/2");
}

TEST_F(Update, EditedFileFormsANewPairAndKeepsTheOld) {
    s.write("repo/x", "one\n");
    ASSERT_EQ(run(), 0);
    s.write("repo/x", "two\n");
    args.verbose_flag = 1;
    std::string err;
    ASSERT_EQ(run_capturing(&err), 0);
    EXPECT_EQ(err, "x: File is new\nWrote version 2.\n");

    EXPECT_EQ(seen(c.get(), "x", "one\n"), "1/1");
    EXPECT_EQ(seen(c.get(), "x", "two\n"), "2/2");
    auto r = nrecno_of(c.get(), "x");
    ASSERT_TRUE(r);
    kolv_md last;
    ASSERT_EQ(get_last_md_by_nrecno(c.get(), &*r, &last), 1);
    EXPECT_EQ(md_hex(last), md_hex(digest_of("two\n")));
    EXPECT_EQ(names(c.get()), std::vector<std::string>{"x"});
    EXPECT_EQ(records(c->db_nrecno_md).size(), 2u);
    EXPECT_EQ(records(c->db_md_nrecno).size(), 2u);

    // Back to the first content: the old pair is reused and seen anew.
    s.write("repo/x", "one\n");
    ASSERT_EQ(run_capturing(&err), 0);
    EXPECT_EQ(err, "x: File reappeared\nWrote version 3.\n");
    EXPECT_EQ(seen(c.get(), "x", "one\n"), "3/3");
    EXPECT_EQ(seen(c.get(), "x", "two\n"), "2/2");
    EXPECT_EQ(records(c->db_id_meta).size(), 2u);
    EXPECT_EQ(current_hex(c.get(), "x"), md_hex(digest_of("one\n")));
}

TEST_F(Update, OneContentUnderSeveralNamesKeepsTheNameVisitedLast) {
    for (const char *n : {"a", "b", "c", "d"})
        s.write(std::string("repo/") + n, "same\n");
    ASSERT_EQ(run(), 0);

    std::vector<std::string> order = dir_order(repo());
    ASSERT_EQ(order.size(), 4u);
    kolv_md md = digest_of("same\n");
    auto md_names = records(c->db_md_nrecno);
    EXPECT_EQ(md_names.size(), 4u);
    auto last = records(c->db_md_lastnrecno);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].first, bytes(md));
    auto expected = nrecno_of(c.get(), order.back());
    ASSERT_TRUE(expected);
    EXPECT_EQ(last[0].second, bytes(*expected));
    kolv_nrecno cur;
    ASSERT_EQ(get_current_nrecno_by_md(c.get(), &md, &cur), 1);
    EXPECT_EQ(cur.recno, expected->recno);
}

TEST_F(Update, RecordsRegularFilesOnly) {
    s.write("repo/a", "a\n");
    s.write("repo/d/f", "f\n");
    s.write("repo/.hidden", "h\n");
    s.write("repo/.hd/g", "g\n");
    s.write("repo/d/.inner", "i\n");
    ASSERT_EQ(symlink("a", repo("la").c_str()), 0);
    ASSERT_EQ(symlink("d", repo("ld").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", repo("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(repo("fifo").c_str(), 0666), 0);   // opening it would block the walk
    ASSERT_EQ(mkdir(repo("empty").c_str(), 0777), 0);

    std::string err;
    ASSERT_EQ(run_capturing(&err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(names(c.get()), (std::vector<std::string>{"a", "d/f"}));
    EXPECT_EQ(pairs(c.get()), (std::vector<std::string>{"a " + md_hex(digest_of("a\n")) + " 1 1",
                                                        "d/f " + md_hex(digest_of("f\n")) + " 1 1"}));
}

TEST_F(Update, DeviceNodesAreNotRecorded) {
    if (mknod(repo("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    s.write("repo/a", "a\n");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(names(c.get()), std::vector<std::string>{"a"});
}

TEST_F(Update, EmptyRepositoryStillGetsAVersion) {
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(c->version, 1u);
    EXPECT_EQ(records(c->db_version_timestamp).size(), 1u);
    EXPECT_EQ(records(c->db_id_meta).size(), 0u);
    EXPECT_EQ(records(c->db_nrecno_name).size(), 0u);
    EXPECT_EQ(c->timestamp, get_version_timestamp(c.get(), 1));
}

TEST_F(Update, InterruptCancelsWithoutAVersion) {
    s.write("repo/a", "a\n");
    interrupted = 1;
    std::string err;
    EXPECT_EQ(run_capturing(&err), -1);
    EXPECT_EQ(err, "Canceled.\n");
    EXPECT_EQ(c->version, 0u);
    EXPECT_EQ(records(c->db_version_timestamp).size(), 0u);
    EXPECT_EQ(records(c->db_id_meta).size(), 0u);
}

// Runs an update of ROOT/repo in a child process that, when this test runs as root, gives up
// root's right to read everything, so that permissions bite. Returns "result version
// version_timestamp-entries" and the child's standard error.
std::pair<std::string, std::string> update_unprivileged(const ScratchDir &s) {
    std::string out_fn = s.path("child.out"), err_fn = s.path("child.err");
    bool root = geteuid() == 0;
    if (root) {
        std::string cmd = "chown -R 65534:65534 '" + s.root + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        int efd = open(err_fn.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        FILE *out = fopen(out_fn.c_str(), "w");
        if (efd < 0 || !out || dup2(efd, 2) < 0)
            _exit(3);
        kolv_db_context *c = db_context_open(nullptr, 1);
        if (!c || chdir(s.path("repo").c_str()) != 0)
            _exit(4);
        int r = update(c, nullptr, nullptr);
        fprintf(out, "%d %u %zu", r, c->version, records(c->db_version_timestamp).size());
        fclose(out);
        fflush(stderr);
        db_context_free(c);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    return {s.read("child.out"), s.read("child.err")};
}

TEST_F(Update, UnreadableEntriesFailTheUpdate) {
    const struct {
        const char *entry;
        bool dir;
        const char *err;
    } cases[] = {
        {"secret", false, "open(\"secret\"): Permission denied\n"},
        {"sub/secret", false, "open(\"sub/secret\"): Permission denied\n"},
        {"locked", true, "opendir(\"locked\"): Permission denied\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.entry);
        ScratchDir t;
        t.write("repo/ok", "ok\n");
        if (k.dir)
            t.write(std::string("repo/") + k.entry + "/inside", "in\n");
        else
            t.write(std::string("repo/") + k.entry, "secret\n");
        ASSERT_EQ(chmod(t.path(std::string("repo/") + k.entry).c_str(), 0), 0);
        auto [out, err] = update_unprivileged(t);
        EXPECT_EQ(out, "-1 0 0");
        EXPECT_EQ(err, k.err);
    }
}

TEST_F(Update, PathsUpToTheRecordWidthAreKeptWhole) {
    std::string dir = std::string(120, 'd') + "/" + std::string(120, 'e');
    std::string name = dir + "/" + std::string(17, 'f');
    ASSERT_EQ(name.size(), 259u);
    s.write("repo/" + name, "long\n");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(names(c.get()), std::vector<std::string>{name});
    EXPECT_EQ(current_hex(c.get(), name), md_hex(digest_of("long\n")));
}

TEST_F(Update, LongerPathsFailTheUpdateRatherThanGoMissing) {
    std::string dir = std::string(120, 'd') + "/" + std::string(120, 'e');
    std::string name = dir + "/" + std::string(18, 'f');
    ASSERT_EQ(name.size(), 260u);
    s.write("repo/a", "a\n");
    s.write("repo/" + name, "long\n");
    std::string err;
    EXPECT_EQ(run_capturing(&err), -1);
    EXPECT_EQ(err, "Path too long: " + name + "\n");
    EXPECT_EQ(c->version, 0u);
    EXPECT_EQ(records(c->db_version_timestamp).size(), 0u);
    // No shortened name of it anywhere.
    for (const std::string &n : names(c.get()))
        EXPECT_EQ(name.rfind(n, 0), std::string::npos) << n;
}

// An update asks the cache about every file and records its answers: a file whose identity the
// cache knows is not read (its bytes changed, its identity did not), one of a new identity is;
// afterwards the cache holds one entry per identity (a file under two names has one), stamped
// by the run; a read-only cache is left as it was. Without the cache every file is read.
TEST_F(Update, TheCacheAnswersForEveryFileAndLearnsWhatTheRunSaw) {
    s.write("repo/x", "aaaa");
    s.write("repo/y", "yyyy");
    s.write("repo/d/z", "zz");
    for (const char *f : {"x", "y", "d/z"})
        set_mtime(repo(f), 1500000000);   // long before the entries are stamped
    ASSERT_EQ(link(repo("y").c_str(), repo("d/y2").c_str()), 0);
    ASSERT_EQ(run_cached(100), 0);
    struct stat x0 = stat_of(repo("x"));

    s.write("repo/x", "bbbb");   // same size and inode, modification time put back
    set_mtime(repo("x"), x0.st_mtime);
    stamp_after_changes(cache_file(), x0.st_ino);
    s.write("repo/d/z", "z2");
    set_mtime(repo("d/z"), 1500000010);
    uint32_t stamp = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(run_cached(0, true), 0);
    EXPECT_EQ(current_hex(c.get(), "x"), md_hex(digest_of("aaaa")));
    EXPECT_EQ(seen(c.get(), "x", "aaaa"), "1/2");
    EXPECT_EQ(current_hex(c.get(), "d/z"), md_hex(digest_of("z2")));
    EXPECT_EQ(current_hex(c.get(), "d/y2"), md_hex(digest_of("yyyy")));
    std::vector<std::string> got;
    for (const CacheEntry &e : cache_entries(cache_file())) {
        kolv_md m;
        std::memcpy(m.digest, e.digest.data(), sizeof m.digest);
        EXPECT_GE(e.stamp, stamp);
        EXPECT_LE(e.stamp, stamp + 5);
        got.push_back(std::to_string(e.date - 1500000000) + " " + md_hex(m));
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {"0 " + md_hex(digest_of("aaaa")), "0 " + md_hex(digest_of("yyyy")),
                                     "10 " + md_hex(digest_of("z2"))};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    stamp_after_changes(cache_file(), x0.st_ino);   // the run stamped it in x's second
    std::string before = s.read("repo/.kolv/md-cache");
    s.write("repo/w", "new\n");
    {
        Cache ro = open_cache(1);
        ASSERT_TRUE(ro);
        ASSERT_EQ(run(ro.get()), 0);
        EXPECT_EQ(md_cache_vacuum(ro.get()), 0);
    }
    EXPECT_EQ(s.read("repo/.kolv/md-cache"), before);
    EXPECT_EQ(current_hex(c.get(), "w"), md_hex(digest_of("new\n")));
    EXPECT_EQ(current_hex(c.get(), "x"), md_hex(digest_of("aaaa")));

    ASSERT_EQ(run(), 0);
    EXPECT_EQ(current_hex(c.get(), "x"), md_hex(digest_of("bbbb")));
}

TEST_F(Update, NoCacheGivesTheSameSnapshot) {
    s.write("repo/a", "a\n");
    s.write("repo/d/b", "b\n");
    s.write("repo/d/e/c", std::string(3 << 20, 'c'));   // read through mapped windows
    s.write("repo/same", "a\n");
    Ctx other(db_context_open(nullptr, 1));
    ASSERT_TRUE(other);

    ASSERT_EQ(run_cached(), 0);
    ASSERT_EQ(run(nullptr, other.get()), 0);
    s.write("repo/d/b", "b2\n");
    ASSERT_EQ(unlink(repo("a").c_str()), 0);
    ASSERT_EQ(run_cached(), 0);   // mostly hits now
    ASSERT_EQ(run(nullptr, other.get()), 0);

    EXPECT_EQ(pairs(c.get()), pairs(other.get()));
    EXPECT_EQ(names(c.get()), names(other.get()));
    EXPECT_EQ(c->version, other->version);
    EXPECT_EQ(pairs(c.get()).size(), 5u);
}

TEST_F(Update, WriteEntryFillsTheFivePairTables) {
    kolv_name n = nm("a/b");
    kolv_md d = digest_of("D"), e = digest_of("E");
    kolv_meta m33 = {3, 3}, m34 = {3, 4}, m55 = {5, 5};
    kolv_nrecno one = {1};

    ASSERT_EQ(write_entry(c.get(), &n, &d, &m33), 0);
    EXPECT_EQ(c->modified, 1);
    EXPECT_EQ(records(c->db_nrecno_name), (Records{{bytes(one), "a/b"}}));
    kolv_nhash h = {csum_name(&n)};
    EXPECT_EQ(records(c->db_nhash_nrecno), (Records{{bytes(h), bytes(one)}}));
    kolv_id id = {d, one};
    EXPECT_EQ(records(c->db_id_meta), (Records{{bytes(id), bytes(m33)}}));
    EXPECT_EQ(records(c->db_md_nrecno), (Records{{bytes(d), bytes(one)}}));
    EXPECT_EQ(records(c->db_nrecno_md), (Records{{bytes(one), bytes(d)}}));
    EXPECT_EQ(records(c->db_md_lastnrecno), (Records{{bytes(d), bytes(one)}}));
    EXPECT_EQ(records(c->db_nrecno_lastmd), (Records{{bytes(one), bytes(d)}}));

    // The same pair again: the indexes with duplicates keep it once.
    ASSERT_EQ(write_entry(c.get(), &n, &d, &m34), 0);
    EXPECT_EQ(records(c->db_id_meta), (Records{{bytes(id), bytes(m34)}}));
    EXPECT_EQ(records(c->db_md_nrecno), (Records{{bytes(d), bytes(one)}}));
    EXPECT_EQ(records(c->db_nrecno_md), (Records{{bytes(one), bytes(d)}}));

    // New content under the same name.
    ASSERT_EQ(write_entry(c.get(), &n, &e, &m55), 0);
    kolv_id ide = {e, one};
    Records id_meta = {{bytes(id), bytes(m34)}, {bytes(ide), bytes(m55)}};
    std::sort(id_meta.begin(), id_meta.end());
    EXPECT_EQ(records(c->db_id_meta), id_meta);
    EXPECT_EQ(records(c->db_nrecno_lastmd), (Records{{bytes(one), bytes(e)}}));
    Records md_last = {{bytes(d), bytes(one)}, {bytes(e), bytes(one)}};
    std::sort(md_last.begin(), md_last.end());
    EXPECT_EQ(records(c->db_md_lastnrecno), md_last);
    EXPECT_EQ(records(c->db_nrecno_md).size(), 2u);
    EXPECT_EQ(records(c->db_nrecno_name).size(), 1u);
}

}  // namespace

namespace {

void put_raw(DB *db, const std::string &k, const std::string &v) {
    ASSERT_EQ(dbput(db, k.data(), k.size(), v.data(), v.size(), 0), 1);
}

void del_pair(DB *db, const std::string &k, const std::string &v) {
    DBC *cur = nullptr;
    ASSERT_EQ(db->cursor(db, nullptr, &cur, 0), 0);
    DBT key, data;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    key.data = const_cast<char *>(k.data());
    key.size = static_cast<u_int32_t>(k.size());
    data.data = const_cast<char *>(v.data());
    data.size = static_cast<u_int32_t>(v.size());
    EXPECT_EQ(cur->c_get(cur, &key, &data, DB_GET_BOTH), 0);
    EXPECT_EQ(cur->c_del(cur, 0), 0);
    cur->c_close(cur);
}

// The regular files below DIR in the order a scan meets them: each directory in the order it
// reads, hidden entries left out, a subdirectory's files where the subdirectory is met.
std::vector<std::string> walk_order(const std::string &dir, const std::string &below = "") {
    std::vector<std::string> out;
    for (const std::string &e : dir_order(below.empty() ? dir : dir + "/" + below)) {
        std::string rel = below.empty() ? e : below + "/" + e;
        struct stat st;
        if (lstat((dir + "/" + rel).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            for (const std::string &f : walk_order(dir, rel))
                out.push_back(f);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back(rel);
        }
    }
    return out;
}

size_t place(const std::vector<std::string> &order, const std::string &file) {
    return static_cast<size_t>(std::find(order.begin(), order.end(), file) - order.begin());
}

Records sorted(Records r) {
    std::sort(r.begin(), r.end());
    return r;
}

// The number of the name FILE in C, as stored.
std::string number_of(kolv_db_context *c, const std::string &file) {
    auto n = nrecno_of(c, file);
    EXPECT_TRUE(n) << file;
    return n ? bytes(*n) : std::string();
}

}  // namespace

// A snapshot's tables may disagree with each other (a damaged or crafted snapshot). An update
// writes over what it finds, so that every table holds exactly the records of the files it saw;
// only a damaged record of a pair it must read fails the run. Recorded in one batch and with
// --verbose (each file on its own): a content under two names and a file under two names (one
// identity twice in a batch) included. The cache of a failed run keeps the entries of the files
// up to the failing one.
TEST_F(Update, DamagedRecordsAreWrittenOver) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a", "A\n"}, {"b", "B\n"}, {"d/a2", "A\n"}, {"n", "N\n"}, {"d/link", "B\n"}};
    auto content = [&](const std::string &file) {
        for (auto &[f, text] : files)
            if (f == file)
                return text;
        ADD_FAILURE() << file;
        return std::string();
    };
    auto known = [](const std::string &f) { return f == "a" || f == "b" || f == "d/a2"; };
    struct Damage {
        const char *what;
        // A and B are the names "a" and "b"; NEXT the content of the next name entered.
        void (*apply)(kolv_db_context *c, const std::string &a, const std::string &b,
                      const std::string &next);
    };
    const Damage damages[] = {
        {"none", [](kolv_db_context *, const std::string &, const std::string &,
                    const std::string &) {}},
        {"md_lastnrecno value of 2 bytes",
         [](kolv_db_context *c, const std::string &, const std::string &, const std::string &) {
             put_raw(c->db_md_lastnrecno, bytes(digest_of("A\n")), "xy");
         }},
        {"md_lastnrecno names another file",
         [](kolv_db_context *c, const std::string &, const std::string &b, const std::string &) {
             put_raw(c->db_md_lastnrecno, bytes(digest_of("A\n")), number_of(c, b));
         }},
        {"nrecno_lastmd value of 3 bytes",
         [](kolv_db_context *c, const std::string &a, const std::string &, const std::string &) {
             put_raw(c->db_nrecno_lastmd, number_of(c, a), "xyz");
         }},
        {"nrecno_lastmd holds another digest",
         [](kolv_db_context *c, const std::string &a, const std::string &, const std::string &) {
             put_raw(c->db_nrecno_lastmd, number_of(c, a), bytes(digest_of("B\n")));
         }},
        {"md_nrecno and nrecno_md lack a pair",
         [](kolv_db_context *c, const std::string &a, const std::string &, const std::string &) {
             del_pair(c->db_md_nrecno, bytes(digest_of("A\n")), number_of(c, a));
             del_pair(c->db_nrecno_md, number_of(c, a), bytes(digest_of("A\n")));
         }},
        {"id_meta holds the pair of the next new name",
         [](kolv_db_context *c, const std::string &, const std::string &, const std::string &next) {
             put_raw(c->db_id_meta, bytes(kolv_id{digest_of(next), {4}}), bytes(kolv_meta{1, 1}));
         }},
        {"id_meta holds 5 bytes for the pair of the next new name",
         [](kolv_db_context *c, const std::string &, const std::string &, const std::string &next) {
             put_raw(c->db_id_meta, bytes(kolv_id{digest_of(next), {4}}), "12345");
         }},
        {"id_meta holds 5 bytes for a known pair",
         [](kolv_db_context *c, const std::string &a, const std::string &, const std::string &) {
             put_raw(c->db_id_meta, bytes(digest_of("A\n")) + number_of(c, a), "12345");
         }},
    };
    uint32_t stamp = static_cast<uint32_t>(time(nullptr)) + 60;   // after every modification

    for (const Damage &d : damages)
        for (int verbose = 0; verbose < 2; verbose++) {
            SCOPED_TRACE(std::string(d.what) + (verbose ? ", verbose" : ""));
            for (const char *f : {"n", "d/link"})
                unlink(repo(f).c_str());
            unlink(cache_file().c_str());
            for (const char *f : {"a", "b", "d/a2"})
                s.write(std::string("repo/") + f, content(f));
            Ctx ctx(db_context_open(nullptr, 1));
            ASSERT_TRUE(ctx);
            std::vector<std::string> first_order = walk_order(repo());
            {
                Cache cache = open_cache();
                ASSERT_TRUE(cache);
                cache->timestamp = stamp;
                ASSERT_EQ(run(cache.get(), ctx.get()), 0);
            }
            s.write("repo/n", "N\n");
            ASSERT_EQ(link(repo("b").c_str(), repo("d/link").c_str()), 0);
            std::vector<std::string> order = walk_order(repo());
            ASSERT_EQ(order.size(), 5u);
            bool n_first = place(order, "n") < place(order, "d/link");
            d.apply(ctx.get(), "a", "b", n_first ? "N\n" : "B\n");

            args.verbose_flag = verbose;
            Cache cache = open_cache();
            ASSERT_TRUE(cache);
            cache->timestamp = stamp + 1;
            testing::internal::CaptureStderr();
            int result = run(cache.get(), ctx.get());
            std::string err = testing::internal::GetCapturedStderr();
            args.verbose_flag = 0;
            cache.reset();

            bool refused = std::strcmp(d.what, "id_meta holds 5 bytes for a known pair") == 0;
            // The files the run reached: all, or those up to "a", whose record it refused.
            size_t reached = refused ? place(order, "a") + 1 : order.size();
            std::string want_err;
            for (size_t i = 0; verbose && i < reached - (refused ? 1 : 0); i++)
                want_err += order[i] + (known(order[i]) ? ": File still available\n"
                                                        : ": File is new\n");
            want_err += refused ? "Database inconsistency\n" : verbose ? "Wrote version 2.\n" : "";
            EXPECT_EQ(result, refused ? -1 : 0);
            EXPECT_EQ(err, want_err);

            // One entry per identity: the known files' as the first run stored them, the new
            // file's stored by this run when it reached the file.
            std::vector<std::string> want_cache, got_cache;
            for (std::string f : {"a", "b", "d/a2", "n"}) {
                bool seen = place(order, f) < reached;
                if (seen || f != "n")
                    want_cache.push_back(f + (f == "n" ? " 1 " : " 0 ") +
                                         md_hex(digest_of(content(f))));
            }
            for (const CacheEntry &e : cache_entries(cache_file())) {
                std::string file = "?";
                for (const char *f : {"a", "b", "d/a2", "n"})
                    if (stat_of(repo(f)).st_ino == e.inode)
                        file = f;
                kolv_md m;
                std::memcpy(m.digest, e.digest.data(), sizeof m.digest);
                got_cache.push_back(file + " " + std::to_string(e.stamp - stamp) + " " + md_hex(m));
            }
            std::sort(want_cache.begin(), want_cache.end());
            std::sort(got_cache.begin(), got_cache.end());
            EXPECT_EQ(got_cache, want_cache);
            if (refused)
                continue;   // a failed run's tables are thrown away

            Records id_meta, md_nrecno, nrecno_md, md_last, nrecno_last;
            for (const std::string &f : order) {
                std::string n = number_of(ctx.get(), f), m = bytes(digest_of(content(f)));
                id_meta.push_back({m + n, bytes(kolv_meta{known(f) ? 1u : 2u, 2})});
                md_nrecno.push_back({m, n});
                nrecno_md.push_back({n, m});
                nrecno_last.push_back({n, m});
            }
            for (const char *text : {"A\n", "B\n", "N\n"}) {
                std::string last;   // of the files with this content, the one met last
                for (const std::string &f : order)
                    if (content(f) == text)
                        last = f;
                md_last.push_back({bytes(digest_of(text)), number_of(ctx.get(), last)});
            }
            EXPECT_EQ(records(ctx->db_id_meta), sorted(id_meta));
            EXPECT_EQ(records(ctx->db_md_nrecno), sorted(md_nrecno));
            EXPECT_EQ(records(ctx->db_nrecno_md), sorted(nrecno_md));
            EXPECT_EQ(records(ctx->db_md_lastnrecno), sorted(md_last));
            EXPECT_EQ(records(ctx->db_nrecno_lastmd), sorted(nrecno_last));
            // Names are numbered in walk order: the first version's files, then the new ones.
            std::vector<std::string> numbered, want_numbered = first_order;
            for (const std::string &f : order)
                if (!known(f))
                    want_numbered.push_back(f);
            for (auto &[k, v] : records(ctx->db_nrecno_name))
                numbered.push_back(v);
            EXPECT_EQ(numbered, want_numbered);
            EXPECT_EQ(records(ctx->db_nhash_nrecno).size(), 5u);
        }
}

// Thousands of pairs written at once, over tables that already hold some of them and disagree
// in places, leave the five pair tables as writing the pairs one at a time leaves them: the
// lookups in the other tables, made alongside the writes of the first, miss nothing.
TEST_F(Update, ManyEntriesAtOnceLeaveWhatOneByOneLeaves) {
    constexpr uint32_t N = 6000;
    std::vector<kolv_id> ids(N);
    std::vector<kolv_meta> metas(N, kolv_meta{2, 2});
    for (uint32_t i = 0; i < N; i++)   // contents under several names, names with several
        ids[i] = kolv_id{digest_of(std::to_string(i % 3500)), {1 + i % 5000}};
    std::vector<kolv_meta> before(N, kolv_meta{1, 1});
    Ctx at_once(db_context_open(nullptr, 1)), one_by_one(db_context_open(nullptr, 1));
    ASSERT_TRUE(at_once && one_by_one);
    for (kolv_db_context *ctx : {at_once.get(), one_by_one.get()}) {
        for (uint32_t i = 0; i < N; i += 3)
            ASSERT_EQ(write_entries(ctx, &ids[i], &before[i], 1), 0);
        put_raw(ctx->db_md_lastnrecno, bytes(ids[3].md), "xy");
        put_raw(ctx->db_nrecno_lastmd, bytes(ids[6].nrecno), bytes(ids[9].md));
        del_pair(ctx->db_md_nrecno, bytes(ids[12].md), bytes(ids[12].nrecno));
        del_pair(ctx->db_nrecno_md, bytes(ids[15].nrecno), bytes(ids[15].md));
    }
    ASSERT_EQ(write_entries(at_once.get(), ids.data(), metas.data(), N), 0);
    for (uint32_t i = 0; i < N; i++)
        ASSERT_EQ(write_entries(one_by_one.get(), &ids[i], &metas[i], 1), 0);
    for (DB *kolv_db_context::*t :
         {&kolv_db_context::db_id_meta, &kolv_db_context::db_md_nrecno,
          &kolv_db_context::db_md_lastnrecno, &kolv_db_context::db_nrecno_md,
          &kolv_db_context::db_nrecno_lastmd}) {
        Records got = records(at_once.get()->*t), want = records(one_by_one.get()->*t);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    EXPECT_EQ(records(at_once->db_id_meta).size(), N);
}

// With --verbose every file is recorded as a batch of its own, so the pairs waiting to be
// written come as many runs, which are merged into the tables' order: the tables come out as
// one batch of the whole walk leaves them, with contents under several names and names that
// change contents between versions.
TEST_F(Update, FilesRecordedOneByOneLeaveWhatOneBatchLeaves) {
    for (int i = 0; i < 60; i++)
        s.write("repo/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
                "content " + std::to_string(i % 9) + "\n");
    Ctx one_by_one(db_context_open(nullptr, 1));
    ASSERT_TRUE(one_by_one);
    auto both = [&] {
        ASSERT_EQ(run(), 0);
        args.verbose_flag = 1;
        testing::internal::CaptureStderr();
        int r = run(nullptr, one_by_one.get());
        std::string notes = testing::internal::GetCapturedStderr();
        args.verbose_flag = 0;
        ASSERT_EQ(r, 0);
        std::vector<std::string> said = lines(notes);
        EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                [](const std::string &l) {
                                    return l.find(": File ") != std::string::npos;
                                }),
                  60);
    };
    both();
    for (int i = 0; i < 60; i += 7)
        s.write("repo/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
                "content " + std::to_string((i + 4) % 9) + "\n");
    both();
    for (DB *kolv_db_context::*t :
         {&kolv_db_context::db_id_meta, &kolv_db_context::db_md_nrecno,
          &kolv_db_context::db_md_lastnrecno, &kolv_db_context::db_nrecno_md,
          &kolv_db_context::db_nrecno_lastmd, &kolv_db_context::db_nrecno_name,
          &kolv_db_context::db_nhash_nrecno, &kolv_db_context::db_nrecno_attr}) {
        ASSERT_TRUE(c.get()->*t && one_by_one.get()->*t);
        EXPECT_TRUE(records(c.get()->*t) == records(one_by_one.get()->*t));
    }
    EXPECT_EQ(records(c->db_id_meta).size(), 60u + 9u);
}
