// cache.cc — the per-repository digest cache: a B-tree file mapping a file's identity (device,
// inode, modification time, size) to its digest and the time of the run that last used it.
// Lookups try the preferred key variant, then the other; every use restamps the entry so that
// the purge after a run keeps exactly what the run saw. Files the cache cannot answer for are
// read on a pool's workers; their answers are taken, and reported, in the order asked.
#include "cache.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "anchor.h"
#include "cmdline.h"
#include "md5util.h"
#include "pool.h"
#include "signals.h"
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
// fails: damage makes it anew, any other failure is reported), -1 when it fails with QUIET set,
// unreported, for the caller to ask again. A stored value of the wrong size cannot be trusted
// and counts as absent; the store after it replaces it.
int read_cache_entry(kolv_md_cache *c, kolv_cache_key *k, unsigned char *digest, uint32_t *stamp,
                     bool quiet) {
    if (!c->db)
        return 0;
    DBT key = table_dbt(k, sizeof *k), data = table_dbt(nullptr, 0);
    int ret = c->db->get(c->db, nullptr, &key, &data, 0);
    if (ret == DB_NOTFOUND)
        return 0;
    if (ret != 0) {
        if (quiet)
            return -1;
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
// 1 with its digest in DIGEST, 0 unknown or not trusted, -1 after a message (QUIET: -1 with
// the database error unreported).
int known_digest(kolv_md_cache *c, kolv_cache_key k, uint64_t dev, int64_t ctime, int preferred,
                 unsigned char *digest, bool quiet) {
    uint32_t stamp = 0;
    int found = 0;
    if (preferred == NOT_LOOKED && (found = read_cache_entry(c, &k, digest, &stamp, quiet)) > 0)
        return trusted(stamp, &k, ctime);
    if (found < 0 || preferred == UNTRUSTED)
        return found;
    k.dev = args.check_dev_flag ? NO_DEVICE : dev;
    found = read_cache_entry(c, &k, digest, &stamp, quiet);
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

// How the read of a query's file went (kolv_digest_query's READ).
enum {
    READ_NONE = 0,       // not read (yet)
    READ_SKIPPED,        // nothing to read: answered by the cache, or no path
    READ_DIGESTED,       // DIGEST holds the file's digest
    READ_FAILED,         // the digest failed; its note says why
    READ_GAVE_UP,        // the run was interrupted before or during the read
    READ_OPEN_FAILED,    // the open failed with READ_ERRNO
    READ_OPENED,         // opened as another identity than the one asked about: FD is kept
                         // open for a lookup of that identity before it is read
};

// The job of a pool: reads the file of query I of the list (an array of queries) on whichever
// thread runs it. The file is opened beneath the pool's tree without following a link, as a
// regular file (holding its directory only when no other thread runs jobs), and digested
// unless the identity it has as opened is not the one the cache was asked about (or it is to
// be opened first); it is then kept open for the owner to ask the cache about that identity.
// Never prints, never touches the cache.
void read_query(void *list, uint32_t i, kolv_job_scope *scope) {
    kolv_digest_query *q = static_cast<kolv_digest_query *>(list) + i;
    if (q->found || !q->path) {
        q->read = READ_SKIPPED;
        return;
    }
    if (interrupted) {   // stops a pool's workers at their next file
        q->read = READ_GAVE_UP;
        return;
    }
    struct stat opened;
    int fd = scope->held ? tree_open_read(scope->held, q->path, &opened)
                         : tree_open_read_alone(scope->tree, q->path, &opened);
    if (fd < 0) {
        q->read_errno = errno;
        q->read = READ_OPEN_FAILED;
        return;
    }
    bool asked = !q->open_first && (uint64_t)opened.st_dev == q->dev &&
                 (uint64_t)opened.st_ino == q->ino && (uint64_t)opened.st_size == q->size &&
                 (int64_t)opened.st_mtime == q->mtime && (int64_t)opened.st_ctime == q->ctime;
    kolv_cache_key k = preferred_key((uint64_t)opened.st_dev, (uint64_t)opened.st_ino,
                                     (int64_t)opened.st_mtime, (uint64_t)opened.st_size);
    std::memcpy(q->key, &k, sizeof k);
    q->opened_dev = (uint64_t)opened.st_dev;
    q->opened_ctime = (int64_t)opened.st_ctime;
    if (!asked) {
        q->fd = fd;
        q->read = READ_OPENED;
        return;
    }
    int r = fdmd5_noted(fd, opened.st_size, q->digest, &scope->note, scope->stop);
    close(fd);
    q->read = r == 0 ? READ_DIGESTED : r == -1 ? READ_FAILED : READ_GAVE_UP;
}

// Says why PATH beneath T could not be opened as a regular file (errno tells): a name that
// turned into a FIFO or a directory since the walk saw it is refused, not waited on.
void report_unopened(const kolv_tree *t, const char *path) {
    int e = errno;
    char shown[4096];
    tree_path(t, path, shown, sizeof shown);
    if (e == EISDIR || e == EINVAL)
        std::fprintf(stderr, "<%s> not a regular file: %s\n", shown, std::strerror(e));
    else
        std::fprintf(stderr, "open(\"%s\"): %s\n", shown, std::strerror(e));
}

// Takes the read of query I of Q from P and answers it as reading the file on this thread
// would have: what the read had to say comes first, then its failure or the answer. A file
// opened as another identity is answered for that identity, from C when C knows it (the file
// is then not read). 0, or -1 after a message.
int take_read(kolv_md_cache *c, kolv_pool *p, kolv_digest_query *q, uint32_t i) {
    std::string note;
    pool_wait(p, i, &note);
    std::fputs(note.c_str(), stderr);
    kolv_digest_query *e = &q[i];
    int found = 1;
    switch (e->read) {
    case READ_OPEN_FAILED:
        errno = e->read_errno;
        report_unopened(pool_tree(p), e->path);
        return -1;
    case READ_FAILED:
        return -1;
    case READ_GAVE_UP:
        canceled();   // the interrupt is the only reason a waited-for read gives up
        return -1;
    case READ_OPENED: {
        kolv_cache_key k;
        std::memcpy(&k, e->key, sizeof k);
        found = c ? known_digest(c, k, e->opened_dev, e->opened_ctime, NOT_LOOKED, e->digest,
                                 false)
                  : 0;
        if (found == 0)
            found = fdmd5(e->fd, (off_t)k.size, e->digest) < 0 ? -1 : 1;
        close(e->fd);
        e->fd = -1;
        if (found < 0)
            return -1;
        break;
    }
    default:
        break;
    }
    e->found = found;
    e->store = found && c && !c->ro;
    return 0;
}

// The lookups that come before Q's file is opened, for a query answer_known did not answer:
// under either variant of its identity unless it is to be opened first. With QUIET a database
// error is left unreported (the caller asks again, reporting, when its turn comes). 0 or -1.
int look_before_opening(kolv_md_cache *c, kolv_digest_query *q, bool quiet) {
    if (q->found)
        return 0;
    kolv_cache_key k = preferred_key(q->dev, q->ino, q->mtime, q->size);
    int found =
        q->open_first ? 0 : known_digest(c, k, q->dev, q->ctime, q->preferred, q->digest, quiet);
    if (found < 0)
        return -1;
    std::memcpy(q->key, &k, sizeof k);
    q->found = found;
    q->store = found && !c->ro;
    return 0;
}

// Queries looked up ahead of the one whose answer is taken, so that their files are being read
// meanwhile.
constexpr uint32_t LOOK_AHEAD = 256;

// Answers Q[0..N) in order: the lookups before each open (with C), the reads on P's workers
// (begun ahead), each read taken in turn. 0, or -1 after a message with *FAILED set.
int answer_in_order(kolv_md_cache *c, kolv_pool *p, kolv_digest_query *q, uint32_t n,
                    uint32_t *failed) {
    uint32_t looked = c ? 0 : n;   // queries before LOOKED had their lookups
    for (uint32_t i = 0; i < n; i++) {
        // Files are handed to the workers only when one of the queries just looked up needs
        // its file read: a batch the cache answers whole gives them nothing to do.
        bool to_read = false;
        // The first query, or one whose quiet lookup met an error: asked again, reporting.
        if (looked == i) {
            if (look_before_opening(c, &q[i], false) < 0) {
                *failed = i;
                return -1;
            }
            to_read = !q[looked].found && q[looked].path;
            looked++;
        }
        for (; looked < n && looked < i + LOOK_AHEAD; looked++) {
            if (look_before_opening(c, &q[looked], true) < 0)
                break;
            to_read = to_read || (!q[looked].found && q[looked].path);
        }
        if (p && to_read)
            pool_ready(p, looked);
        if (!q[i].found && q[i].path) {
            assert(p);   // only a query without a path can do without a pool
            if (take_read(c, p, q, i) < 0) {
                *failed = i;
                return -1;
            }
        }
    }
    return 0;
}

// Ends the reads of Q[0..N) under way on P and closes the files kept open for a lookup that
// will not come.
void end_reads(kolv_pool *p, kolv_digest_query *q, uint32_t n) {
    pool_end(p);
    for (uint32_t i = 0; i < n; i++)
        if (q[i].read == READ_OPENED && q[i].fd >= 0) {
            close(q[i].fd);
            q[i].fd = -1;
        }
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
    q->fd = -1;
}

int md_cache_digests(kolv_md_cache *c, kolv_pool *p, kolv_digest_query *q, uint32_t n,
                     uint32_t *failed) {
    uint32_t at = 0;
    int r = -1;
    if (c && answer_known(c, q, n) < 0)
        goto finish;
    if (p && pool_list(p) != q) {
        assert(!pool_list(p));
        pool_begin(p, read_query, q);
    }
    if (p && !c)
        pool_ready(p, n);   // every file with a path is read
    r = answer_in_order(c, p, q, n, &at);
finish:
    if (p)
        end_reads(p, q, n);
    if (r < 0 && failed)
        *failed = at;
    return r;
}

void md_cache_read_ahead(kolv_md_cache *c, kolv_pool *p, kolv_digest_query *q, uint32_t n) {
    if (c || !p)
        return;
    if (pool_list(p) != q) {
        assert(!pool_list(p));
        pool_begin(p, read_query, q);
    }
    pool_ready(p, n);
}

void md_cache_abandon(kolv_pool *p, kolv_digest_query *q, uint32_t n) {
    if (p && pool_list(p) == q)
        end_reads(p, q, n);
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
