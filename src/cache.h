// cache.h — the per-repository digest cache.
// Remembers each regular file's digest under its identity (device, inode, modification time,
// size) so that an unchanged file is not read again; entries not used by a run are purged.
#pragma once
#include <cstdint>
#include <db.h>
#include <sys/stat.h>

struct kolv_tree;

struct kolv_md_cache {
    DB *db;
    uint32_t timestamp;   // time the cache was opened; stamps every entry this run uses
    int ro;
};

// Opens (unless RO, creates) the cache file FN. Null after a message; the caller then runs
// without a cache.
kolv_md_cache *md_cache_open(const char *fn, int ro);

void md_cache_close(kolv_md_cache *c);

// Writes the digest of the regular file PATH beneath the tree T (opened without following a
// link) to DIGEST, from the cache when its identity is known, else by reading it; records it
// (unless read-only). C may be null. 0, or -1 after a message.
int md_cache_get(kolv_md_cache *c, kolv_tree *t, const char *path, unsigned char *digest);

// As md_cache_get for PATH, which the caller's lstat described as ST and found readable (access
// R_OK): a file whose identity is known is not opened to be read.
int md_cache_get_readable(kolv_md_cache *c, kolv_tree *t, const char *path,
                          const struct stat *st, unsigned char *digest);

// One file's question to the cache in a batch: its identity, and the answer.
struct kolv_cache_query {
    unsigned char key[32];       // the identity as md_cache_query_init forms it
    unsigned char digest[16];    // the digest, when found
    int found;                   // 1 from the cache; 0 left for md_cache_find
    int store;                   // the entry under KEY is to be written (md_cache_store)
};

// Forms Q's identity (the preferred key variant) from the file's lstat ST.
void md_cache_query_init(kolv_cache_query *q, const struct stat *st);

// Answers, in the order of their keys, the queries Q[IDX[0..N)] whose file the cache holds under
// the preferred variant with a trusted entry; IDX is left in that order. Nothing is written: an
// answered query is marked to be stored (restamped) unless the cache is read-only. The others
// keep found 0, for md_cache_find in the caller's order. 0, or -1 after a report.
int md_cache_known(kolv_md_cache *c, kolv_cache_query *q, uint32_t *idx, uint32_t n);

// As md_cache_get_readable for PATH (lstat'ed as ST) into Q, without writing: Q's key and
// digest are what md_cache_store then writes. 0, or -1 after a message.
int md_cache_find(kolv_md_cache *c, kolv_tree *t, const char *path, const struct stat *st,
                  kolv_cache_query *q);

// Writes the entry that md_cache_known or md_cache_find prepared in Q, if any. Entries that
// md_cache_known found are rewritten in place and may be written in any order; the others are
// to be written in the order of the walk, so the cache file takes them as it always has.
void md_cache_store(kolv_md_cache *c, const kolv_cache_query *q);

// The digest recorded for the regular file that fstat or lstat described as ST, when the cache
// holds a trusted entry for its identity: 1 with DIGEST written, 0 when it does not, -1 after a
// report. Nothing is written.
int md_cache_lookup(kolv_md_cache *c, const struct stat *st, unsigned char *digest);

// Deletes every entry not written or refreshed since C was opened. 0, or -1.
int md_cache_vacuum(kolv_md_cache *c);
