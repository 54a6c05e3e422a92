// cache.h — the per-repository digest cache.
// Remembers each regular file's digest under its identity (device, inode, modification time,
// size) so that an unchanged file is not read again; entries not used by a run are purged.
#pragma once
#include <cstdint>
#include <db.h>
#include <sys/stat.h>

struct kolv_md_cache {
    DB *db;
    uint32_t timestamp;   // time the cache was opened; stamps every entry this run uses
    int ro;
};

// Opens (unless RO, creates) the cache file FN. Null after a message; the caller then runs
// without a cache.
kolv_md_cache *md_cache_open(const char *fn, int ro);

void md_cache_close(kolv_md_cache *c);

// Writes the digest of the regular file PATH to DIGEST, from the cache when its identity is
// known, else by reading it; records it (unless read-only). C may be null. 0, or -1.
int md_cache_get(kolv_md_cache *c, const char *path, unsigned char *digest);

// As md_cache_get for PATH, which the caller's lstat described as ST: a file whose identity is
// known is not opened to be read.
int md_cache_get_seen(kolv_md_cache *c, const char *path, const struct stat *st,
                      unsigned char *digest);

// Deletes every entry not written or refreshed since C was opened. 0, or -1.
int md_cache_vacuum(kolv_md_cache *c);
