// dbutil.h — lookups over an open snapshot and the name index.
// Lookups return 1 found, 0 not found, -1 on a database error (already reported). Out
// pointers marked optional may be null. Names are passed as whole 260-byte records. What the
// lookups keep in memory they keep in the context's slot for it; the context's free releases it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <db.h>
#include <vector>

#include "dbstruct.h"

struct kolv_db_context;
struct kolv_record_names;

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

// Enters the names of the records RECORDS[0..N) of NAMES, in that order, as new records of C
// numbered on from *FIRST (C's last plus one; 0 when N is 0), without looking for them first;
// the name index is written in its key order. 0 or -1.
int new_names(kolv_db_context *c, const kolv_record_names *names, const uint32_t *records,
              size_t n, uint32_t *first);

// The two halves of new_names, for a caller that numbers names as it meets them and indexes
// them later together. append_new_name appends the LEN characters at CHARS to C's name table
// as a new record, numbered into *NUMBER; nothing finds it until index_new_names has entered
// the records NUMBERS[0..N), which hold the names of the records RECORDS[0..N) of NAMES, in the
// name index (in its key order) and in what the lookups keep. Until then no name may be
// entered by new_name or new_names. 0 or -1.
int append_new_name(kolv_db_context *c, const char *chars, size_t len, kolv_nrecno *number);
int index_new_names(kolv_db_context *c, const kolv_record_names *names, const uint32_t *records,
                    const uint32_t *numbers, size_t n);

// Adler-32 of the name's characters before the NUL.
uint32_t csum_name(const kolv_name *name);


// ---- Reading a whole snapshot at once -------------------------------------------------------
// For those who need every name, or every version's time, in one go: each table is walked once
// in key order and what the lookups above would answer is kept in memory.

// Every record of C's name table in record-number order, with its name as get_name_by_nrecno
// gives it (the characters before a NUL, at most 259).
struct kolv_record_names {
    std::vector<char> chars;        // the names one after another, no NULs
    std::vector<uint32_t> start;    // where record I's name begins; one more entry: the end
    std::vector<uint32_t> recno;    // record I's number; empty when the numbers are 1, 2, ...
};

// Reads NAMES from C's name table in one walk, with the Adler-32 of each name into CSUM
// (optional). 0, or -1 (reported).
int read_record_names(kolv_db_context *c, kolv_record_names *names,
                      std::vector<uint32_t> *csum /* optional */);

inline size_t record_names_count(const kolv_record_names *names) {
    return names->start.empty() ? 0 : names->start.size() - 1;
}

// The index of the record numbered RECNO, or SIZE_MAX when there is none (as for 0).
size_t record_names_index(const kolv_record_names *names, uint32_t recno);

// Record I's name: LEN characters at the result.
inline const char *record_name(const kolv_record_names *names, size_t i, size_t *len) {
    *len = names->start[i + 1] - names->start[i];
    return names->chars.data() + names->start[i];
}

// Every record of C's name table, ordered by name, with what get_nrecno_by_name answers. Record
// I is the I-th record of the table in record-number order. The names are kept in name order,
// each stored as the characters it does not share with the name before it, and are read back
// in that order with a name_cursor.
struct kolv_name_list {
    std::vector<unsigned char> coded;   // the names in order, front coded (name_cursor_next)
    size_t count;                       // records
    std::vector<uint32_t> recno;        // record I's number; empty when the numbers are 1, 2, ...
    std::vector<uint32_t> poisoned;     // checksums (sorted) under which a malformed index
                                        // entry makes the lookup of a name that no record
                                        // answers fail
};

// Reads L from C's name table and name index. 0, or -1 (reported).
int read_name_list(kolv_db_context *c, kolv_name_list *l);

// The number of records in L.
inline size_t name_list_size(const kolv_name_list *l) {
    return l->count;
}

// Record I's number.
inline uint32_t name_list_recno(const kolv_name_list *l, size_t i) {
    return l->recno.empty() ? static_cast<uint32_t>(i + 1) : l->recno[i];
}

// The index of the record numbered RECNO in L, or SIZE_MAX when L has none.
size_t name_list_index(const kolv_name_list *l, uint32_t recno);

// Whether a lookup by the LEN characters at NAME, which no record of L answers, fails (the
// lookup reports it as "Database inconsistency") rather than finding nothing.
bool name_list_lookup_fails(const kolv_name_list *l, const char *name, size_t len);

// A reader of a name list's records in ascending byte order of their names; of the records of
// one name, the one a lookup gives (if any) comes first.
struct kolv_name_cursor {
    const unsigned char *at, *end;
    char name[KOLV_NAME_MAX];   // the record's name: LEN characters, then a NUL
    size_t len;
    uint32_t record;            // the record's index
    bool found;                 // a lookup by the name gives this record
};

void name_cursor_open(kolv_name_cursor *c, const kolv_name_list *l);

// Moves C to the next record: true, or false after the last one.
bool name_cursor_next(kolv_name_cursor *c);

// The recorded time of every version of C, as get_version_timestamp answers.
struct kolv_version_times {
    uint32_t version;                 // C's version
    std::vector<uint64_t> entries;    // version in the high half, time in the low, sorted
    std::vector<uint32_t> malformed;  // versions whose entry has a value of the wrong size
};

// Reads T from C's version_timestamp table. 0, or -1 (reported).
int read_version_times(kolv_db_context *c, kolv_version_times *t);

// The time of version V into *TIME as get_version_timestamp gives it: 0, or -1 where that
// lookup would fail as "Database inconsistency" (nothing is printed here).
int version_time_in(const kolv_version_times *t, uint32_t v, uint32_t *time);
