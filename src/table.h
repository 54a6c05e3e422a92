// table.h — one table file of the database library: the key/value DBT, opening a table with
// its checks and a cache sized to it, keyed reads and writes of single records, and the two
// reads of a table in key order (a walk over all of it, a reader for lookups in key order).
// It knows tables, not what a snapshot keeps in them. Failures are reported where they occur.
#pragma once
#include <cstddef>
#include <cstdint>
#include <db.h>
#include <string>
#include <vector>

#include "verify.h"

// A DBT over SIZE bytes at DATA, every other field zero. The library only reads DATA.
DBT table_dbt(const void *data, size_t size);

// The database library's messages name the files it was given. Where those are names a module
// made up for the library (a file reached through a directory descriptor), that module sets
// REWRITE: it turns the message MSG into the text shown (in BUF of SIZE bytes, or MSG itself)
// and returns it. Without it messages are shown as the library words them.
void table_set_message_rewrite(const char *(*rewrite)(const char *msg, char *buf, size_t size));

// While INTO is set, the library's messages about tables used on the calling thread are
// appended to *INTO, one line each as they would be shown, instead of going to standard error,
// so that work done ahead on another thread can show them where one thread would have. Null
// shows them again.
void table_capture_messages(std::string *into);

// Shows LINE (ended by a newline) as a message of this program's own about a table: into the
// calling thread's capture while one is set, else on standard error.
void table_show_line(const char *line);

// With SKIP set, the library's flushes to disk on the calling thread are left out (what it
// writes still reaches the files): for tables in scratch files that are copied into a file
// synced on its own, or removed, before anyone could read them after a crash. Unset again, it
// syncs as before.
void table_skip_disk_sync(bool skip);

// Sizes the cache of DB, not yet opened, for the table file PATH (which may not exist yet).
void size_table_cache(DB *db, const char *path);

// Opens the table file PATH, named SHOWN in messages: a B-tree (with DUPSORT, of sorted
// duplicates) or, with RECNO, a Recno table of variable-length records. A missing file becomes
// a new, empty table. An existing one must not be empty, must be of that kind and must pass the
// checks of verify.h. Null on failure (reported; a table being created is not left behind).
// With PENDING, the verifier of an existing table is left running in *PENDING, to be waited for
// (verify_table_finish) before the table is read, so that the verifiers of several tables run
// at once; a new table's needs no wait. Without it, open_db waits itself.
DB *open_db(const char *path, const char *shown, int dupsort, int recno,
            kolv_verifier *pending = nullptr);

// One put: 1 stored, 0 the pair was already there (DB_KEYEXIST), -1 after a report.
int dbput(DB *db, const void *k, size_t klen, const void *d, size_t dlen, uint32_t f);

// One keyed get of a value of DLEN bytes into OUT (which may be null): 1 found, 0 absent, -1
// after a report tagged TAG. A value of another size can only come from a damaged or crafted
// file: "Database inconsistency", -1.
int get_fixed(DB *db, const char *tag, const void *key, uint32_t klen, void *out, uint32_t dlen);

// ---- Walking a whole table -----------------------------------------------------------------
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
    int err;                     // the library's code of the failure that ended the walk
};

// 0, or -1 when no cursor could be had (reported through the table with TAG; with TAG null
// unreported, for the caller to judge by ERR).
int bulk_walk_open(kolv_bulk_walk *w, DB *db, int recno, const char *tag);
// The next record into *KEY and *DATA: 1, 0 at the end, -1 (reported as bulk_walk_open does).
int bulk_walk_next(kolv_bulk_walk *w, const char *tag, DBT *key, DBT *data);
void bulk_walk_close(kolv_bulk_walk *w);

// ---- Writing a table in key order ----------------------------------------------------------
// A cursor through one table for puts made in the table's key order: each put looks for its
// key on the page of the one before, and searches from the root only when the key lies
// elsewhere, so that writing many entries in key order costs about one pass over the pages
// they are on. In a table with sorted duplicates a put adds the pair in its place, and is only
// for pairs the table lacks: the library asks for no second search to find it missing.
struct kolv_table_writer {
    DB *db;
    DBC *cur;
    const char *tag;       // names a failed put in its report
    uint32_t put_flags;    // how the cursor puts
};

// Opens W on DB, its failed puts reported with TAG. 0, or -1 after a report.
int table_writer_open(kolv_table_writer *w, DB *db, const char *tag = "db::put()");

// Gives KEY the value VALUE, as dbput without flags does (in a table with sorted duplicates:
// adds the pair KEY/VALUE, as dbput with DB_NODUPDATA does; one the table holds already fails,
// reported as DB_KEYEXIST). 0, or -1 after a report, after which W may only be closed.
int table_writer_put(kolv_table_writer *w, const void *key, uint32_t klen, const void *value,
                     uint32_t vlen);

// Closes W's cursor; W may be zeroed and never opened.
void table_writer_close(kolv_table_writer *w);

// ---- Reading a table in key order ----------------------------------------------------------
// A forward cursor through one table for lookups made in the table's key order (bytewise, a
// shorter key first on a common prefix; with sorted duplicates, by key and then by value). It
// reads consecutive entries in chunks and answers from them, so that many lookups cost about one
// pass over the part of the table they span; it searches again only when a wanted entry lies
// beyond the chunk. Its first search reads one entry alone, so that a single lookup costs one
// search. When lookups pass many entries of the chunks each, it searches each wanted entry
// alone for a while instead, reading one entry. It only reads: nothing may be added to or
// removed from the table while it is open, and a value rewritten in place meanwhile may still be
// answered as it was.
struct kolv_table_reader {
    DB *db;
    DBC *cur;
    int dups;              // entries are (key, value) pairs of a table with sorted duplicates
    int end;               // nothing follows the entries already read
    DBT chunk;             // entries as the library packs them; no buffer: one at a time
    int fills;             // searches and steps made; the chunk comes with the second
    uint64_t asked;        // lookups since the chunks were last counted
    uint64_t passed;       // entries of the chunks reached since then
    uint32_t alone;        // searches still to read one entry each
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

// ---- Rewriting values in place -------------------------------------------------------------
// Entries handed over in key order, keys distinct, each to be given a new value. NEXT gives
// the next entry's key and value (false at the end); WRITTEN is told that the entry NEXT gave
// last now holds its value.
struct kolv_value_source {
    void *arg;
    bool (*next)(void *arg, const void **key, uint32_t *klen, const void **value,
                 uint32_t *vlen);
    void (*written)(void *arg);
};

// Gives the entries of SRC that the B-tree DB (one without duplicates) holds with a value of
// the same length their new values on the pages that hold them: one pass down the tree for
// each page the entries lie on, in place of a search and a replace for each entry. Entries it
// lacks, and every entry from one on a page this does not read as a sound leaf (and all of
// them in a table with checksums or encryption), are left for the caller to put. 0, or -1
// after a report.
int table_rewrite_values(DB *db, const kolv_value_source *src);
