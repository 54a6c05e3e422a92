// cache.cc — the per-repository digest cache: a B-tree file mapping a file's identity (device,
// inode, modification time, size) to its digest and the time of the run that last used it.
// Lookups try the preferred key variant, then the other; every use restamps the entry so that
// the purge after a run keeps exactly what the run saw.
#include "cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "anchor.h"
#include "cmdline.h"
#include "md5util.h"
#include "table.h"

namespace {

// The key is compared as raw bytes: it is always built from a zeroed record so that the padding
// after `date` is zero.
struct kolv_cache_key {
    uint64_t dev;     // device number, or NO_DEVICE
    uint64_t inode;
    uint32_t date;    // modification time, whole seconds
    uint32_t pad;
    uint64_t size;
};
static_assert(sizeof(kolv_cache_key) == 32, "cache key layout");

struct kolv_cache_data {
    unsigned char digest[16];
    uint32_t timestamp;   // the timestamp of the handle that last wrote the entry
};
static_assert(sizeof(kolv_cache_data) == 20, "cache value layout");

constexpr uint64_t NO_DEVICE = ~(uint64_t)0;

// The library's own words on a cache file it fails to read name a made-up path and mean one
// thing here: the file is damaged. They are left unsaid; the cache's callers say it once.
void quiet(const DB_ENV *, const char *, const char *) {}

// True when the library's code RET for a file it opened or read means the file is no table of
// its own (a run killed while it wrote the file, a damaged disk). Its codes are negative;
// EINVAL is its word for a file of another format.
bool is_damage(int ret) {
    return ret < 0 || ret == EINVAL;
}

// Opens C's file as its table (FLAGS: DB_CREATE or DB_RDONLY) into C->db, or leaves C->db null.
// A failure other than damage is reported. The library's code, or 0.
int open_table(kolv_md_cache *c, uint32_t flags) {
    int ret = db_create(&c->db, nullptr, 0);
    if (ret != 0) {
        std::fprintf(stderr, "db_create: %s\n", db_strerror(ret));
        c->db = nullptr;
        return ret;
    }
    c->db->set_errcall(c->db, quiet);
    size_table_cache(c->db, c->fn);   // entries are looked up in directory order, not key order
    ret = c->db->open(c->db, nullptr, c->fn, nullptr, DB_BTREE, flags, 0664);
    if (ret != 0) {
        if (!is_damage(ret)) {
            char shown[4096];
            std::fprintf(stderr, "open(%s): %s\n", fd_name_message(c->fn, shown, sizeof shown),
                         db_strerror(ret));
        }
        c->db->close(c->db, 0);
        c->db = nullptr;
    }
    return ret;
}

// Gives up C's file, which the library failed to read (a run killed while it wrote the file, a
// damaged disk): says so, and unless the cache is read-only removes the file and starts an empty
// one in its place. Lookups then miss, so every file is read, and the run's entries go to the new
// file. Without a new file the run goes on with no cache at all.
void make_anew(kolv_md_cache *c) {
    char shown[4096];
    fd_name_message(c->fn, shown, sizeof shown);
    if (c->db)
        c->db->close(c->db, 0);
    c->db = nullptr;
    if (c->ro) {
        std::fprintf(stderr, "Digest cache <%s> is damaged; reading the files instead\n", shown);
        return;
    }
    std::fprintf(stderr, "Digest cache <%s> is damaged; reading the files instead and making it "
                         "anew\n", shown);
    if (unlink(c->fn) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "unlink(%s): %s\n", shown, std::strerror(errno));
        return;
    }
    open_table(c, DB_CREATE);
}

// Answers the library's failure RET at TAG on C's file: damage makes the file anew (0), any
// other failure is reported (-1).
int failed(kolv_md_cache *c, int ret, const char *tag) {
    if (is_damage(ret)) {
        make_anew(c);
        return 0;
    }
    std::fprintf(stderr, "%s: %s\n", tag, db_strerror(ret));
    return -1;
}

// Looks up K. 1 with the digest and the entry's stamp copied, 0 when absent (or when the cache
// fails and is made anew). A stored value of the wrong size cannot be trusted and counts as
// absent; the store after it replaces it.
int read_cache_entry(kolv_md_cache *c, kolv_cache_key *k, unsigned char *digest, uint32_t *stamp) {
    if (!c->db)
        return 0;
    DBT key = table_dbt(k, sizeof *k), data = table_dbt(nullptr, 0);
    int ret = c->db->get(c->db, nullptr, &key, &data, 0);
    if (ret == DB_NOTFOUND)
        return 0;
    if (ret != 0) {
        failed(c, ret, "cache::get");   // a lookup that fails is a miss: the file is read
        return 0;
    }
    if (data.size != sizeof(kolv_cache_data))
        return 0;
    std::memcpy(digest, data.data, 16);
    std::memcpy(stamp, static_cast<unsigned char *>(data.data) + 16, sizeof *stamp);
    return 1;
}

// The key of the identity DEV/INO/MTIME/SIZE under the preferred device variant.
kolv_cache_key preferred_key(uint64_t dev, uint64_t ino, int64_t mtime, uint64_t size) {
    kolv_cache_key k;
    std::memset(&k, 0, sizeof k);
    k.dev = args.check_dev_flag ? dev : NO_DEVICE;
    k.inode = ino;
    k.date = (uint32_t)mtime;
    k.size = size;
    return k;
}

// Modification times have whole seconds: a file changed again in the second in which its entry
// was stamped, or later, can carry the same identity with other content (a rewrite of the same
// size, or a new file on a reused inode). Such an entry proves nothing. Nor does one for a file
// whose status changed since it was stamped (CTIME): a rewrite whose old modification time was
// put back (as a merge, touch -r or tar do) keeps the identity, but not the status change time,
// which no one can set.
bool trusted(uint32_t stamp, const kolv_cache_key *k, int64_t ctime) {
    return stamp > k->date && static_cast<int64_t>(stamp) > ctime;
}

// How the entry under the preferred variant of a query's identity stood (kolv_digest_query's
// PREFERRED): not looked up yet, absent (or of the wrong size), or there but not trusted.
enum { NOT_LOOKED = 0, ABSENT = 1, UNTRUSTED = 2 };

// Looks up the file of identity K (preferred variant; DEV is its device), trying the other
// variant when the preferred one is ABSENT; PREFERRED tells how it stood if already looked up.
// 1 with its digest in DIGEST, 0 unknown or not trusted, -1 after a message.
int known_digest(kolv_md_cache *c, kolv_cache_key k, uint64_t dev, int64_t ctime, int preferred,
                 unsigned char *digest) {
    uint32_t stamp = 0;
    int found = 0;
    if (preferred == NOT_LOOKED && (found = read_cache_entry(c, &k, digest, &stamp)) > 0)
        return trusted(stamp, &k, ctime);
    if (found < 0 || preferred == UNTRUSTED)
        return found;
    k.dev = args.check_dev_flag ? NO_DEVICE : dev;
    found = read_cache_entry(c, &k, digest, &stamp);
    return found > 0 ? trusted(stamp, &k, ctime) : found;
}

// Answers, in key order, the queries of Q[0..N) that the cache holds under the preferred variant
// with a trusted entry, and sets every query's key. 0, or -1 after a report.
int answer_known(kolv_md_cache *c, kolv_digest_query *q, uint32_t n) {
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < n; i++) {
        kolv_cache_key k = preferred_key(q[i].dev, q[i].ino, q[i].mtime, q[i].size);
        std::memcpy(q[i].key, &k, sizeof k);
        if (!q[i].open_first)
            order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [q](uint32_t a, uint32_t b) {
        return std::memcmp(q[a].key, q[b].key, sizeof q[a].key) < 0;
    });
    kolv_table_reader r;
    if (!c->db)
        return 0;
    if (table_reader_open(&r, c->db, 0) < 0) {
        table_reader_close(&r);
        make_anew(c);
        return 0;
    }
    for (uint32_t i : order) {
        kolv_digest_query *e = &q[i];
        int f = table_reader_find(&r, e->key, sizeof e->key, nullptr, 0, "cache::get");
        if (f < 0) {
            // The queries not answered yet are asked of the new file, which answers none.
            table_reader_close(&r);
            make_anew(c);
            return 0;
        }
        kolv_cache_data v;
        e->preferred = ABSENT;
        if (f == 0 || r.vlen != sizeof v)
            continue;
        std::memcpy(&v, r.value, sizeof v);
        kolv_cache_key k;
        std::memcpy(&k, e->key, sizeof k);
        e->found = trusted(v.timestamp, &k, e->ctime);
        e->preferred = UNTRUSTED;
        std::memcpy(e->digest, v.digest, sizeof e->digest);
        e->store = e->found && !c->ro;
    }
    table_reader_close(&r);
    return 0;
}

// Opens PATH beneath T, which must be a regular file (never through a link; a name that
// turned into a FIFO since the walk saw it is refused, not waited on), and describes it in ST:
// the descriptor, or -1 after a message.
int open_regular(kolv_tree *t, const char *path, struct stat *st) {
    int fd = tree_open_read(t, path, st);
    if (fd >= 0)
        return fd;
    char shown[4096];
    tree_path(t, path, shown, sizeof shown);
    if (errno == EISDIR || errno == EINVAL)
        std::fprintf(stderr, "<%s> not a regular file: %s\n", shown, std::strerror(errno));
    else
        std::fprintf(stderr, "open(\"%s\"): %s\n", shown, std::strerror(errno));
    return -1;
}

// Answers Q, which the cache did not answer in key order: under either variant of its
// identity unless it is to be opened first, else from the file at its path beneath T, whose
// identity as opened (when the cache has not answered for it yet) is looked up before the file
// is read. C may be null. 0, or -1 after a message.
int answer_one(kolv_md_cache *c, kolv_tree *t, kolv_digest_query *q) {
    kolv_cache_key k = preferred_key(q->dev, q->ino, q->mtime, q->size);
    int found =
        c && !q->open_first ? known_digest(c, k, q->dev, q->ctime, q->preferred, q->digest) : 0;
    if (found < 0)
        return -1;
    if (!found && q->path) {
        struct stat opened;
        int fd = open_regular(t, q->path, &opened);
        if (fd < 0)
            return -1;
        bool asked = !q->open_first && (uint64_t)opened.st_dev == q->dev &&
                     (uint64_t)opened.st_ino == q->ino && (uint64_t)opened.st_size == q->size &&
                     (int64_t)opened.st_mtime == q->mtime && (int64_t)opened.st_ctime == q->ctime;
        k = preferred_key((uint64_t)opened.st_dev, (uint64_t)opened.st_ino,
                          (int64_t)opened.st_mtime, (uint64_t)opened.st_size);
        if (c && !asked)
            found = known_digest(c, k, (uint64_t)opened.st_dev, (int64_t)opened.st_ctime,
                                 NOT_LOOKED, q->digest);
        if (found == 0)
            found = fdmd5(fd, opened.st_size, q->digest) < 0 ? -1 : 1;
        close(fd);
        if (found < 0)
            return -1;
    }
    q->found = found;
    std::memcpy(q->key, &k, sizeof k);
    q->store = found && c && !c->ro;
    return 0;
}

}  // namespace

kolv_md_cache *md_cache_open(const char *fn, int ro) {
    kolv_md_cache *c = static_cast<kolv_md_cache *>(std::calloc(1, sizeof *c));
    if (!c)
        return nullptr;
    c->timestamp = (uint32_t)time(nullptr);
    c->ro = ro;
    if (!(c->fn = strdup(fn))) {
        std::free(c);
        return nullptr;
    }
    if (is_damage(open_table(c, ro ? DB_RDONLY : DB_CREATE)))
        make_anew(c);
    if (!c->db) {
        md_cache_close(c);
        return nullptr;
    }
    return c;
}

void md_cache_close(kolv_md_cache *c) {
    if (!c)
        return;
    if (c->db)
        c->db->close(c->db, 0);
    std::free(c->fn);
    std::free(c);
}

void md_cache_query(kolv_digest_query *q, const struct stat *st, const char *path,
                    int open_first) {
    std::memset(q, 0, sizeof *q);
    q->path = path;
    q->dev = (uint64_t)st->st_dev;
    q->ino = (uint64_t)st->st_ino;
    q->size = (uint64_t)st->st_size;
    q->mtime = (int64_t)st->st_mtime;
    q->ctime = (int64_t)st->st_ctime;
    q->open_first = open_first;
}

int md_cache_digests(kolv_md_cache *c, kolv_tree *t, kolv_digest_query *q, uint32_t n,
                     uint32_t *failed) {
    uint32_t i = 0;
    int r = -1;
    if (c && answer_known(c, q, n) < 0)
        goto finish;
    for (; i < n; i++)
        if (!q[i].found && answer_one(c, t, &q[i]) < 0)
            goto finish;
    r = 0;
finish:
    if (r < 0 && failed)
        *failed = i;
    return r;
}

void md_cache_store(kolv_md_cache *c, const kolv_digest_query *q, uint32_t n) {
    if (!c || c->ro || !c->db)
        return;
    // In key order, and of one key the last query's answer last.
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < n; i++)
        if (q[i].store)
            order.push_back(i);
    std::sort(order.begin(), order.end(), [q](uint32_t a, uint32_t b) {
        int d = std::memcmp(q[a].key, q[b].key, sizeof q[a].key);
        return d < 0 || (d == 0 && a < b);
    });
    for (uint32_t i : order) {
        kolv_cache_data v;
        std::memcpy(v.digest, q[i].digest, sizeof v.digest);
        v.timestamp = c->timestamp;
        DBT key = table_dbt(const_cast<unsigned char *>(q[i].key), sizeof q[i].key);
        DBT data = table_dbt(&v, sizeof v);
        int ret = c->db->put(c->db, nullptr, &key, &data, 0);
        if (ret != 0) {
            failed(c, ret, "cache::put");   // the rest of the batch waits for the next run
            return;
        }
    }
}

int md_cache_vacuum(kolv_md_cache *c) {
    if (c->ro || !c->db)
        return 0;
    DBC *cur = nullptr;
    int ret = c->db->cursor(c->db, nullptr, &cur, 0);
    if (ret != 0)
        return failed(c, ret, "cache::vacuum");
    DBT key = table_dbt(nullptr, 0), data = table_dbt(nullptr, 0);
    while ((ret = cur->c_get(cur, &key, &data, DB_NEXT)) == 0) {
        // An entry of the wrong size is never used by a lookup; it goes with the stale ones.
        uint32_t stamp = 0;
        if (data.size == sizeof(kolv_cache_data))
            std::memcpy(&stamp, (const unsigned char *)data.data + 16, sizeof stamp);
        if (stamp < c->timestamp)
            cur->c_del(cur, 0);
    }
    cur->c_close(cur);
    return ret == DB_NOTFOUND ? 0 : failed(c, ret, "cache::vacuum()");
}
