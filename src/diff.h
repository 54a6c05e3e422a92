// diff.h — the difference of two snapshots and its listing.
// make_diff() decides, for every name current on either side, whether it is to be copied,
// deleted or is in conflict. Each decision is an entry that also carries what both sides hold
// under the name, so that those who act on the diff need not look the name up again.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbstruct.h"

struct kolv_db_context;
struct kolv_diff;

// DIFF_MODE: both sides hold the same content, and the permission bits of one side are to be
// given to the other; DIFF_MODE_CONFLICT: both changed them.
enum { DIFF_COPY = 1, DIFF_DELETE = 2, DIFF_CONFLICT = 3, DIFF_MODE = 4, DIFF_MODE_CONFLICT = 5 };

// The two sides of a diff: A is the first snapshot given to make_diff, B the second.
enum { DIFF_NO_SIDE = 0, DIFF_A = 1, DIFF_B = 2 };

// What one side holds under the entry's name.
struct diff_side {
    uint8_t known;      // the name has a record number on this side
    uint8_t has_last;   // the name has a last digest (current or not)
    uint8_t current;    // that digest is current
    kolv_nrecno nrecno;   // when known
    kolv_md last;         // when has_last; zero otherwise
};

struct diff_entry {
    uint8_t action;   // DIFF_COPY, DIFF_DELETE, DIFF_CONFLICT, DIFF_MODE, DIFF_MODE_CONFLICT
    uint8_t side;     // the side copied from (contents or permission bits) or deleted from;
                      // DIFF_NO_SIDE for a conflict
    diff_side a, b;
};

// The diff of C1 (side A) and C2 (side B), or null after a message. Free it with diff_free.
kolv_diff *make_diff(kolv_db_context *c1, kolv_db_context *c2);

// Frees D (which may be null).
void diff_free(kolv_diff *d);

// Stores the decision DE on NAME; the same one already stored (alike in all that the flags of
// its sides vouch for) is fine, a different one fails. 0, or -1 after a report.
int add_diff_entry(kolv_diff *d, const kolv_name *name, const diff_entry *de);

// Calls CB(NAME, ENTRY, AT, P) for every entry in ascending byte order of the names; AT counts
// the entries from 0 in that order. A negative CB result stops the walk and is returned; 0 at
// the end; -1 on a database error or an interrupt (reported).
typedef int (*diff_cb)(const kolv_name *name, const diff_entry *de, size_t at, void *p);
int diff_foreach(kolv_diff *d, diff_cb cb, void *p);

// Prints the diff D of C1 (side A) and C2 (side B), one record per entry (ended by a newline,
// or a NUL with --null). P1 and P2 are the repository directories of the sides that are
// directories (else null), used for --sizes. *ENTRIES, when given, gets the number of entries
// printed. 0, or -1.
int list_diff(kolv_db_context *c1, kolv_db_context *c2, kolv_diff *d, const char *p1,
              const char *p2, size_t *entries = nullptr);
