// cache.h — the per-repository digest cache.
// Remembers each regular file's digest under its identity (device, inode, modification time,
// size) so that an unchanged file is not read again; entries not used by a run are purged. An
// entry is trusted only when it was stamped after the file's last modification and status change.
// A run writes only the entries it changed; the keys of the others it used are kept in memory.
#pragma once
#include <cstdint>
#include <db.h>
#include <sys/stat.h>

struct kolv_pool;
struct kolv_cache_run;

struct kolv_md_cache {
    DB *db;               // null once a damaged file was given up in a read-only run
    uint32_t timestamp;   // time the cache was opened; stamps every digest this run stores
    int ro;
    char *fn;             // the file, to make it anew when it turns out damaged
    kolv_cache_run *run;  // the keys this run used, for the purge; scratch room for lookups
};

// Opens (unless RO, creates) the cache file FN. A file the library cannot read as a cache is
// made anew (unless RO). Null after a message; the caller then runs without a cache. A file that
// turns out damaged later, at a lookup, is reported once and made anew (in a read-only run: left
// alone and no longer asked): the cache only saves work, so the run goes on and reads the files.
kolv_md_cache *md_cache_open(const char *fn, int ro);

void md_cache_close(kolv_md_cache *c);

// One file's question to the cache, and the answer.
struct kolv_digest_query {
    const char *path;          // the file beneath the tree; null: only the cache may answer
    uint64_t dev, ino, size;   // its identity, as lstat or fstat described it
    int64_t mtime;
    int64_t ctime;             // its status change time: no one can set it back
    int open_first;            // opened and read even when the cache knows the identity
    int found;                 // 1 when DIGEST holds the answer (always, for a query with PATH)
    unsigned char digest[16];
    // Kept by the cache: the entry's key, what md_cache_store does with it (STORE: nothing, note
    // it as used, or also write DIGEST stamped STAMP under it), and how the entry under the
    // preferred variant of the identity stood.
    unsigned char key[32];
    int store;
    uint32_t stamp;
    int preferred;
    uint32_t held;             // 1 + where the entry that answered is in the cache's copy, or 0
    // Kept by the cache while the file is read, perhaps on another thread: how the read went
    // (0 before it), its errno, and a descriptor kept open for a lookup of the identity the
    // file has as opened, with that identity's device.
    int read, read_errno, fd;
    uint64_t opened_dev;
    int64_t opened_ctime;
    // Kept by the cache when it hands files out without lookups: the directory of PATH, opened
    // in the order of the queries, so that the read opens the file alone (or -1: the read
    // resolves PATH itself); whether this query owns it (the first of a row of queries in one
    // directory), to close it once the reads end; and how many queries up to this one own one.
    int dir;
    int dir_owned;
    uint32_t dirs_owned;
};

// Sets Q up for the regular file that lstat or fstat described as ST, to be read at PATH (may be
// null) when the cache does not know it.
void md_cache_query(kolv_digest_query *q, const struct stat *st, const char *path,
                    int open_first);

// Answers the queries Q[0..N): from a trusted entry for the file's identity (looked up in key
// order), else by opening the file beneath P's tree without following a link and reading it,
// on P's workers, with every answer taken in the order of Q; then the file as opened decides
// the entry. Every query is answered from the cache as it stood when the call began. C may be
// null: every file is read. P may be null when no query has a path. Nothing is written: each
// answer is marked for md_cache_store (never on a read-only cache). A lookup of one file is a
// batch of one. 0, or -1 after a message with *FAILED (optional) set to the query that failed;
// the queries before it are answered. Messages come in the order of Q, as if each file were
// read in turn.
int md_cache_digests(kolv_md_cache *c, kolv_pool *p, kolv_digest_query *q, uint32_t n,
                     uint32_t *failed);

// With no cache to ask first (C null), hands the file of Q[N-1], the newest of the batch
// Q[0..N), to P's workers now, so that it is read while the caller goes on; md_cache_digests
// takes its answer. With a cache it does nothing: the cache is asked for the batch first. Q
// must stay in place until md_cache_digests or md_cache_abandon.
void md_cache_read_ahead(kolv_md_cache *c, kolv_pool *p, kolv_digest_query *q, uint32_t n);

// Gives up the reads that md_cache_read_ahead began for Q[0..N) when md_cache_digests will not
// be called for them: waits for those under way and closes what they kept open.
void md_cache_abandon(kolv_pool *p, kolv_digest_query *q, uint32_t n);

// Notes the entries that md_cache_digests answered Q[0..N) with as used by this run, and writes
// those that are new or changed: a digest read from its file (stamped with C's timestamp), an
// entry moved to the preferred variant (keeping its stamp). An entry found trusted where it is
// stays as it is, unless its stamp lies after C's timestamp (a clock that was ahead): it is
// written back with C's. A failed write is reported and otherwise ignored, since the cache only
// saves work. C may be null.
void md_cache_store(kolv_md_cache *c, const kolv_digest_query *q, uint32_t n);

// Deletes every entry that md_cache_store did not note as used since C was opened, unless it
// was stored at or after C's timestamp (by another run sharing the file). 0, or -1.
int md_cache_vacuum(kolv_md_cache *c);

// Starts md_cache_vacuum's read of the cache on a thread of its own, for the caller to do other
// work meanwhile that neither stores into C nor asks it; md_cache_vacuum (or md_cache_close)
// waits for it. Every message comes from md_cache_vacuum, as without it.
void md_cache_vacuum_ahead(kolv_md_cache *c);
