// dbutil.cc — the lookups every command makes on an open snapshot, and the name index.
// Names are found through the Adler-32 checksum of their characters ("nhash_nrecno") and
// then compared in full against "nrecno_name"; new names are entered here and nowhere else.
#include "dbutil.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>
#include <zlib.h>

#include "context.h"

namespace {

// A table entry of the wrong size can only come from a damaged or crafted snapshot.
int inconsistent() {
    std::fputs("Database inconsistency\n", stderr);
    return -1;
}

// Characters of a name record that count: those before the NUL, at most 259.
size_t name_length(const kolv_name *name) {
    return strnlen(name->path, KOLV_NAME_MAX - 1);
}

// The characters of a stored name that count, likewise: at most 259, up to a NUL.
size_t stored_length(const void *data, uint32_t size) {
    size_t n = size < KOLV_NAME_MAX - 1 ? size : KOLV_NAME_MAX - 1;
    const void *nul = n > 0 ? std::memchr(data, '\0', n) : nullptr;
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) -
                                     static_cast<const char *>(data))
               : n;
}

// One keyed get of a fixed-size value into OUT (which may be null). 1, 0 or -1 (reported
// with TAG).
int get_fixed(DB *db, const char *tag, const void *key, uint32_t klen, void *out, uint32_t dlen) {
    DBT k{}, d{};
    k.data = const_cast<void *>(key);
    k.size = klen;
    int r = db->get(db, nullptr, &k, &d, 0);
    if (r == DB_NOTFOUND)
        return 0;
    if (r != 0) {
        db->err(db, r, "%s", tag);
        return -1;
    }
    if (d.size != dlen)
        return inconsistent();
    assert(d.data);
    if (out)
        std::memcpy(out, d.data, dlen);
    return 1;
}

}  // namespace

uint32_t csum_name(const kolv_name *name) {
    assert(name);
    uLong a = adler32(0L, Z_NULL, 0);
    const Bytef *chars = reinterpret_cast<const Bytef *>(name->path);
    return static_cast<uint32_t>(adler32(a, chars, static_cast<uInt>(name_length(name))));
}

int get_meta_by_nrecno_md(kolv_db_context *c, const kolv_nrecno *nrecno, const kolv_md *md,
                          kolv_meta *meta) {
    assert(c && c->db_id_meta && nrecno);
    assert(md);
    kolv_id id;
    id.md = *md;
    id.nrecno = *nrecno;
    return get_fixed(c->db_id_meta, "id_meta::get", &id, sizeof id, meta, sizeof(kolv_meta));
}

int get_last_md_by_nrecno(kolv_db_context *c, const kolv_nrecno *nrecno, kolv_md *md) {
    assert(c && nrecno);
    return get_fixed(c->db_nrecno_lastmd, "nrecno_lastmd::get()", nrecno, sizeof *nrecno, md,
                     sizeof(kolv_md));
}

int get_current_md_by_nrecno(kolv_db_context *c, const kolv_nrecno *nrecno, kolv_md *md) {
    assert(c && nrecno);
    assert(md);
    kolv_md last;
    kolv_meta meta;
    int r = get_last_md_by_nrecno(c, nrecno, &last);
    if (r <= 0)
        return r;
    r = get_meta_by_nrecno_md(c, nrecno, &last, &meta);
    if (r < 0)
        return -1;
    if (r == 0)
        return inconsistent();
    if (meta.last_seen != c->version)
        return 0;
    *md = last;
    return 1;
}

int get_current_nrecno_by_md(kolv_db_context *c, const kolv_md *md, kolv_nrecno *nrecno) {
    assert(c && md);
    kolv_nrecno n;
    kolv_meta meta;
    int r = get_fixed(c->db_md_lastnrecno, "md_lastnrecno::get()", md, sizeof *md, &n, sizeof n);
    if (r <= 0)
        return r;
    r = get_meta_by_nrecno_md(c, &n, md, &meta);
    if (r < 0)
        return -1;
    if (r == 0)
        return inconsistent();
    if (meta.last_seen != c->version)
        return 0;
    if (nrecno)
        *nrecno = n;
    return 1;
}

int count_current_files(kolv_db_context *c, uint64_t *n) {
    assert(c && n);
    kolv_bulk_walk w{};
    *n = 0;
    if (bulk_walk_open(&w, c->db_id_meta, 0, "id_meta::cursor()") < 0)
        return -1;
    DBT k{}, d{};
    int r;
    while ((r = bulk_walk_next(&w, "id_meta::c_get()", &k, &d)) == 1) {
        kolv_meta meta;
        if (k.size != sizeof(kolv_id) || d.size != sizeof meta) {
            r = inconsistent();
            break;
        }
        std::memcpy(&meta, d.data, sizeof meta);
        if (meta.last_seen == c->version)
            ++*n;
    }
    bulk_walk_close(&w);
    return r < 0 ? -1 : 0;
}

int get_name_by_nrecno(kolv_db_context *c, const kolv_nrecno *nrecno, kolv_name *name) {
    assert(c && nrecno);
    DB *db = c->db_nrecno_name;
    if (nrecno->recno == 0)   // record numbers start at 1; 0 names nothing
        return 0;
    db_recno_t recno = nrecno->recno;
    DBT k{}, d{};
    k.data = &recno;
    k.size = sizeof recno;
    int r = db->get(db, nullptr, &k, &d, 0);
    if (r == DB_NOTFOUND || r == DB_KEYEMPTY)
        return 0;
    if (r != 0) {
        db->err(db, r, "nrecno_name::get");
        return -1;
    }
    if (name) {
        std::memset(name->path, 0, sizeof name->path);
        if (size_t n = stored_length(d.data, d.size))
            std::memcpy(name->path, d.data, n);
    }
    return 1;
}

// The name index keys names by their Adler-32 checksum, which takes few distinct values on
// short, similar paths: at a million names a checksum is shared by hundreds of them. So the first
// lookup on a context reads both name tables once into this map, which keys the same index
// entries by a strong hash of their names and answers as a walk over the index entries of the
// name's checksum would: entries are probed in index order, the first whose stored name matches
// wins, and a malformed entry met before a match fails the lookup. Candidates' stored names are
// read from the name table, in chunks of consecutive records when lookups follow each other
// through it (a walk of a tree recorded before meets its names in the order they were entered).
struct kolv_name_map {
    std::vector<uint64_t> slots;   // strong hash in the high half, record number in the low;
                                   // 0 is empty (record number 0 names nothing)
    size_t used;
    std::vector<uint32_t> poisoned;   // checksums with a malformed index entry, sorted
    // Consecutive records of nrecno_name, as the library packs them.
    std::vector<uint32_t> chunk;      // 32-bit words: the library's offsets in it are read so
    DBT chunk_dbt;
    std::vector<uint32_t> recno, at, len;   // the chunk's records, indexed
    uint32_t count;                   // records in the chunk
    uint32_t previous;                // the candidate read last
    bool singly;                      // a name larger than a chunk was met: no more chunks
};

namespace {

constexpr size_t MAP_SLACK = 1024;              // new names the map takes before a rebuild
constexpr uint32_t NAME_CHUNK_BYTES = 64 * 1024;
constexpr uint32_t NAME_CHUNK_RECORDS = 8192;   // more than a chunk's records of short names
// A candidate at most this many records after the previous one is read with the records that
// follow it: a walk meets names about in the order they were entered, and a chunk costs about
// as much as a score of single reads, so it must not be read for lookups that jump about.
constexpr uint32_t NAME_CHUNK_STEP = 16;

uint64_t strong_hash(const char *s, size_t len) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < len; ++i)
        h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
    return h ^ (h >> 29);
}

size_t home_slot(const kolv_name_map *m, uint64_t h) {
    return static_cast<size_t>(h >> 32) & (m->slots.size() - 1);
}

void map_insert(kolv_name_map *m, uint64_t h, uint32_t recno) {
    size_t mask = m->slots.size() - 1;
    size_t i = home_slot(m, h);
    while (m->slots[i] != 0)
        i = (i + 1) & mask;
    m->slots[i] = (h & 0xffffffff00000000ull) | recno;
    m->used++;
}

bool is_poisoned(const kolv_name_map *m, uint32_t csum) {
    return std::binary_search(m->poisoned.begin(), m->poisoned.end(), csum);
}

// What the map needs of one stored name: its strong hash and its checksum.
struct name_facts {
    uint32_t recno;
    uint32_t csum;
    uint64_t hash;
};

// The facts of every record of nrecno_name: those of records 1..DENSE.size()-1 at their number
// (a record that is not there has recno 0), any of higher numbers in SPARSE, in order.
struct name_table_facts {
    std::vector<name_facts> dense, sparse;
};

const name_facts *facts_of(const name_table_facts &f, uint32_t recno) {
    if (recno < f.dense.size())
        return f.dense[recno].recno == recno && recno != 0 ? &f.dense[recno] : nullptr;
    auto it = std::lower_bound(f.sparse.begin(), f.sparse.end(), recno,
                               [](const name_facts &a, uint32_t r) { return a.recno < r; });
    return it != f.sparse.end() && it->recno == recno ? &*it : nullptr;
}

// Reads every record of nrecno_name into F. Numbers come in order; they are kept by position
// as long as they stay about as dense as a table that only grows makes them. 0 or -1.
int read_names(kolv_db_context *c, name_table_facts *f) {
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, c->db_nrecno_name, 1, "nrecno_name::cursor") < 0)
        return -1;
    DBT k{}, d{};
    int r;
    while ((r = bulk_walk_next(&w, "nrecno_name::get", &k, &d)) == 1) {
        db_recno_t recno;
        std::memcpy(&recno, k.data, sizeof recno);
        size_t n = stored_length(d.data, d.size);
        kolv_name name{};
        std::memcpy(name.path, d.data, n);
        name_facts facts{recno, csum_name(&name), strong_hash(name.path, n)};
        if (f->sparse.empty() && recno <= f->dense.size() + (1u << 20)) {
            f->dense.resize(static_cast<size_t>(recno) + 1, name_facts{0, 0, 0});
            f->dense[recno] = facts;
        } else {
            f->sparse.push_back(facts);
        }
    }
    bulk_walk_close(&w);
    return r < 0 ? -1 : 0;
}

// Enters into M every index entry, in index order, that a lookup can reach and match: one of a
// checksum key whose record holds a name of that checksum, met before any malformed entry of
// its key (whose checksum is then marked). Entries under keys of another size are never
// reached. 0 or -1.
int read_index(kolv_db_context *c, const name_table_facts &f, kolv_name_map *m) {
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, c->db_nhash_nrecno, 0, "nhash_nrecno::cursor") < 0)
        return -1;
    DBT k{}, d{};
    int r;
    while ((r = bulk_walk_next(&w, "nhash_nrecno::get", &k, &d)) == 1) {
        if (k.size != sizeof(kolv_nhash))
            continue;
        kolv_nhash h;
        std::memcpy(&h, k.data, sizeof h);
        if (!m->poisoned.empty() && m->poisoned.back() == h.hash)
            continue;   // past the malformed entry of this key: never reached
        if (d.size != sizeof(kolv_nrecno)) {
            m->poisoned.push_back(h.hash);
            continue;
        }
        kolv_nrecno n;
        std::memcpy(&n, d.data, sizeof n);
        const name_facts *facts = facts_of(f, n.recno);
        if (facts && facts->csum == h.hash)
            map_insert(m, facts->hash, n.recno);
    }
    bulk_walk_close(&w);
    std::sort(m->poisoned.begin(), m->poisoned.end());
    return r < 0 ? -1 : 0;
}

// Builds C's map from its tables. 0 or -1.
int build_map(kolv_db_context *c) {
    name_map_free(c);
    name_table_facts facts;
    if (read_names(c, &facts) < 0)
        return -1;
    size_t names = facts.dense.size() + facts.sparse.size();
    size_t want = 2 * (names + MAP_SLACK), size = 1;
    while (size < want)
        size <<= 1;
    kolv_name_map *m = new kolv_name_map{};
    m->slots.assign(size, 0);
    if (read_index(c, facts, m) < 0) {
        delete m;
        return -1;
    }
    c->name_map = m;
    return 0;
}

// Reads the records of nrecno_name from RECNO on into M's chunk and indexes them. 0, or -1
// after a report; a record larger than the chunk leaves the chunk empty and M reading singly.
int fill_chunk(kolv_db_context *c, kolv_name_map *m, uint32_t recno) {
    DB *db = c->db_nrecno_name;
    m->count = 0;
    if (m->chunk.empty()) {
        m->chunk.assign(NAME_CHUNK_BYTES / sizeof m->chunk[0], 0);
        m->recno.assign(NAME_CHUNK_RECORDS, 0);
        m->at.assign(NAME_CHUNK_RECORDS, 0);
        m->len.assign(NAME_CHUNK_RECORDS, 0);
    }
    DBC *cur = nullptr;
    int e = db->cursor(db, nullptr, &cur, 0);
    if (e != 0) {
        db->err(db, e, "nrecno_name::cursor");
        return -1;
    }
    db_recno_t key = recno;
    DBT k{};
    k.data = &key;
    k.size = sizeof key;
    std::memset(&m->chunk_dbt, 0, sizeof m->chunk_dbt);
    m->chunk_dbt.data = m->chunk.data();
    m->chunk_dbt.ulen = NAME_CHUNK_BYTES;
    m->chunk_dbt.flags = DB_DBT_USERMEM;
    e = cur->c_get(cur, &k, &m->chunk_dbt, DB_SET | DB_MULTIPLE_KEY);
    cur->c_close(cur);
    if (e == DB_BUFFER_SMALL) {
        m->singly = true;
        return 0;
    }
    if (e == DB_NOTFOUND || e == DB_KEYEMPTY)
        return 0;
    if (e != 0) {
        db->err(db, e, "nrecno_name::get");
        return -1;
    }
    void *p = nullptr;
    DB_MULTIPLE_INIT(p, &m->chunk_dbt);
    while (m->count < NAME_CHUNK_RECORDS) {
        db_recno_t number = 0;
        unsigned char *data = nullptr;
        uint32_t size = 0;
        DB_MULTIPLE_RECNO_NEXT(p, &m->chunk_dbt, number, data, size);
        if (!p)
            break;
        m->recno[m->count] = number;
        m->at[m->count] =
            static_cast<uint32_t>(data - reinterpret_cast<unsigned char *>(m->chunk.data()));
        m->len[m->count] = size;
        m->count++;
    }
    return 0;
}

bool in_chunk(const kolv_name_map *m, uint32_t recno) {
    return m->count > 0 && recno >= m->recno[0] && recno <= m->recno[m->count - 1];
}

// The stored name of record RECNO as get_name_by_nrecno takes it, into *NAME/*LEN (pointing
// into M's chunk or into SINGLE): 1, 0 when there is no such record, -1 after a report.
int candidate_name(kolv_db_context *c, kolv_name_map *m, uint32_t recno, const char **name,
                   size_t *len, kolv_name *single) {
    bool follows = recno > m->previous && recno - m->previous <= NAME_CHUNK_STEP;
    m->previous = recno;
    if (!in_chunk(m, recno) && follows && !m->singly && fill_chunk(c, m, recno) < 0)
        return -1;
    if (!in_chunk(m, recno)) {
        kolv_nrecno n{recno};
        int g = get_name_by_nrecno(c, &n, single);
        *name = single->path;
        *len = std::strlen(single->path);
        return g;
    }
    // Records follow each other in the chunk; one missing from its range is not there.
    const uint32_t *first = m->recno.data(), *last = first + m->count;
    const uint32_t *hit = std::lower_bound(first, last, recno);
    if (hit == last || *hit != recno)
        return 0;
    size_t i = static_cast<size_t>(hit - first);
    *name = reinterpret_cast<const char *>(m->chunk.data()) + m->at[i];
    *len = stored_length(*name, m->len[i]);
    return 1;
}

// Looks NAME up through C's map: 1 with *N set, 0 when no record holds it, -1.
int map_lookup(kolv_db_context *c, const kolv_name *name, const kolv_nrecno *known,
               kolv_nrecno *n) {
    kolv_name_map *m = c->name_map;
    size_t len = name_length(name);
    uint64_t h = strong_hash(name->path, len);
    size_t mask = m->slots.size() - 1;
    kolv_name single;
    for (size_t i = home_slot(m, h); m->slots[i] != 0; i = (i + 1) & mask) {
        uint64_t slot = m->slots[i];
        if ((slot & 0xffffffff00000000ull) != (h & 0xffffffff00000000ull))
            continue;
        kolv_nrecno candidate{static_cast<uint32_t>(slot)};
        if (known && candidate.recno == known->recno) {
            *n = candidate;
            return 1;
        }
        const char *stored = nullptr;
        size_t n_stored = 0;
        int g = candidate_name(c, m, candidate.recno, &stored, &n_stored, &single);
        if (g < 0)
            return -1;
        if (g > 0 && n_stored == len && std::memcmp(stored, name->path, len) == 0) {
            *n = candidate;
            return 1;
        }
    }
    if (!m->poisoned.empty() && is_poisoned(m, csum_name(name)))
        return inconsistent();
    return 0;
}

}  // namespace

void name_map_free(kolv_db_context *c) {
    delete c->name_map;
    c->name_map = nullptr;
}

int new_name(kolv_db_context *c, const kolv_name *name, kolv_nrecno *rnrecno) {
    assert(c && name);
    DB *names = c->db_nrecno_name;
    DB *index = c->db_nhash_nrecno;
    db_recno_t recno = 0;
    DBT k{}, d{};
    k.data = &recno;
    k.ulen = sizeof recno;
    k.flags = DB_DBT_USERMEM;
    d.data = const_cast<char *>(name->path);
    d.size = static_cast<uint32_t>(name_length(name));
    int r = names->put(names, nullptr, &k, &d, DB_APPEND);
    if (r != 0) {
        names->err(names, r, "nrecno_name::put");
        return -1;
    }
    kolv_nhash hash{csum_name(name)};
    kolv_nrecno number{static_cast<uint32_t>(recno)};
    DBT hk{}, hd{};
    hk.data = &hash;
    hk.size = sizeof hash;
    hd.data = &number;
    hd.size = sizeof number;
    if ((r = index->put(index, nullptr, &hk, &hd, DB_NODUPDATA)) != 0) {
        index->err(index, r, "nhash_nrecno::put");
        return -1;
    }
    if (rnrecno)
        *rnrecno = number;
    if (kolv_name_map *m = c->name_map) {
        // Where the new entry falls among a malformed key's entries only the index tells.
        if (m->used + 1 > m->slots.size() / 2 || is_poisoned(m, hash.hash))
            return build_map(c);
        map_insert(m, strong_hash(name->path, name_length(name)), number.recno);
    }
    return 0;
}

int get_nrecno_by_name(kolv_db_context *c, const kolv_name *rname, kolv_nrecno *rnrecno,
                       int create, const kolv_nrecno *known) {
    assert(c && rname);
    if (!c->name_map && build_map(c) < 0)
        return -1;
    kolv_nrecno found;
    int r = map_lookup(c, rname, known, &found);
    if (r > 0 && rnrecno)
        *rnrecno = found;
    if (r == 0 && create)
        r = new_name(c, rname, rnrecno) < 0 ? -1 : 1;
    return r;
}

int get_current_md_by_name(kolv_db_context *c, const kolv_name *name, kolv_md *md) {
    assert(c && name);
    kolv_nrecno n;
    int r = get_nrecno_by_name(c, name, &n, 0);
    if (r <= 0)
        return r;
    return get_current_md_by_nrecno(c, &n, md);
}

uint32_t get_version_timestamp(kolv_db_context *c, uint32_t v) {
    assert(c && c->db_version_timestamp);
    if (v > c->version)
        return static_cast<uint32_t>(std::time(nullptr));
    kolv_version key{v == 0 ? 1u : v};
    kolv_timestamp t{0};
    int r = get_fixed(c->db_version_timestamp, "version_timestamp::get", &key, sizeof key, &t,
                      sizeof t);
    if (r < 0)
        return UINT32_MAX;
    return r == 0 ? 0 : t.t;
}

// ---- Walks of whole tables, many records per fetch ----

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
    w->buf.assign(BULK_BYTES / sizeof w->buf[0], 0);
    int r = db->cursor(db, nullptr, &w->cur, 0);
    if (r != 0) {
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

// ---- Reading a table in key order ----------------------------------------------------------

namespace {

constexpr uint32_t CHUNK_BYTES = 64 * 1024;   // a multiple of 1024 and of every page size

DBT reader_dbt(const void *data, uint32_t size) {
    DBT t{};
    t.data = const_cast<void *>(data);
    t.size = size;
    return t;
}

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
    r->key = k;
    r->value = v;
    r->klen = kl;
    r->vlen = vl;
}

// Reads the entries from KEY on (a search), or those after the last one read (STEP). 0, or -1
// after a report tagged TAG.
int reader_fill(kolv_table_reader *r, const void *key, uint32_t klen, bool step,
                const char *tag) {
    if (r->chunk.ulen == 1) {
        // malloc's alignment suits the library's offsets; without the chunk entries come singly.
        r->chunk.data = std::malloc(CHUNK_BYTES);
        r->chunk.ulen = CHUNK_BYTES;
    }
    for (;;) {
        DBT k = reader_dbt(key, klen), one = reader_dbt(nullptr, 0);
        bool bulk = r->chunk.data != nullptr;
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
            return 0;
        }
        r->next = nullptr;
        r->on = 1;
        r->key = k.data;
        r->klen = k.size;
        r->value = one.data;
        r->vlen = one.size;
        if (r->chunk.ulen == 0)
            r->chunk.ulen = 1;   // the first fill was one search; the next brings the chunk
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
