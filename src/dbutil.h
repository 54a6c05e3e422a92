// dbutil.h — lookups over an open snapshot and the name index.
// Lookups return 1 found, 0 not found, -1 on a database error (already reported). Out
// pointers marked optional may be null. Names are passed as whole 260-byte records. What the
// lookups keep in memory they keep in the context's slot for it; the context's free releases it.
#pragma once
#include <cstdint>
#include <db.h>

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
// With CREATE set an unknown name is entered and 1 returned.
int get_nrecno_by_name(kolv_db_context *c, const kolv_name *rname,
                       kolv_nrecno *rnrecno /* optional */, int create);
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

// Adler-32 of the name's characters before the NUL.
uint32_t csum_name(const kolv_name *name);

// As get_nrecno_by_name without create, for NAME just fetched as the name of record KNOWN:
// the answer is the same, but KNOWN's name is not fetched again to be compared.
int get_nrecno_by_known_name(kolv_db_context *c, const kolv_name *name,
                             const kolv_nrecno *known, kolv_nrecno *rnrecno);

// ---- Name lookups in walk order ------------------------------------------------------------
// get_nrecno_by_name without creation, with the same answers, for names met in about the order
// in which they were entered (a walk of a tree recorded before): candidates' names are read from
// chunks of consecutive records of "nrecno_name" instead of one search each.
struct kolv_name_reader {
    DBC *cur;              // on nrecno_name, opened at the first lookup
    DBT chunk;             // records as the library packs them; no buffer: singly
    uint32_t count;        // records of the chunk indexed below
    uint32_t *recno, *at, *len;
};

// Prepares R for lookups on C (nothing is opened yet).
void name_reader_init(kolv_name_reader *r);

void name_reader_close(kolv_name_reader *r);

// As get_nrecno_by_name(C, RNAME, RNRECNO, 0).
int get_nrecno_by_name_read(kolv_db_context *c, kolv_name_reader *r, const kolv_name *rname,
                            kolv_nrecno *rnrecno);
