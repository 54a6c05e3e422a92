// context.h — an open snapshot: its package, its eight tables and its three header values.
// The tables are opened directly on the package's item files, so saving the package saves
// whatever the database library has written to them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <db.h>

struct package;

struct kolv_db_context {
    struct package *package;
    DB *db_id_meta;
    DB *db_md_nrecno;
    DB *db_nrecno_md;
    DB *db_nrecno_lastmd;
    DB *db_md_lastnrecno;
    DB *db_version_timestamp;
    DB *db_nhash_nrecno;
    DB *db_nrecno_name;
    DB *db_nrecno_attr;   // the attribute table, once db_context_attrs found it; else null
    int attrs;            // how that table stands: KOLV_ATTRS_*, 0 until looked for
    uint32_t timestamp;   // time of the latest update
    uint32_t version;     // version counter; 0 for a snapshot never updated
    int modified;
    char *origin;         // host of the latest update
    // The ignore rules the latest update used, one pattern a line as ignore_add_text reads
    // them; null for none (a snapshot without them behaves as one made without rules).
    char *ignore_rules;
    // What a module above keeps in memory about these tables (the name lookups' map), and the
    // function that releases it, which db_context_free calls. Both null until that module
    // sets them.
    void *lookups;
    void (*release_lookups)(void *lookups);
};

// Replaces the recorded ignore rules of C by the LEN bytes at TEXT (none when LEN is 0). Their
// item is made at once, behind the items the package holds so far, so that contents added
// later come behind it. 0, or -1 after a message.
int db_context_set_ignore_rules(kolv_db_context *c, const char *text, size_t len);

// Opens the snapshot FILENAME ("-" for standard input; null for a new, empty one). With FORCE
// set a missing file gives a new, empty snapshot. Null on failure (reported, nothing left).
kolv_db_context *db_context_open(const char *filename, int force);

// As db_context_open for the file NAME in the directory DIR, which is never reached through a
// link (NAME is one component); messages name it SHOWN. DIR is a repository's .kolv: when the
// record db_context_save_at left there shows that the file is still the one it saved, its
// tables are not verified again.
kolv_db_context *db_context_open_at(int dir, const char *name, const char *shown, int force);

// Where a snapshot is opened from: with DIR -1 the file NAME as db_context_open takes it, else
// the file NAME in the directory DIR as db_context_open_at takes it (messages name it SHOWN).
struct kolv_snapshot_place {
    int dir;
    const char *name;
    const char *shown;
    int force;
};

// Messages held back from standard error, in the order they were made.
struct kolv_held_messages {
    int saved = -1;   // standard error while they are being held
    int file = -1;    // the memory file holding them; -1 for none
};

// Writes the messages H holds (if any) to standard error and lets H go. 0, or -1 after a
// message.
int db_context_release_held(kolv_held_messages *h);
// Lets H go, its messages unsaid.
void db_context_drop_held(kolv_held_messages *h);

// A step on the first snapshot of a pair that db_context_open_two takes while the second one's
// tables are verified: STEP(first, U) must change nothing outside the first snapshot's package
// and read no input the caller reads before the step's turn comes; it keeps its own outcome.
// What it says is held in SAID (none when the step was not taken).
struct kolv_open_ahead {
    void (*step)(kolv_db_context *first, void *u);
    void *u;
    kolv_held_messages said;
};

// Opens FIRST into *C1, then SECOND into *C2, with the messages, their order and the outcome
// of the two opens made one after the other (SECOND is not opened when FIRST fails); the first
// one's tables are verified while the second is unpacked. With AHEAD, its step may be taken
// once both are unpacked (when both open; else its messages are dropped). 0, or -1 after a
// message with each of *C1 and *C2 null or open (db_context_free releases them).
int db_context_open_two(const kolv_snapshot_place *first, const kolv_snapshot_place *second,
                        kolv_db_context **c1, kolv_db_context **c2,
                        kolv_open_ahead *ahead = nullptr);

// Writes the snapshot and any further items of its package to FILENAME (replacing it only when
// complete), or to standard output when FILENAME is null or "-". 0 or -1; C stays open.
int db_context_save(kolv_db_context *c, const char *filename);

// As db_context_save for the file NAME in the directory DIR (one component, never reached
// through a link; an existing link there is replaced, not followed); messages name it SHOWN.
// A successful save records the saved file's identity beside it ("snapshot-id" in DIR).
int db_context_save_at(kolv_db_context *c, int dir, const char *name, const char *shown);

// How a snapshot's attribute table stands: the snapshot has none; it has one that was written
// for another version than the snapshot's (a writer that keeps no attributes updated the
// snapshot since, so it holds nothing about the present files); or one written for its version.
enum { KOLV_ATTRS_ABSENT = 1, KOLV_ATTRS_STALE = 2, KOLV_ATTRS_VALID = 3 };

// The attribute table of C (item "nrecno_attr", a B-tree from name record numbers to
// kolv_attr records, with the version it was written for under KOLV_ATTR_VALID_RECNO), looked
// for in the package on first use, as far into it as it lies, and opened. With CREATE set a
// package without it gets a new, empty one (stale until written). KOLV_ATTRS_* with *DB set to
// the table (null when absent), or -1 after a report.
int db_context_attrs(kolv_db_context *c, int create, DB **db);

// Closes the tables, removes the package and frees C (which may be null). Always 0.
int db_context_free(kolv_db_context *c);

// Records the local host as the snapshot's origin. 0, or -1 without a host name.
int db_context_fix_origin(kolv_db_context *c);

// Whether the snapshot was last updated on this host: 1 yes, 0 no, -1 no host name (reported).
int db_context_origin_local(kolv_db_context *c);

// Asks whether to go on when the snapshot comes from another host. 0 go on (same host or "y"),
// 1 declined, -1 no host name or no answer.
int db_context_origin_warn(kolv_db_context *c);
