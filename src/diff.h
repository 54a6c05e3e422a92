// diff.h — the difference of two snapshots and its listing.
// make_diff() decides, for every name current on either side, whether it is to be copied,
// deleted or is in conflict, into an in-memory database keyed by the name's characters.
#pragma once
#include <cstdint>
#include <sys/types.h>
#include <db.h>

#include "dbstruct.h"

struct kolv_db_context;

// DIFF_KEEP: never produced by the diff; the merge leaves the name alone (refused, declined,
// or already as the remote side has it).
enum { DIFF_COPY = 0, DIFF_DELETE = 1, DIFF_CONFLICT = 2, DIFF_REPLACE = 3, DIFF_KEEP = 4 };

struct diff_entry {
    int32_t action;
    int32_t flags;                 // the merge's notes on the entry; 0 from the diff
    kolv_db_context *repository;   // the side the action refers to; null for a conflict
};

// The diff database of C1 and C2, or null after a message. The caller closes it (flags 0).
DB *make_diff(kolv_db_context *c1, kolv_db_context *c2);

// Stores one decision; an identical one already stored is fine, a different one fails. 0, -1.
int add_diff_entry(DB *ddb, const kolv_name *name, int action, kolv_db_context *repository);

// The key of NAME in the diff database: its characters without the NUL and the padding, which
// sort exactly as the whole zero-padded records would.
void diff_key(const kolv_name *name, DBT *key);

// Stores DE under NAME in place of what is there (a later decision about the name). 0, or -1
// after a report.
int diff_store(DB *ddb, const kolv_name *name, const diff_entry *de);

// The entry of NAME into *DE: 1 found, 0 none, -1 after a report.
int diff_lookup(DB *ddb, const kolv_name *name, diff_entry *de);

typedef int (*diff_cb)(DB *ddb, const kolv_name *name, diff_entry *de, void *p);

// Calls CB for every entry in ascending byte order of the names. A negative CB result stops
// the walk and is returned; 0 at the end; -1 on a database error or an interrupt.
int diff_foreach(DB *ddb, diff_cb cb, void *p);

// Prints the diff of C1 (side A) and C2 (side B). P1 and P2 are the repository directories of
// the sides that are directories (else null), used for --sizes. 0, or -1.
int list_diff(kolv_db_context *c1, kolv_db_context *c2, DB *ddb, const char *p1, const char *p2);
