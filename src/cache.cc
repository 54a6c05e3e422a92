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

// Looks up K. 1 with the digest and the entry's stamp copied, 0 when absent, -1 after
// reporting a database error. A stored value of the wrong size cannot be trusted and counts as
// absent; the caller's store then replaces it.
int read_cache_entry(kolv_md_cache *c, kolv_cache_key *k, unsigned char *digest, uint32_t *stamp) {
    DBT key = table_dbt(k, sizeof *k), data = table_dbt(nullptr, 0);
    int ret = c->db->get(c->db, nullptr, &key, &data, 0);
    if (ret == DB_NOTFOUND)
        return 0;
    if (ret != 0) {
        c->db->err(c->db, ret, "cache::get");
        return -1;
    }
    if (data.size != sizeof(kolv_cache_data))
        return 0;
    std::memcpy(digest, data.data, 16);
    std::memcpy(stamp, static_cast<unsigned char *>(data.data) + 16, sizeof *stamp);
    return 1;
}

// Stores DIGEST under K with the handle's timestamp; a failure is reported and otherwise
// ignored, since the cache only saves work.
void write_cache_entry(kolv_md_cache *c, kolv_cache_key *k, const unsigned char *digest) {
    kolv_cache_data v;
    std::memcpy(v.digest, digest, sizeof v.digest);
    v.timestamp = c->timestamp;
    DBT key = table_dbt(k, sizeof *k), data = table_dbt(&v, sizeof v);
    int ret = c->db->put(c->db, nullptr, &key, &data, 0);
    if (ret != 0)
        c->db->err(c->db, ret, "cache::put");
}

// Looks up the regular file described by ST: 1 with its digest in DIGEST, 0 unknown, -1 after
// a message. K is left keyed as the entry is to be stored.
int known_digest(kolv_md_cache *c, const struct stat *st, kolv_cache_key *k,
                 unsigned char *digest) {
    std::memset(k, 0, sizeof *k);
    k->inode = (uint64_t)st->st_ino;
    k->date = (uint32_t)st->st_mtime;
    k->size = (uint64_t)st->st_size;
    uint64_t preferred = args.check_dev_flag ? (uint64_t)st->st_dev : NO_DEVICE;
    uint64_t other = args.check_dev_flag ? NO_DEVICE : (uint64_t)st->st_dev;

    uint32_t stamp = 0;
    k->dev = preferred;
    int found = read_cache_entry(c, k, digest, &stamp);
    if (found == 0) {
        k->dev = other;
        found = read_cache_entry(c, k, digest, &stamp);
    }
    k->dev = preferred;
    if (found < 0)
        return -1;
    // Modification times have whole seconds: a file changed again in the second in which
    // its entry was stamped, or later, can carry the same identity with other content (a
    // rewrite of the same size, or a new file on a reused inode). Such an entry proves
    // nothing, so the file is read again and the entry restamped.
    if (found && stamp <= k->date)
        found = 0;
    return found;
}

// The common case of known_digest and the restamp after it, with one search: the entry is
// under the preferred variant, has the size of a value and is trusted; it is then restamped in
// place. 1 with the digest, 0 when the general path must decide, -1 after a report.
int restamp_known(kolv_md_cache *c, const struct stat *st, unsigned char *digest) {
    kolv_cache_key k;
    std::memset(&k, 0, sizeof k);
    k.dev = args.check_dev_flag ? (uint64_t)st->st_dev : NO_DEVICE;
    k.inode = (uint64_t)st->st_ino;
    k.date = (uint32_t)st->st_mtime;
    k.size = (uint64_t)st->st_size;

    DBC *cur = nullptr;
    int ret = c->db->cursor(c->db, nullptr, &cur, 0);
    if (ret != 0) {
        c->db->err(c->db, ret, "cache::get");
        return -1;
    }
    int found = 0;
    DBT key = table_dbt(&k, sizeof k), data = table_dbt(nullptr, 0);
    ret = cur->c_get(cur, &key, &data, DB_SET);
    if (ret != 0 && ret != DB_NOTFOUND) {
        c->db->err(c->db, ret, "cache::get");
        found = -1;
    } else if (ret == 0 && data.size == sizeof(kolv_cache_data)) {
        kolv_cache_data v;
        std::memcpy(&v, data.data, sizeof v);
        if (v.timestamp > k.date) {   // see known_digest
            std::memcpy(digest, v.digest, sizeof v.digest);
            found = 1;
            v.timestamp = c->timestamp;
            DBT value = table_dbt(&v, sizeof v);
            if (!c->ro && (ret = cur->c_put(cur, &key, &value, DB_CURRENT)) != 0)
                c->db->err(c->db, ret, "cache::put");
        }
    }
    cur->c_close(cur);
    return found;
}

// The digest of the open regular file FD described by ST, from the cache or by reading it.
// 0, or -1 after a message.
int cached_digest(kolv_md_cache *c, int fd, const struct stat *st, unsigned char *digest) {
    kolv_cache_key k;
    int found = 0;
    if (c && (found = known_digest(c, st, &k, digest)) < 0)
        return -1;
    if (!found && fdmd5(fd, st->st_size, digest) < 0)
        return -1;
    if (c && !c->ro)
        write_cache_entry(c, &k, digest);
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

}  // namespace

kolv_md_cache *md_cache_open(const char *fn, int ro) {
    kolv_md_cache *c = static_cast<kolv_md_cache *>(std::calloc(1, sizeof *c));
    if (!c)
        return nullptr;
    c->timestamp = (uint32_t)time(nullptr);
    c->ro = ro;

    int ret = db_create(&c->db, nullptr, 0);
    if (ret != 0) {
        std::fprintf(stderr, "db_create: %s\n", db_strerror(ret));
        std::free(c);
        return nullptr;
    }
    size_table_cache(c->db, fn);   // entries are looked up in directory order, not key order
    ret = c->db->open(c->db, nullptr, fn, nullptr, DB_BTREE, ro ? DB_RDONLY : DB_CREATE, 0664);
    if (ret != 0) {
        char shown[4096];
        c->db->err(c->db, ret, "open(%s)", fd_name_message(fn, shown, sizeof shown));
        c->db->close(c->db, 0);
        std::free(c);
        return nullptr;
    }
    return c;
}

void md_cache_close(kolv_md_cache *c) {
    if (!c)
        return;
    c->db->close(c->db, 0);
    std::free(c);
}

int md_cache_get(kolv_md_cache *c, kolv_tree *t, const char *path, unsigned char *digest) {
    struct stat st;
    int fd = open_regular(t, path, &st);
    if (fd < 0)
        return -1;
    int r = cached_digest(c, fd, &st, digest);
    close(fd);
    return r;
}

int md_cache_get_readable(kolv_md_cache *c, kolv_tree *t, const char *path,
                          const struct stat *st, unsigned char *digest) {
    if (c && S_ISREG(st->st_mode)) {
        int found = restamp_known(c, st, digest);
        if (found < 0)
            return -1;
        if (found)
            return 0;
        kolv_cache_key k;
        found = known_digest(c, st, &k, digest);
        if (found < 0)
            return -1;
        if (found) {
            if (!c->ro)
                write_cache_entry(c, &k, digest);
            return 0;
        }
    }
    return md_cache_get(c, t, path, digest);
}

void md_cache_query_init(kolv_cache_query *q, const struct stat *st) {
    kolv_cache_key k;
    std::memset(&k, 0, sizeof k);
    k.dev = args.check_dev_flag ? (uint64_t)st->st_dev : NO_DEVICE;
    k.inode = (uint64_t)st->st_ino;
    k.date = (uint32_t)st->st_mtime;
    k.size = (uint64_t)st->st_size;
    static_assert(sizeof q->key == sizeof k, "query key");
    std::memcpy(q->key, &k, sizeof k);
    q->found = 0;
    q->store = 0;
}

int md_cache_find(kolv_md_cache *c, kolv_tree *t, const char *path, const struct stat *st,
                  kolv_cache_query *q) {
    kolv_cache_key k;
    int found = known_digest(c, st, &k, q->digest);
    if (found < 0)
        return -1;
    if (!found) {
        // As md_cache_get: the file as opened decides the entry.
        struct stat opened;
        int fd = open_regular(t, path, &opened);
        if (fd < 0)
            return -1;
        found = known_digest(c, &opened, &k, q->digest);
        if (found == 0)
            found = fdmd5(fd, opened.st_size, q->digest) < 0 ? -1 : 1;
        close(fd);
        if (found < 0)
            return -1;
    }
    std::memcpy(q->key, &k, sizeof k);
    q->store = !c->ro;
    return 0;
}

void md_cache_store(kolv_md_cache *c, const kolv_cache_query *q) {
    if (!q->store)
        return;
    kolv_cache_key k;
    std::memcpy(&k, q->key, sizeof k);
    write_cache_entry(c, &k, q->digest);
}

int md_cache_known(kolv_md_cache *c, kolv_cache_query *q, uint32_t *idx, uint32_t n) {
    std::sort(idx, idx + n, [q](uint32_t a, uint32_t b) {
        int d = std::memcmp(q[a].key, q[b].key, sizeof q[a].key);
        return d < 0 || (d == 0 && a < b);
    });
    kolv_table_reader r;
    if (table_reader_open(&r, c->db, 0) < 0) {
        table_reader_close(&r);
        return -1;
    }
    int result = 0;
    for (uint32_t i = 0; i < n; i++) {
        kolv_cache_query *e = &q[idx[i]];
        kolv_cache_key k;
        std::memcpy(&k, e->key, sizeof k);
        const kolv_cache_query *prev = i > 0 ? &q[idx[i - 1]] : nullptr;
        if (prev && std::memcmp(prev->key, e->key, sizeof e->key) == 0) {
            // A second name of one file: its entry now carries this run's stamp (or, read-only,
            // the one the first name found), or is left for the caller with the first name.
            e->found = prev->found && (c->ro || c->timestamp > k.date);
            e->store = e->found && !c->ro;
            if (e->found)
                std::memcpy(e->digest, prev->digest, sizeof e->digest);
            continue;
        }
        int f = table_reader_find(&r, e->key, sizeof e->key, nullptr, 0, "cache::get");
        if (f < 0) {
            result = -1;
            break;
        }
        if (f == 0 || r.vlen != sizeof(kolv_cache_data))
            continue;
        kolv_cache_data v;
        std::memcpy(&v, r.value, sizeof v);
        if (v.timestamp <= k.date)   // see known_digest
            continue;
        e->found = 1;
        e->store = !c->ro;
        std::memcpy(e->digest, v.digest, sizeof e->digest);
    }
    table_reader_close(&r);
    return result;
}

int md_cache_lookup(kolv_md_cache *c, const struct stat *st, unsigned char *digest) {
    kolv_cache_key k;
    return known_digest(c, st, &k, digest);
}

int md_cache_vacuum(kolv_md_cache *c) {
    if (c->ro)
        return 0;
    DBC *cur = nullptr;
    int ret = c->db->cursor(c->db, nullptr, &cur, 0);
    if (ret != 0) {
        c->db->err(c->db, ret, "cache::vacuum");
        return -1;
    }
    DBT key = table_dbt(nullptr, 0), data = table_dbt(nullptr, 0);
    while ((ret = cur->c_get(cur, &key, &data, DB_NEXT)) == 0) {
        // An entry of the wrong size is never used by a lookup; it goes with the stale ones.
        uint32_t stamp = 0;
        if (data.size == sizeof(kolv_cache_data))
            std::memcpy(&stamp, (const unsigned char *)data.data + 16, sizeof stamp);
        if (stamp < c->timestamp)
            cur->c_del(cur, 0);
    }
    int r = 0;
    if (ret != DB_NOTFOUND) {
        c->db->err(c->db, ret, "cache::vacuum()");
        r = -1;
    }
    cur->c_close(cur);
    return r;
}
