// table.cc — table files of the database library: opening one with its checks (an empty file,
// the kind of table, and the checks of verify.cc on an existing file), the cache and the
// messages of its handle, single keyed reads and writes, and the reads in key order.
#include "table.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "verify.h"

DBT table_dbt(const void *data, size_t size) {
    DBT t;
    std::memset(&t, 0, sizeof t);
    t.data = const_cast<void *>(data);
    t.size = static_cast<u_int32_t>(size);
    return t;
}

namespace {

// How the library's messages are shown (table_set_message_rewrite); null: as they are.
const char *(*message_rewrite)(const char *msg, char *buf, size_t size) = nullptr;

// While a table is being opened the library may repeat one message many times (it retries
// reading a damaged first page); only the first of a run of equal messages is shown then.
int collapse_repeats = 0;
char last_message[512];

// Where the calling thread's messages go instead of standard error (table_capture_messages).
thread_local std::string *captured = nullptr;

void report_db_message(const DB_ENV *, const char *prefix, const char *text) {
    char shown[1024];
    const char *msg = message_rewrite ? message_rewrite(text, shown, sizeof shown) : text;
    if (collapse_repeats) {
        if (std::strcmp(last_message, msg) == 0)
            return;
        std::snprintf(last_message, sizeof last_message, "%s", msg);
    }
    if (captured) {
        if (prefix)
            *captured += std::string(prefix) + ": ";
        *captured += std::string(msg) + "\n";
    } else if (prefix) {
        std::fprintf(stderr, "%s: %s\n", prefix, msg);
    } else {
        std::fprintf(stderr, "%s\n", msg);
    }
}

// Refuses a table whose file the library accepted although it is of another kind: the
// library silently takes duplicates from the file, and fixed-length records would pad names.
int check_table_kind(DB *db, const char *path, int dupsort, int recno) {
    DBTYPE type;
    uint32_t flags = 0;
    int r = db->get_type(db, &type);
    if (r == 0)
        r = db->get_flags(db, &flags);
    if (r != 0) {
        db->err(db, r, "open(%s)", path);
        return -1;
    }
    if (recno) {
        uint32_t re_len = 0;
        if ((r = db->get_re_len(db, &re_len)) != 0) {
            db->err(db, r, "open(%s)", path);
            return -1;
        }
        if (type != DB_RECNO || re_len != 0) {
            db->errx(db, "open(%s): not a Recno table of variable-length records", path);
            return -1;
        }
        return 0;
    }
    bool dups = (flags & (DB_DUP | DB_DUPSORT)) != 0;
    bool sorted = (flags & DB_DUPSORT) != 0;
    if (type != DB_BTREE || (dupsort ? !sorted : dups)) {
        db->errx(db, dupsort ? "open(%s): not a B-tree table with sorted duplicates"
                             : "open(%s): not a B-tree table without duplicates",
                 path);
        return -1;
    }
    return 0;
}

// An empty file is no database; the library would take it for a new one after a complaint.
// Also tells a new table from an existing one: 0 when the file does not exist, 1 when it does,
// -1 after a message when it is empty or cannot be examined.
int refuse_empty_file(DB *db, const char *path, const char *shown) {
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT)   // a new table
            return 0;
        std::fprintf(stderr, "stat(\"%s\"): %s\n", shown, std::strerror(errno));
        return -1;
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        db->errx(db, "open(%s): empty file is not a database", shown);
        return -1;
    }
    return 1;
}

// The library makes a new table under a temporary name beside it ("__db." and the table's file
// name) and renames it into place; a creation that failed half way leaves that file behind.
void remove_creation_leftover(const char *path) {
    const char *slash = std::strrchr(path, '/');
    std::string leftover = slash ? std::string(path, static_cast<size_t>(slash + 1 - path))
                                 : std::string();
    leftover += "__db.";
    leftover += slash ? slash + 1 : path;
    unlink(leftover.c_str());
}

}  // namespace

void table_set_message_rewrite(const char *(*rewrite)(const char *msg, char *buf, size_t size)) {
    message_rewrite = rewrite;
}

void table_capture_messages(std::string *into) {
    captured = into;
}

void table_show_line(const char *line) {
    if (captured)
        *captured += line;
    else
        std::fputs(line, stderr);
}

namespace {

thread_local bool skip_disk_sync = false;

// The library's flush of a file to disk: as its own, unless the calling thread skips them.
int sync_unless_skipped(int fd) {
    return skip_disk_sync ? 0 : fdatasync(fd);
}

}  // namespace

void table_skip_disk_sync(bool skip) {
    static const bool hooked = db_env_set_func_fsync(sync_unless_skipped) == 0;
    skip_disk_sync = skip && hooked;
}

// Most tables are read and written at random (those keyed by digest above all), and with the
// library's default cache of 256 KiB most of those accesses would go to the file. So the cache
// is sized from the file, with room to grow, up to a cap; the library takes the memory only as
// pages come in. The cap keeps two open snapshots of a million files each, whose walks fill
// every table's cache, within about 160 MiB; the jobs that go through a whole table larger
// than that do so in key order, where a larger cache would not save a read. A failure leaves
// the default cache: it costs speed only.
void size_table_cache(DB *db, const char *path) {
    constexpr uint64_t floor_bytes = 4u << 20, cap_bytes = 8u << 20;
    struct stat st;
    uint64_t want = floor_bytes;
    if (stat(path, &st) == 0 && st.st_size > 0)
        want = static_cast<uint64_t>(st.st_size) + static_cast<uint64_t>(st.st_size) / 4;
    want = want < floor_bytes ? floor_bytes : want > cap_bytes ? cap_bytes : want;
    db->set_cachesize(db, 0, static_cast<uint32_t>(want), 1);
}

DB *open_db(const char *path, const char *shown, int dupsort, int recno,
            kolv_verifier *pending) {
    kolv_verifier own{};
    kolv_verifier *check = pending ? pending : &own;
    DB *db = nullptr;
    bool existed = false;
    int r = db_create(&db, nullptr, 0);
    if (r != 0) {
        std::fprintf(stderr, "db_create: %s\n", db_strerror(r));
        return nullptr;
    }
    db->set_errcall(db, report_db_message);
    if (dupsort && !recno && (r = db->set_flags(db, DB_DUPSORT)) != 0) {
        db->err(db, r, "open(%s)", shown);
        goto fail;
    }
    if ((r = refuse_empty_file(db, path, shown)) < 0)
        goto fail;
    existed = r == 1;
    if (existed && check_table_pages(db, path, shown) < 0)
        goto fail;
    size_table_cache(db, path);
    collapse_repeats = 1;
    last_message[0] = '\0';
    // Only a new table is created: the library takes a table file whose first page it cannot
    // read for one still being made and, allowed to create, silently starts it afresh.
    r = db->open(db, nullptr, path, nullptr, recno ? DB_RECNO : DB_BTREE,
                 existed ? 0 : DB_CREATE, 0664);
    collapse_repeats = 0;
    if (r != 0) {
        db->err(db, r, "open(%s)", shown);
        goto fail;
    }
    if (check_table_kind(db, shown, dupsort, recno) < 0)
        goto fail;
    if (!existed) {
        *check = kolv_verifier{db, shown, -1, -1, 0, 0};
        return db;
    }
    verify_table_start(check, db, path, shown);
    if (!pending && verify_table_finish(check) < 0)
        goto fail;
    return db;
fail:
    db->close(db, 0);
    if (!existed)
        remove_creation_leftover(path);
    return nullptr;
}

int dbput(DB *db, const void *k, size_t klen, const void *d, size_t dlen, uint32_t f) {
    DBT key = table_dbt(k, klen), data = table_dbt(d, dlen);
    int r = db->put(db, nullptr, &key, &data, f);
    if (r == 0)
        return 1;
    if (r == DB_KEYEXIST)
        return 0;
    db->err(db, r, "db::put()");
    return -1;
}

int get_fixed(DB *db, const char *tag, const void *key, uint32_t klen, void *out, uint32_t dlen) {
    DBT k = table_dbt(key, klen), d = table_dbt(nullptr, 0);
    int r = db->get(db, nullptr, &k, &d, 0);
    if (r == DB_NOTFOUND)
        return 0;
    if (r != 0) {
        db->err(db, r, "%s", tag);
        return -1;
    }
    if (d.size != dlen) {
        std::fputs("Database inconsistency\n", stderr);
        return -1;
    }
    assert(d.data);
    if (out)
        std::memcpy(out, d.data, dlen);
    return 1;
}

// ---- Walking a whole table -----------------------------------------------------------------

namespace {

constexpr size_t BULK_BYTES = 64 * 1024;

// Takes the next record of the buffer W holds into *KEY and *DATA. False when it is used up.
bool bulk_take(kolv_bulk_walk *w, DBT *key, DBT *data) {
    void *k = nullptr, *d = nullptr;
    uint32_t kl = 0, dl = 0;
    if (w->recno) {
        DB_MULTIPLE_RECNO_NEXT(w->p, &w->data, w->key_recno, d, dl);
        k = &w->key_recno;
        kl = sizeof w->key_recno;
    } else {
        DB_MULTIPLE_KEY_NEXT(w->p, &w->data, k, kl, d, dl);
    }
    if (!w->p)
        return false;
    key->data = k;
    key->size = kl;
    data->data = d;
    data->size = dl;
    return true;
}

}  // namespace

int bulk_walk_open(kolv_bulk_walk *w, DB *db, int recno, const char *tag) {
    w->db = db;
    w->cur = nullptr;
    w->recno = recno;
    w->p = nullptr;
    w->err = 0;
    w->buf.assign(BULK_BYTES / sizeof w->buf[0], 0);
    int r = db->cursor(db, nullptr, &w->cur, 0);
    if (r != 0) {
        w->err = r;
        if (tag)
            db->err(db, r, "%s", tag);
        w->cur = nullptr;
        return -1;
    }
    return 0;
}

int bulk_walk_next(kolv_bulk_walk *w, const char *tag, DBT *key, DBT *data) {
    for (;;) {
        if (w->p && bulk_take(w, key, data))
            return 1;
        DBT k{};
        std::memset(&w->data, 0, sizeof w->data);
        w->data.data = w->buf.data();
        w->data.ulen = static_cast<uint32_t>(w->buf.size() * sizeof w->buf[0]);
        w->data.flags = DB_DBT_USERMEM;
        int r = w->cur->get(w->cur, &k, &w->data, DB_NEXT | DB_MULTIPLE_KEY);
        if (r == DB_NOTFOUND)
            return 0;
        if (r == DB_BUFFER_SMALL && w->data.size > w->data.ulen) {
            // One record larger than the buffer: make room for it and fetch again.
            w->buf.resize((w->data.size + BULK_BYTES) / sizeof w->buf[0]);
            continue;
        }
        if (r != 0) {
            w->err = r;
            if (tag)
                w->db->err(w->db, r, "%s", tag);
            return -1;
        }
        DB_MULTIPLE_INIT(w->p, &w->data);
    }
}

void bulk_walk_close(kolv_bulk_walk *w) {
    if (w->cur)
        w->cur->close(w->cur);
    w->cur = nullptr;
}

// ---- Writing a table in key order ----------------------------------------------------------

int table_writer_open(kolv_table_writer *w, DB *db, const char *tag) {
    std::memset(w, 0, sizeof *w);
    w->db = db;
    w->tag = tag;
    // A bulk cursor tries the page of its previous operation before it searches from the root.
    int e = db->cursor(db, nullptr, &w->cur, DB_CURSOR_BULK);
    if (e != 0) {
        db->err(db, e, "db::cursor()");
        return -1;
    }
    // Each put would otherwise run on a copy of the cursor, made so that a put that fails
    // leaves the cursor where it was; a writer's cursor is only closed after a failed put.
    w->cur->flags |= DBC_TRANSIENT;
    // With sorted duplicates, a pair the table holds already fails its put as a single put
    // does: DB_KEYEXIST alone, without the library's own message about duplicates.
    uint32_t flags = 0;
    w->put_flags = db->get_flags(db, &flags) == 0 && (flags & DB_DUPSORT) ? DB_NODUPDATA
                                                                           : DB_KEYLAST;
    return 0;
}

int table_writer_put(kolv_table_writer *w, const void *key, uint32_t klen, const void *value,
                     uint32_t vlen) {
    DBT k = table_dbt(key, klen), v = table_dbt(value, vlen);
    int e = w->cur->c_put(w->cur, &k, &v, w->put_flags);
    if (e != 0) {
        w->db->err(w->db, e, "%s", w->tag);
        return -1;
    }
    return 0;
}

void table_writer_close(kolv_table_writer *w) {
    if (w->cur)
        w->cur->c_close(w->cur);
    w->cur = nullptr;
}

// ---- Reading a table in key order ----------------------------------------------------------

namespace {

constexpr uint32_t CHUNK_BYTES = 64 * 1024;   // a multiple of 1024 and of every page size

// Lookups are sparse when the reader passes more than this many entries of its chunks per
// lookup: a search of its own then costs a lookup less than the library's copying of the
// entries between two (a search costs about as much as copying 28 entries into a chunk).
constexpr uint64_t SPARSE_ENTRIES = 28;

// Searches made one entry at a time once lookups were found sparse, before chunks are read
// again to see whether they still are.
constexpr uint32_t ALONE_SEARCHES = 1024;

int compare_bytes(const void *a, uint32_t alen, const void *b, uint32_t blen) {
    int d = std::memcmp(a, b, alen < blen ? alen : blen);
    if (d != 0)
        return d;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// Moves to the chunk's next entry.
void reader_step(kolv_table_reader *r) {
    r->on = 0;
    if (!r->next)
        return;
    unsigned char *k = nullptr, *v = nullptr;
    uint32_t kl = 0, vl = 0;
    DB_MULTIPLE_KEY_NEXT(r->next, &r->chunk, k, kl, v, vl);
    if (!k)
        return;
    r->on = 1;
    r->passed++;
    r->key = k;
    r->value = v;
    r->klen = kl;
    r->vlen = vl;
}

// Reads the entries from KEY on (a search), or those after the last one read (STEP). 0, or -1
// after a report tagged TAG.
int reader_fill(kolv_table_reader *r, const void *key, uint32_t klen, bool step,
                const char *tag) {
    if (r->fills++ == 1) {
        // malloc's alignment suits the library's offsets; without the chunk entries come singly.
        r->chunk.data = std::malloc(CHUNK_BYTES);
        r->chunk.ulen = r->chunk.data ? CHUNK_BYTES : 0;
    }
    if (r->alone > 0) {
        if (--r->alone == 0)
            r->asked = r->passed = 0;   // chunks again, counted afresh
    } else if (r->passed > SPARSE_ENTRIES * r->asked) {
        r->alone = ALONE_SEARCHES;
    }
    for (;;) {
        DBT k = table_dbt(key, klen), one = table_dbt(nullptr, 0);
        bool bulk = r->chunk.data != nullptr && r->alone == 0;
        uint32_t how = (step ? DB_NEXT : DB_SET_RANGE) | (bulk ? DB_MULTIPLE_KEY : 0);
        int e = r->cur->c_get(r->cur, &k, bulk ? &r->chunk : &one, how);
        if (e == DB_BUFFER_SMALL && bulk) {
            // An entry larger than the chunk: one entry at a time from now on.
            std::free(r->chunk.data);
            r->chunk.data = nullptr;
            continue;
        }
        if (e == DB_NOTFOUND) {
            r->end = 1;
            r->on = 0;
            return 0;
        }
        if (e != 0) {
            r->db->err(r->db, e, "%s", tag);
            return -1;
        }
        if (bulk) {
            DB_MULTIPLE_INIT(r->next, &r->chunk);
            reader_step(r);
        } else {
            r->next = nullptr;
            r->on = 1;
            r->key = k.data;
            r->klen = k.size;
            r->value = one.data;
            r->vlen = one.size;
        }
        return 0;
    }
}

}  // namespace

int table_reader_open(kolv_table_reader *r, DB *db, int dups) {
    std::memset(r, 0, sizeof *r);
    r->db = db;
    r->dups = dups;
    r->chunk.flags = DB_DBT_USERMEM;   // the chunk comes with the second fill
    int e = db->cursor(db, nullptr, &r->cur, 0);
    if (e != 0) {
        db->err(db, e, "db::cursor()");
        return -1;
    }
    return 0;
}

void table_reader_close(kolv_table_reader *r) {
    if (r->cur)
        r->cur->c_close(r->cur);
    r->cur = nullptr;
    std::free(r->chunk.data);
    r->chunk.data = nullptr;
}

int table_reader_find(kolv_table_reader *r, const void *key, uint32_t klen, const void *value,
                      uint32_t vlen, const char *tag) {
    r->asked++;
    for (;;) {
        bool same_key = false;
        while (r->on) {
            int d = compare_bytes(r->key, r->klen, key, klen);
            same_key = d == 0;
            if (d == 0 && r->dups)
                d = compare_bytes(r->value, r->vlen, value, vlen);
            if (d >= 0)
                return d == 0;
            reader_step(r);
        }
        if (r->end)
            return 0;
        // Past the chunk: a run of one key's duplicates is read on; anything else is searched.
        if (reader_fill(r, key, klen, same_key, tag) < 0)
            return -1;
    }
}

// ---- Rewriting values in place -------------------------------------------------------------

namespace {

// Where the library's pages keep what this reads (pages of a table without checksums or
// encryption, in this machine's byte order as the library's cache holds them): the page
// header, the index of item offsets behind it, a leaf item's length, kind and bytes, and an
// internal item's length, kind, child page and bytes. Internal items sort the pages below
// them: the first stands for every key before the second's.
enum : uint32_t {
    PAGE_NUMBER = 8, PAGE_NEXT = 16, PAGE_ENTRIES = 20, PAGE_LEVEL = 24, PAGE_KIND = 25,
    PAGE_INDEX = 26, META_ROOT = 88, META_MAGIC_AT = 12, BTREE_META_MAGIC = 0x053162,
    KIND_INTERNAL = 3, KIND_LEAF = 5, KIND_META = 9, LEAF_LEVEL = 1,
    ITEM_PLAIN = 1, ITEM_DELETED = 0x80, LEAF_BYTES = 3, INTERNAL_CHILD = 4, INTERNAL_BYTES = 12,
    DEPTH_MAX = 32,
};

uint16_t page_field16(const unsigned char *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t page_field32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A page held from the library's cache, given back on every path.
struct held_page {
    DB_MPOOLFILE *mpf = nullptr;
    unsigned char *bytes = nullptr;
    held_page() = default;
    held_page(const held_page &) = delete;
    held_page &operator=(const held_page &) = delete;
    ~held_page() { release(); }
    void release() {
        if (bytes)
            mpf->put(mpf, bytes, DB_PRIORITY_UNCHANGED, 0);
        bytes = nullptr;
    }
};

// One item of a page: its bytes and kind (0 when it does not lie wholly on the page).
struct page_item {
    const unsigned char *bytes;
    uint32_t len;
    uint8_t kind;
};

struct rewrite_pass {
    DB *db;
    DB_MPOOLFILE *mpf;
    uint32_t pagesize;
    db_pgno_t root, last;   // the root page, the last page of the file
    const kolv_value_source *src;
    // The entry the source gave last and not yet passed.
    bool on;
    const void *key, *value;
    uint32_t klen, vlen;
    // The last entry written in place on the page held now (WROTE: there is one).
    bool wrote;
    DBT wrote_key, wrote_value;
};

// Holds page PGNO in *PAGE, DIRTY when it is to be written. 1, 0 when the file has no such
// page, -1 after a report.
int hold_page(rewrite_pass *w, db_pgno_t pgno, bool dirty, held_page *page) {
    page->release();
    page->mpf = w->mpf;
    if (pgno > w->last)
        return 0;   // named by a damaged page: left to the library's search
    void *bytes = nullptr;
    int e = w->mpf->get(w->mpf, &pgno, nullptr, dirty ? DB_MPOOL_DIRTY : 0, &bytes);
    if (e != 0) {
        w->db->err(w->db, e, "db::put()");
        return -1;
    }
    page->bytes = static_cast<unsigned char *>(bytes);
    return 1;
}

// Item I of PAGE, whose items begin HEAD bytes in (LEAF_BYTES or INTERNAL_BYTES).
page_item item_at(const rewrite_pass *w, const unsigned char *page, uint32_t i, uint32_t head) {
    uint32_t entries = page_field16(page + PAGE_ENTRIES);
    uint32_t at = page_field16(page + PAGE_INDEX + 2 * i);
    if (at < PAGE_INDEX + 2 * entries || at + head > w->pagesize)
        return {nullptr, 0, 0};
    uint32_t len = page_field16(page + at);
    if (at + head + len > w->pagesize)
        return {nullptr, 0, 0};
    return {page + at + head, len, page[at + 2]};
}

// Whether PAGE is page PGNO of kind KIND with its index on the page.
bool page_fits(const rewrite_pass *w, const unsigned char *page, db_pgno_t pgno, unsigned kind) {
    return page_field32(page + PAGE_NUMBER) == pgno && page[PAGE_KIND] == kind &&
           PAGE_INDEX + 2u * page_field16(page + PAGE_ENTRIES) <= w->pagesize;
}

// The child of the internal PAGE below which the entry's key lies: the last item whose bytes
// do not sort after the key. 0 when an item is not one this reads.
db_pgno_t child_for(const rewrite_pass *w, const unsigned char *page) {
    uint32_t entries = page_field16(page + PAGE_ENTRIES);
    uint32_t lo = 0, hi = entries;   // item LO sorts at or before the key, none from HI on
    if (entries == 0)
        return 0;
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        page_item it = item_at(w, page, mid, INTERNAL_BYTES);
        if (it.kind != ITEM_PLAIN)
            return 0;
        if (compare_bytes(it.bytes, it.len, w->key, w->klen) <= 0)
            lo = mid;
        else
            hi = mid;
    }
    page_item it = item_at(w, page, lo, INTERNAL_BYTES);
    return it.kind == 0 ? 0 : page_field32(it.bytes - INTERNAL_BYTES + INTERNAL_CHILD);
}

// Finds into *LEAF the leaf page on which the entry's key lies if the table holds it. 1, 0
// when the pages are not what this reads, -1 after a report.
int find_leaf(rewrite_pass *w, db_pgno_t *leaf) {
    held_page page;
    db_pgno_t pgno = w->root;
    unsigned level = 0;   // the level below the page left last; 0 before the root
    for (uint32_t depth = 0; depth < DEPTH_MAX; depth++) {
        int held = hold_page(w, pgno, false, &page);
        if (held <= 0)
            return held;
        const unsigned char *p = page.bytes;
        unsigned at = p[PAGE_LEVEL];
        if ((level != 0 && at != level) || at < LEAF_LEVEL)
            return 0;
        if (at == LEAF_LEVEL) {
            *leaf = pgno;
            return page_fits(w, p, pgno, KIND_LEAF) ? 1 : 0;
        }
        if (!page_fits(w, p, pgno, KIND_INTERNAL) || !(pgno = child_for(w, p)))
            return 0;
        level = at - 1;
    }
    return 0;
}

// Takes the source's next entry. False at its end.
bool next_entry(rewrite_pass *w) {
    w->on = w->src->next(w->src->arg, &w->key, &w->klen, &w->value, &w->vlen);
    return w->on;
}

// Writes on the leaf PAGE, which the entry's key leads to, the value of every entry from it
// on that the page holds; passes those the page would hold and lacks. Stops at the first entry
// beyond the page's last key (but the first entry: the table lacks it), unless the page is the
// last leaf: every entry beyond its last key is one the table lacks, and all are passed (a
// new table's entries are all passed on its one page). 1, 0 when an item is not one this
// reads.
int rewrite_on_page(rewrite_pass *w, unsigned char *page) {
    uint32_t entries = page_field16(page + PAGE_ENTRIES);
    if (entries % 2 != 0)
        return 0;
    bool last_leaf = page_field32(page + PAGE_NEXT) == 0;
    bool first = true;
    for (uint32_t i = 0; w->on;) {
        page_item k{nullptr, 0, ITEM_PLAIN};
        int d = 1;   // how the page's key I sorts against the entry's; past the end: after it
        if (i < entries) {
            k = item_at(w, page, i, LEAF_BYTES);
            if (k.kind != ITEM_PLAIN && k.kind != (ITEM_PLAIN | ITEM_DELETED))
                return 0;
            d = compare_bytes(k.bytes, k.len, w->key, w->klen);
        }
        if (d < 0) {
            i += 2;
            continue;
        }
        if (i == entries && !first && !last_leaf)
            return 1;   // the entry lies beyond this page
        page_item v = d == 0 ? item_at(w, page, i + 1, LEAF_BYTES) : page_item{nullptr, 0, 0};
        if (d == 0 && k.kind == ITEM_PLAIN && v.kind == ITEM_PLAIN && v.len == w->vlen) {
            std::memcpy(const_cast<unsigned char *>(v.bytes), w->value, w->vlen);
            w->src->written(w->src->arg);
            w->wrote = true;
            w->wrote_key = table_dbt(w->key, w->klen);
            w->wrote_value = table_dbt(w->value, w->vlen);
        }
        first = false;
        next_entry(w);
    }
    return 1;
}

// Has the library put the last entry written on the page once more, with the value it holds
// now: the library writes a page back to its file only when it has changed the page itself,
// and the cache gives no other way to tell it. 0, or -1 after a report.
int tell_library(rewrite_pass *w) {
    if (!w->wrote)
        return 0;
    w->wrote = false;
    int e = w->db->put(w->db, nullptr, &w->wrote_key, &w->wrote_value, 0);
    if (e != 0) {
        w->db->err(w->db, e, "db::put()");
        return -1;
    }
    return 0;
}

// Writes the values of the entries from the current one on that the leaf page PGNO holds, as
// rewrite_on_page does, and has the library take the page as changed while it is still held,
// so that it cannot leave the cache unwritten. 1, 0 when an item is not one this reads, -1
// after a report.
int rewrite_leaf(rewrite_pass *w, db_pgno_t pgno) {
    held_page page;
    int held = hold_page(w, pgno, true, &page);
    if (held <= 0)
        return held;
    int r = rewrite_on_page(w, page.bytes);
    return tell_library(w) < 0 ? -1 : r;
}

// Whether W's table is a plain B-tree without duplicates, whose pages this reads, with its
// page size, root and last page then set: 1, 0 when it is not, -1 after a report.
int plain_btree(rewrite_pass *w) {
    DBTYPE type;
    uint32_t flags = 0, encrypted = 0;
    if (w->db->get_type(w->db, &type) != 0 || type != DB_BTREE ||
        w->db->get_flags(w->db, &flags) != 0 ||
        (flags & (DB_DUP | DB_DUPSORT | DB_CHKSUM | DB_ENCRYPT)) != 0 ||
        w->db->get_encrypt_flags(w->db, &encrypted) != 0 || encrypted != 0 ||
        w->db->get_pagesize(w->db, &w->pagesize) != 0 || w->pagesize < META_ROOT + 4)
        return 0;
    held_page meta;
    int held = w->mpf->get_last_pgno(w->mpf, &w->last) != 0 ? 0 : hold_page(w, 0, false, &meta);
    if (held <= 0)
        return held;
    if (meta.bytes[PAGE_KIND] != KIND_META ||
        page_field32(meta.bytes + META_MAGIC_AT) != BTREE_META_MAGIC)
        return 0;
    w->root = page_field32(meta.bytes + META_ROOT);
    return w->root != 0;
}

}  // namespace

int table_rewrite_values(DB *db, const kolv_value_source *src) {
    rewrite_pass w{};
    w.db = db;
    w.mpf = db->get_mpf(db);
    w.src = src;
    int r = plain_btree(&w);
    if (r > 0 && next_entry(&w)) {
        db_pgno_t leaf = 0;
        while (w.on && (r = find_leaf(&w, &leaf)) > 0 && (r = rewrite_leaf(&w, leaf)) > 0) {
        }
    }
    return r < 0 ? -1 : 0;
}
