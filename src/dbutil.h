// dbutil.h — lookups over an open snapshot and the name index.
// Lookups return 1 found, 0 not found, -1 on a database error (already reported). Out
// pointers marked optional may be null. Names are passed as whole 260-byte records.
#pragma once
#include <cstdint>
#include <db.h>
#include <vector>

#include "dbstruct.h"

struct kolv_db_context;

int get_meta_by_nrecno_md(kolv_db_context *c, const kolv_nrecno *nrecno, const kolv_md *md,
                          kolv_meta *meta /* optional */);
int get_last_md_by_nrecno(kolv_db_context *c, const kolv_nrecno *nrecno,
                          kolv_md *md /* optional */);
int get_current_md_by_nrecno(kolv_db_context *c, const kolv_nrecno *nrecno, kolv_md *md);
int get_current_nrecno_by_md(kolv_db_context *c, const kolv_md *md,
                             kolv_nrecno *nrecno /* optional */);
int get_name_by_nrecno(kolv_db_context *c, const kolv_nrecno *nrecno,
                       kolv_name *name /* optional */);
// The number of the record that holds RNAME, the first one in the name index when several
// do. 1, 0 when no record holds it (with CREATE set it is then entered and 1 returned), -1.
// KNOWN (optional) is a record the caller has just read RNAME from: it is taken as holding
// RNAME without being read again. The first lookup on C reads the name index into memory;
// names looked up in about the order they were entered cost about one pass over their records.
int get_nrecno_by_name(kolv_db_context *c, const kolv_name *rname,
                       kolv_nrecno *rnrecno /* optional */, int create,
                       const kolv_nrecno *known = nullptr);
int get_current_md_by_name(kolv_db_context *c, const kolv_name *name, kolv_md *md);

// The files C's latest version holds: its name/digest pairs last seen in C->version, counted
// into *N in one walk of id_meta. 0, or -1 (reported; a record of the wrong shape is
// "Database inconsistency").
int count_current_files(kolv_db_context *c, uint64_t *n);

// Time of version V: the present time for a version not made yet, version 0 read as 1, 0 when
// the version has no history entry, all ones (UINT32_MAX) on a database error.
uint32_t get_version_timestamp(kolv_db_context *c, uint32_t v);

// Enters NAME without looking for it first (callers have looked it up). 0 or -1.
int new_name(kolv_db_context *c, const kolv_name *name, kolv_nrecno *rnrecno /* optional */);

// Frees the in-memory map of C's name index that lookups build (db_context_free calls it).
void name_map_free(kolv_db_context *c);

// Adler-32 of the name's characters before the NUL.
uint32_t csum_name(const kolv_name *name);

// A walk over a whole table in key order that fetches many records per call, at about the cost
// of one record fetched alone. The key and value a step gives point into the walk's buffer and
// stay valid until the next step. RECNO marks a Recno table, whose keys are record numbers.
struct kolv_bulk_walk {
    DB *db;
    DBC *cur;
    int recno;
    std::vector<uint32_t> buf;   // 32-bit words: the library's offsets in it are read as such
    DBT data;
    void *p;                     // next entry in BUF, or null when BUF is used up
    db_recno_t key_recno;
};

// 0, or -1 when no cursor could be had (reported through the table with TAG).
int bulk_walk_open(kolv_bulk_walk *w, DB *db, int recno, const char *tag);
// The next record into *KEY and *DATA: 1, 0 at the end, -1 (reported through the table with TAG).
int bulk_walk_next(kolv_bulk_walk *w, const char *tag, DBT *key, DBT *data);
void bulk_walk_close(kolv_bulk_walk *w);

// ---- Reading a table in key order ----------------------------------------------------------
// A forward cursor through one table for lookups made in the table's key order (bytewise, a
// shorter key first on a common prefix; with sorted duplicates, by key and then by value). It
// reads consecutive entries in chunks and answers from them, so that many lookups cost about one
// pass over the part of the table they span; it searches again only when a wanted entry lies
// beyond the chunk. Its first search reads one entry alone: a single lookup costs one search. It only reads: nothing may be added to or removed from the table while it is
// open, and a value rewritten in place meanwhile may still be answered as it was.
struct kolv_table_reader {
    DB *db;
    DBC *cur;
    int dups;              // entries are (key, value) pairs of a table with sorted duplicates
    int end;               // nothing follows the entries already read
    DBT chunk;             // entries as the library packs them; no buffer: one at a time
                           // (ulen 0 before the first fill, 1 after it: the chunk is due)
    void *next;            // the chunk's next entry, or null when it is used up
    int on;                // key/value hold an entry not yet passed
    const void *key, *value;
    uint32_t klen, vlen;
};

// Opens R on DB (DUPS: a table with sorted duplicates). 0, or -1 after a report.
int table_reader_open(kolv_table_reader *r, DB *db, int dups);

// Closes R's cursor and frees its chunk; R may be zeroed and never opened.
void table_reader_close(kolv_table_reader *r);

// Finds the entry KEY (with VALUE in a table with duplicates; VALUE is not used otherwise).
// 1 found (R's value/vlen then hold its value), 0 absent, -1 after a report tagged TAG. Wanted
// entries must come in the table's order.
int table_reader_find(kolv_table_reader *r, const void *key, uint32_t klen, const void *value,
                      uint32_t vlen, const char *tag);
