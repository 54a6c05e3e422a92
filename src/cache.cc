// cache.cc — the per-repository digest cache: a B-tree file mapping a file's identity (device,
// inode, modification time, size) to its digest and the time of the run that last used it.
// Lookups try the preferred key variant, then the other; every use restamps the entry so that
// the purge after a run keeps exactly what the run saw.
#include "cache.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "kolv.h"
#include "md5util.h"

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

DBT dbt(void *data, size_t size) {
    DBT t;
    std::memset(&t, 0, sizeof t);
    t.data = data;
    t.size = (u_int32_t)size;
    return t;
}

// Looks up K. 1 with the digest and the entry's stamp copied, 0 when absent, -1 after
// reporting a database error. A stored value of the wrong size cannot be trusted and counts as
// absent; the caller's store then replaces it.
int get(kolv_md_cache *c, kolv_cache_key *k, unsigned char *digest, uint32_t *stamp) {
    DBT key = dbt(k, sizeof *k), data = dbt(nullptr, 0);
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
void put(kolv_md_cache *c, kolv_cache_key *k, const unsigned char *digest) {
    kolv_cache_data v;
    std::memcpy(v.digest, digest, sizeof v.digest);
    v.timestamp = c->timestamp;
    DBT key = dbt(k, sizeof *k), data = dbt(&v, sizeof v);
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
    int found = get(c, k, digest, &stamp);
    if (found == 0) {
        k->dev = other;
        found = get(c, k, digest, &stamp);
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
        put(c, &k, digest);
    return 0;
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
        c->db->err(c->db, ret, "open(%s)", fn);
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

int md_cache_get(kolv_md_cache *c, const char *path, unsigned char *digest) {
    // Non-blocking so that a name that turned into a FIFO since the walk saw it reaches the
    // regular-file check instead of waiting for a writer; reads of regular files are unaffected.
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "open(\"%s\"): %s\n", path, std::strerror(errno));
        return -1;
    }
    int r = -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        std::fprintf(stderr, "fstat(%s): %s\n", path, std::strerror(errno));
        goto finish;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "<%s> not a regular file: %s\n", path, std::strerror(errno));
        goto finish;
    }
    r = cached_digest(c, fd, &st, digest);
finish:
    close(fd);
    return r;
}

int md_cache_get_seen(kolv_md_cache *c, const char *path, const struct stat *st,
                      unsigned char *digest) {
    // A known file is not opened; whether it could be is still asked, so that a file the run
    // cannot read fails it as md_cache_get would.
    if (c && S_ISREG(st->st_mode) && access(path, R_OK) == 0) {
        kolv_cache_key k;
        int found = known_digest(c, st, &k, digest);
        if (found < 0)
            return -1;
        if (found) {
            if (!c->ro)
                put(c, &k, digest);
            return 0;
        }
    }
    return md_cache_get(c, path, digest);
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
    DBT key = dbt(nullptr, 0), data = dbt(nullptr, 0);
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
