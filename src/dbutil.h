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
// The number of the record that holds RNAME, the first one in the name index when several
// do. 1, 0 when no record holds it (with CREATE set it is then entered and 1 returned), -1.
// KNOWN (optional) is a record the caller has just read RNAME from: it is taken as holding
// RNAME without being read again. The first lookup on C reads the name index into memory;
// names looked up in about the order they were entered cost about one pass over their records.
int get_nrecno_by_name(kolv_db_context *c, const kolv_name *rname,
                       kolv_nrecno *rnrecno /* optional */, int create,
                       const kolv_nrecno *known = nullptr);
int get_current_md_by_name(kolv_db_context *c, const kolv_name *name, kolv_md *md);

// The attributes recorded for the name NRECNO in C's latest version: 0 when C has no
// attribute table written for that version, or none for the name.
int get_attr_by_nrecno(kolv_db_context *c, const kolv_nrecno *nrecno,
                       kolv_attr *attr /* optional */);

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

