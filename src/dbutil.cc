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
#include <pthread.h>
#include <string>
#include <vector>
#include <zlib.h>

#include "context.h"
#include "table.h"

namespace {

// A table entry of the wrong size can only come from a damaged or crafted snapshot.
int inconsistent() {
    table_show_line("Database inconsistency\n");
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

// Adler-32 of the LEN characters at CHARS.
uint32_t csum_chars(const char *chars, size_t len) {
    uLong a = adler32(0L, Z_NULL, 0);
    return static_cast<uint32_t>(
        adler32(a, reinterpret_cast<const Bytef *>(chars), static_cast<uInt>(len)));
}

}  // namespace

uint32_t csum_name(const kolv_name *name) {
    assert(name);
    return csum_chars(name->path, name_length(name));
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
    DBT k = table_dbt(&recno, sizeof recno), d = table_dbt(nullptr, 0);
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

// The map lives in the context's slot for what the lookups keep, and db_context_free releases it
// through the function registered with it.
kolv_name_map *map_of(const kolv_db_context *c) {
    return static_cast<kolv_name_map *>(c->lookups);
}

void release_map(void *m) {
    delete static_cast<kolv_name_map *>(m);
}

void set_map(kolv_db_context *c, kolv_name_map *m) {
    delete map_of(c);
    c->lookups = m;
    c->release_lookups = release_map;
}

constexpr size_t MAP_SLACK = 1024;              // new names a map built from the tables takes
                                                // before it grows
constexpr uint32_t NAME_CHUNK_BYTES = 64 * 1024;
constexpr uint32_t NAME_CHUNK_RECORDS = 8192;   // more than a chunk's records of short names
// A candidate at most this many records after the previous one is read with the records that
// follow it: a walk meets names about in the order they were entered, and a chunk costs about
// as much as a score of single reads, so it must not be read for lookups that jump about.
constexpr uint32_t NAME_CHUNK_STEP = 16;

// Mixes the name eight bytes at a time, the last ones padded with zeros (the length, mixed in
// first, tells the padding apart), and stirs the result so that its high half, which places
// and tags map entries, depends on every byte.
uint64_t strong_hash(const char *s, size_t len) {
    const uint64_t k = 0xff51afd7ed558ccdull;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ (len * k);
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    if (i < len) {
        uint64_t w = 0;
        for (size_t j = 0; i + j < len; j++)
            w |= uint64_t{static_cast<unsigned char>(s[i + j])} << (8 * j);
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
}

size_t home_slot(const kolv_name_map *m, uint64_t h) {
    return static_cast<size_t>(h >> 32) & (m->slots.size() - 1);
}

// Whether the index entry of record A comes before that of record B under one checksum: the
// index orders them by the bytes of the stored number.
bool index_before(uint32_t a, uint32_t b) {
    kolv_nrecno x{a}, y{b};
    return std::memcmp(&x, &y, sizeof x) < 0;
}

// Enters RECNO under the strong hash H. Entries of one hash are kept in index order along
// their probe sequence, wherever they are entered from, so that a lookup meets them as a walk
// over the index would.
void map_insert(kolv_name_map *m, uint64_t h, uint32_t recno) {
    const uint64_t high = 0xffffffff00000000ull;
    size_t mask = m->slots.size() - 1;
    uint64_t entry = (h & high) | recno;
    for (size_t i = home_slot(m, h);; i = (i + 1) & mask) {
        uint64_t &slot = m->slots[i];
        if (slot == 0) {
            slot = entry;
            break;
        }
        if ((slot & high) == (entry & high) &&
            index_before(static_cast<uint32_t>(entry), static_cast<uint32_t>(slot)))
            std::swap(slot, entry);   // the one it displaced goes on further
    }
    m->used++;
}

// Doubles M's slots, entering again what they held.
void grow_map(kolv_name_map *m) {
    std::vector<uint64_t> old(m->slots.size() * 2, 0);
    old.swap(m->slots);
    m->used = 0;
    for (uint64_t slot : old)
        if (slot != 0)
            map_insert(m, slot, static_cast<uint32_t>(slot));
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

// Walks C's name index in index order and calls REACHED(CSUM, RECNO) for every entry that a
// lookup can reach: one under a checksum key, met before any malformed entry of its key (whose
// checksum is then marked in POISONED, sorted at the end). Entries under keys of another size
// are never reached. Whether the record holds a name of that checksum is REACHED's to check.
// 0 or -1.
template <class Reached>
int walk_index(kolv_db_context *c, std::vector<uint32_t> *poisoned, Reached reached) {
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
        if (!poisoned->empty() && poisoned->back() == h.hash)
            continue;   // past the malformed entry of this key: never reached
        if (d.size != sizeof(kolv_nrecno)) {
            poisoned->push_back(h.hash);
            continue;
        }
        kolv_nrecno n;
        std::memcpy(&n, d.data, sizeof n);
        reached(h.hash, n.recno);
    }
    bulk_walk_close(&w);
    std::sort(poisoned->begin(), poisoned->end());
    return r < 0 ? -1 : 0;
}

// The name table read on a thread of its own: its facts, whether the reading went through, and
// what the library said meanwhile.
struct names_read {
    kolv_db_context *c;
    name_table_facts facts;
    int r;
    std::string messages;
};

void *read_names_held(void *arg) {
    auto *n = static_cast<names_read *>(arg);
    table_capture_messages(&n->messages);
    n->r = read_names(n->c, &n->facts);
    table_capture_messages(nullptr);
    return nullptr;
}

// The index entries a lookup can reach, in index order, as checksum << 32 | record number, into
// *ENTRIES, and the checksums with a malformed entry into *POISONED. 0 or -1.
int read_reachable(kolv_db_context *c, std::vector<uint64_t> *entries,
                   std::vector<uint32_t> *poisoned) {
    return walk_index(c, poisoned, [&](uint32_t csum, uint32_t recno) {
        entries->push_back(uint64_t{csum} << 32 | recno);
    });
}

// Reads both name tables, the names on a second thread while the index is walked here. What
// the index walk says is shown after the names were read, and not at all when that failed, as
// reading one table after the other on one thread would show it. 0 or -1 (reported).
int read_name_tables(kolv_db_context *c, names_read *names, std::vector<uint64_t> *entries,
                     std::vector<uint32_t> *poisoned) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, read_names_held, names) != 0) {
        names->r = read_names(c, &names->facts);
        return names->r < 0 ? -1 : read_reachable(c, entries, poisoned);
    }
    std::string messages;
    table_capture_messages(&messages);
    int r = read_reachable(c, entries, poisoned);
    table_capture_messages(nullptr);
    pthread_join(thread, nullptr);
    if (!names->messages.empty())
        table_show_line(names->messages.c_str());
    if (names->r < 0)
        return -1;
    if (!messages.empty())
        table_show_line(messages.c_str());
    return r;
}

// Builds C's map from its tables: it takes every index entry, in index order, that a lookup
// can reach and match, one whose record holds a name of the entry's checksum. 0 or -1.
int build_map(kolv_db_context *c) {
    set_map(c, nullptr);
    names_read names{c, {}, -1, {}};
    std::vector<uint64_t> entries;
    auto *m = new kolv_name_map{};
    if (read_name_tables(c, &names, &entries, &m->poisoned) < 0) {
        delete m;
        return -1;
    }
    const name_table_facts &facts = names.facts;
    size_t count = facts.dense.size() + facts.sparse.size();
    size_t want = 2 * (count + MAP_SLACK), size = 1;
    while (size < want)
        size <<= 1;
    m->slots.assign(size, 0);
    for (uint64_t e : entries) {
        const name_facts *f = facts_of(facts, static_cast<uint32_t>(e));
        if (f && f->csum == static_cast<uint32_t>(e >> 32))
            map_insert(m, f->hash, static_cast<uint32_t>(e));
    }
    set_map(c, m);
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
    DBT k = table_dbt(&key, sizeof key);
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
    kolv_name_map *m = map_of(c);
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

namespace {

// Appends the LEN characters at CHARS to C's name table as a new record, numbered into
// *NUMBER. 0 or -1.
int append_name(kolv_db_context *c, const char *chars, size_t len, kolv_nrecno *number) {
    DB *names = c->db_nrecno_name;
    db_recno_t recno = 0;
    DBT k = table_dbt(nullptr, 0), d = table_dbt(chars, len);
    k.data = &recno;
    k.ulen = sizeof recno;
    k.flags = DB_DBT_USERMEM;
    int r = names->put(names, nullptr, &k, &d, DB_APPEND);
    if (r != 0) {
        names->err(names, r, "nrecno_name::put");
        return -1;
    }
    number->recno = static_cast<uint32_t>(recno);
    return 0;
}

// Enters NUMBER under HASH in C's name index. 0 or -1.
int index_name(kolv_db_context *c, kolv_nhash hash, kolv_nrecno number) {
    DB *index = c->db_nhash_nrecno;
    DBT hk = table_dbt(&hash, sizeof hash), hd = table_dbt(&number, sizeof number);
    int r = index->put(index, nullptr, &hk, &hd, DB_NODUPDATA);
    if (r != 0) {
        index->err(index, r, "nhash_nrecno::put");
        return -1;
    }
    return 0;
}

// The bytes of an index entry as stored, key then value, as a number that orders as they do.
uint64_t index_order(kolv_nhash hash, kolv_nrecno number) {
    unsigned char bytes[8];
    std::memcpy(bytes, &hash, 4);
    std::memcpy(bytes + 4, &number, 4);
    uint64_t e = 0;
    for (unsigned char b : bytes)
        e = e << 8 | b;
    return e;
}

// An index entry as index_order gave it.
struct index_pair {
    kolv_nhash hash;
    kolv_nrecno number;
};

index_pair index_entry(uint64_t e) {
    unsigned char bytes[8];
    for (int b = 7; b >= 0; b--, e >>= 8)
        bytes[b] = static_cast<unsigned char>(e);
    index_pair p;
    std::memcpy(&p.hash, bytes, 4);
    std::memcpy(&p.number, bytes + 4, 4);
    return p;
}

// Writes the index entries ENTRIES (of index_order, sorted, none of them in the index yet) to
// C's name index in its order, through one writer. 0 or -1.
int index_entries(kolv_db_context *c, const std::vector<uint64_t> &entries) {
    if (entries.empty())
        return 0;
    kolv_table_writer w{};
    int r = table_writer_open(&w, c->db_nhash_nrecno, "nhash_nrecno::put");
    for (size_t i = 0; r == 0 && i < entries.size(); i++) {
        index_pair p = index_entry(entries[i]);
        r = table_writer_put(&w, &p.hash, sizeof p.hash, &p.number, sizeof p.number);
    }
    table_writer_close(&w);
    return r;
}

}  // namespace

int new_name(kolv_db_context *c, const kolv_name *name, kolv_nrecno *rnrecno) {
    assert(c && name);
    kolv_nrecno number;
    kolv_nhash hash{csum_name(name)};
    if (append_name(c, name->path, name_length(name), &number) < 0 ||
        index_name(c, hash, number) < 0)
        return -1;
    if (rnrecno)
        *rnrecno = number;
    if (kolv_name_map *m = map_of(c)) {
        // Where the new entry falls among a malformed key's entries only the index tells.
        if (is_poisoned(m, hash.hash))
            return build_map(c);
        if (m->used + 1 > m->slots.size() / 2)
            grow_map(m);
        map_insert(m, strong_hash(name->path, name_length(name)), number.recno);
    }
    return 0;
}

int append_new_name(kolv_db_context *c, const char *chars, size_t len, kolv_nrecno *number) {
    assert(c && number);
    return append_name(c, chars, len, number);
}

int index_new_names(kolv_db_context *c, const kolv_record_names *names, const uint32_t *records,
                    const uint32_t *numbers, size_t n) {
    assert(c && names && ((records && numbers) || n == 0));
    std::vector<uint64_t> entries(n);
    for (size_t i = 0; i < n; i++) {
        size_t len;
        const char *chars = record_name(names, records[i], &len);
        entries[i] = index_order(kolv_nhash{csum_chars(chars, len)}, kolv_nrecno{numbers[i]});
    }
    std::sort(entries.begin(), entries.end());
    kolv_name_map *m = map_of(c);
    bool poisoned = false;
    for (uint64_t e : entries)
        poisoned = poisoned || (m && is_poisoned(m, index_entry(e).hash.hash));
    if (index_entries(c, entries) < 0)
        return -1;
    // Where new entries fall among a malformed key's entries only the index tells.
    if (!m || poisoned)
        return m ? build_map(c) : 0;
    for (size_t i = 0; i < n; i++) {
        size_t len;
        const char *chars = record_name(names, records[i], &len);
        if (m->used + 1 > m->slots.size() / 2)
            grow_map(m);
        map_insert(m, strong_hash(chars, len), numbers[i]);
    }
    return 0;
}

int new_names(kolv_db_context *c, const kolv_record_names *names, const uint32_t *records,
              size_t n, uint32_t *first) {
    assert(c && names && (records || n == 0) && first);
    *first = 0;
    // The index entries are written once the names are in, in the index's order.
    std::vector<uint32_t> numbers(n);
    for (size_t i = 0; i < n; i++) {
        size_t len;
        const char *chars = record_name(names, records[i], &len);
        kolv_nrecno number;
        if (append_new_name(c, chars, len, &number) < 0)
            return -1;
        numbers[i] = number.recno;
    }
    if (n > 0)
        *first = numbers[0];
    return index_new_names(c, names, records, numbers.data(), n);
}

int get_nrecno_by_name(kolv_db_context *c, const kolv_name *rname, kolv_nrecno *rnrecno,
                       int create, const kolv_nrecno *known) {
    assert(c && rname);
    if (!map_of(c) && build_map(c) < 0)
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

namespace {

// The key under which the time of version V is recorded, version 0 read as 1; false for a
// version above VERSION (not made yet), whose time is the present.
bool version_key(uint32_t version, uint32_t v, kolv_version *key) {
    if (v > version)
        return false;
    key->v = v == 0 ? 1u : v;
    return true;
}

}  // namespace

uint32_t get_version_timestamp(kolv_db_context *c, uint32_t v) {
    assert(c && c->db_version_timestamp);
    kolv_version key;
    if (!version_key(c->version, v, &key))
        return static_cast<uint32_t>(std::time(nullptr));
    kolv_timestamp t{0};
    int r = get_fixed(c->db_version_timestamp, "version_timestamp::get", &key, sizeof key, &t,
                      sizeof t);
    if (r < 0)
        return UINT32_MAX;
    return r == 0 ? 0 : t.t;
}

int get_attr_by_nrecno(kolv_db_context *c, const kolv_nrecno *nrecno, kolv_attr *attr) {
    assert(c && nrecno);
    DB *db = nullptr;
    int r = db_context_attrs(c, 0, &db);
    if (r != KOLV_ATTRS_VALID)
        return r < 0 ? -1 : 0;
    return get_fixed(db, "nrecno_attr::get", nrecno, sizeof *nrecno, attr, sizeof(kolv_attr));
}

int read_version_times(kolv_db_context *c, kolv_version_times *t) {
    *t = kolv_version_times{};
    t->version = c->version;
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, c->db_version_timestamp, 0, "version_timestamp::cursor") < 0)
        return -1;
    DBT k{}, d{};
    int r;
    while ((r = bulk_walk_next(&w, "version_timestamp::get", &k, &d)) == 1) {
        if (k.size != sizeof(kolv_version))   // never found by a lookup
            continue;
        kolv_version v;
        kolv_timestamp time;
        std::memcpy(&v, k.data, sizeof v);
        if (d.size != sizeof time) {
            t->malformed.push_back(v.v);
            continue;
        }
        std::memcpy(&time, d.data, sizeof time);
        t->entries.push_back(static_cast<uint64_t>(v.v) << 32 | time.t);
    }
    bulk_walk_close(&w);
    std::sort(t->entries.begin(), t->entries.end());
    std::sort(t->malformed.begin(), t->malformed.end());
    return r < 0 ? -1 : 0;
}

int version_time_in(const kolv_version_times *t, uint32_t v, uint32_t *time) {
    kolv_version key;
    if (!version_key(t->version, v, &key)) {
        *time = static_cast<uint32_t>(std::time(nullptr));
        return 0;
    }
    if (std::binary_search(t->malformed.begin(), t->malformed.end(), key.v))
        return -1;
    auto it = std::lower_bound(t->entries.begin(), t->entries.end(),
                               static_cast<uint64_t>(key.v) << 32);
    *time = it != t->entries.end() && (*it >> 32) == key.v ? static_cast<uint32_t>(*it) : 0;
    return 0;
}

// ---- Every record's name -------------------------------------------------------------------

int read_record_names(kolv_db_context *c, kolv_record_names *names, std::vector<uint32_t> *csum) {
    *names = kolv_record_names{};
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, c->db_nrecno_name, 1, "nrecno_name::cursor") < 0)
        return -1;
    std::vector<uint32_t> numbers;
    bool dense = true;
    DBT k{}, d{};
    int r;
    while ((r = bulk_walk_next(&w, "nrecno_name::get", &k, &d)) == 1) {
        db_recno_t recno;
        std::memcpy(&recno, k.data, sizeof recno);
        size_t n = stored_length(d.data, d.size);
        if (names->chars.size() + n > UINT32_MAX) {   // more than this program ever writes
            r = inconsistent();
            break;
        }
        const char *chars = static_cast<const char *>(d.data);
        names->start.push_back(static_cast<uint32_t>(names->chars.size()));
        names->chars.insert(names->chars.end(), chars, chars + n);
        numbers.push_back(recno);
        dense = dense && recno == numbers.size();
        if (csum)
            csum->push_back(csum_chars(chars, n));
    }
    bulk_walk_close(&w);
    names->start.push_back(static_cast<uint32_t>(names->chars.size()));
    names->chars.shrink_to_fit();   // a million names are held while much else is read
    names->start.shrink_to_fit();
    if (!dense) {
        numbers.shrink_to_fit();
        names->recno = std::move(numbers);
    }
    return r < 0 ? -1 : 0;
}

namespace {

// The index of the record numbered RECNO among N records numbered NUMBERS (ascending; empty
// when they are 1, 2, ...), or SIZE_MAX when none is.
size_t record_index(const std::vector<uint32_t> &numbers, size_t n, uint32_t recno) {
    if (numbers.empty())
        return recno >= 1 && recno <= n ? recno - 1 : SIZE_MAX;
    auto it = std::lower_bound(numbers.begin(), numbers.end(), recno);
    return it != numbers.end() && *it == recno ? static_cast<size_t>(it - numbers.begin())
                                               : SIZE_MAX;
}

}  // namespace

size_t record_names_index(const kolv_record_names *names, uint32_t recno) {
    return record_index(names->recno, record_names_count(names), recno);
}

// ---- The name list -------------------------------------------------------------------------

namespace {

// Bytewise order of the names of records I and J, a shorter name first on a common prefix.
int compare_listed(const kolv_record_names &n, uint32_t i, uint32_t j) {
    uint32_t li = n.start[i + 1] - n.start[i], lj = n.start[j + 1] - n.start[j];
    int d = std::memcmp(n.chars.data() + n.start[i], n.chars.data() + n.start[j],
                        li < lj ? li : lj);
    return d != 0 ? d : li < lj ? -1 : li > lj ? 1 : 0;
}

// Eight characters of a name from AT on, zero-padded past its LEN characters, as a number that
// orders as they do bytewise (a name holds no NUL).
uint64_t chars_key(const char *name, size_t len, size_t at) {
    uint64_t k = 0;
    for (size_t c = at; c < at + 8; c++)
        k = k << 8 | (c < len ? static_cast<unsigned char>(name[c]) : 0u);
    return k;
}

// A record to sort, with the first 16 characters of its name as two such numbers: most
// comparisons of a full sort are settled by them without reaching the names.
struct keyed_record {
    uint64_t high, low;
    uint32_t i;
};

// Sorts the records V of N by LESS (on record indices), as std::sort would: the keys of their
// first characters decide first, LESS where they are equal.
template <class Less>
void sort_keyed(std::vector<uint32_t> *v, const kolv_record_names &n, Less less) {
    std::vector<keyed_record> keyed(v->size());
    for (size_t p = 0; p < v->size(); p++) {
        uint32_t i = (*v)[p];
        size_t len = n.start[i + 1] - n.start[i];
        const char *name = n.chars.data() + n.start[i];
        keyed[p] = {chars_key(name, len, 0), chars_key(name, len, 8), i};
    }
    std::sort(keyed.begin(), keyed.end(), [&](const keyed_record &a, const keyed_record &b) {
        if (a.high != b.high)
            return a.high < b.high;
        if (a.low != b.low)
            return a.low < b.low;
        return less(a.i, b.i);
    });
    for (size_t p = 0; p < v->size(); p++)
        (*v)[p] = keyed[p].i;
}

// Sorts the records V of N by LESS (bytewise by name first). The names of a tree come about in
// the order the walk entered them, which is nearly name order: the ascending runs that are
// there are merged; without many of them, a full sort.
template <class Less>
void sort_by_runs(std::vector<uint32_t> *v, const kolv_record_names &n, Less less) {
    std::vector<size_t> bounds{0};
    for (size_t i = 1; i < v->size(); ++i)
        if (less((*v)[i], (*v)[i - 1]))
            bounds.push_back(i);
    bounds.push_back(v->size());
    if (bounds.size() > 2 + v->size() / 32) {
        sort_keyed(v, n, less);
        return;
    }
    while (bounds.size() > 2) {
        std::vector<size_t> merged{0};
        for (size_t r = 0; r + 2 < bounds.size(); r += 2) {
            std::inplace_merge(v->begin() + static_cast<std::ptrdiff_t>(bounds[r]),
                               v->begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]),
                               v->begin() + static_cast<std::ptrdiff_t>(bounds[r + 2]), less);
            merged.push_back(bounds[r + 2]);
        }
        if (bounds.size() % 2 == 0)   // an odd number of runs: the last one waits
            merged.push_back(bounds.back());
        bounds.swap(merged);
    }
}

void put_varint(std::vector<unsigned char> *out, uint64_t v) {
    while (v >= 0x80) {
        out->push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<unsigned char>(v));
}

uint64_t get_varint(const unsigned char **at, const unsigned char *end) {
    uint64_t v = 0;
    for (int shift = 0; *at < end && shift < 64; shift += 7) {
        unsigned char b = *(*at)++;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80))
            break;
    }
    return v;
}

// Codes the records of N in the order ORDER into L: for each, the number of characters it
// shares with the name before it (at most 255), the number of those that follow and those
// characters, then the difference of its index to the one before, zigzagged, and FOUND as
// the lowest bit.
void code_names(const kolv_record_names &n, const std::vector<uint32_t> &order,
                const std::vector<uint8_t> &found, kolv_name_list *l) {
    const char *prev = nullptr;
    size_t prev_len = 0;
    int64_t prev_record = 0;
    for (uint32_t i : order) {
        const char *name = n.chars.data() + n.start[i];
        size_t len = n.start[i + 1] - n.start[i], shared = 0;
        while (shared < len && shared < prev_len && shared < 255 && name[shared] == prev[shared])
            shared++;
        l->coded.push_back(static_cast<unsigned char>(shared));
        put_varint(&l->coded, len - shared);
        l->coded.insert(l->coded.end(), name + shared, name + len);
        int64_t delta = static_cast<int64_t>(i) - prev_record;
        uint64_t zigzag = delta < 0 ? (static_cast<uint64_t>(-delta) << 1) - 1
                                    : static_cast<uint64_t>(delta) << 1;
        put_varint(&l->coded, zigzag << 1 | (found[i] ? 1 : 0));
        prev = name;
        prev_len = len;
        prev_record = i;
    }
    l->coded.shrink_to_fit();
}

}  // namespace

size_t name_list_index(const kolv_name_list *l, uint32_t recno) {
    return record_index(l->recno, name_list_size(l), recno);
}

bool name_list_lookup_fails(const kolv_name_list *l, const char *name, size_t len) {
    return !l->poisoned.empty() &&
           std::binary_search(l->poisoned.begin(), l->poisoned.end(), csum_chars(name, len));
}

int read_name_list(kolv_db_context *c, kolv_name_list *l) {
    *l = kolv_name_list{};
    kolv_record_names names;
    std::vector<uint32_t> csum;
    if (read_record_names(c, &names, &csum) < 0)
        return -1;
    size_t n = record_names_count(&names);
    l->count = n;
    l->recno = names.recno;
    // A lookup probes the index entries of a name's checksum in index order and takes the first
    // whose record holds the name: RANK is the place of a record's first reachable entry.
    std::vector<uint32_t> rank(n, UINT32_MAX);
    uint32_t at = 0;
    int r = walk_index(c, &l->poisoned, [&](uint32_t sum, uint32_t recno) {
        size_t i = name_list_index(l, recno);
        if (i != SIZE_MAX && csum[i] == sum && rank[i] == UINT32_MAX)
            rank[i] = at;
        at++;
    });
    if (r < 0)
        return -1;
    std::vector<uint32_t>().swap(csum);   // only the walk of the index needs them
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = static_cast<uint32_t>(i);
    sort_by_runs(&order, names, [&](uint32_t a, uint32_t b) {
        int d = compare_listed(names, a, b);
        if (d != 0)
            return d < 0;
        return rank[a] != rank[b] ? rank[a] < rank[b] : a < b;
    });
    std::vector<uint8_t> found(n, 0);
    for (size_t p = 0; p < n; ++p) {
        uint32_t i = order[p];
        bool first = p == 0 || compare_listed(names, order[p - 1], i) != 0;
        if (first && rank[i] != UINT32_MAX)
            found[i] = 1;
    }
    code_names(names, order, found, l);
    return 0;
}

void name_cursor_open(kolv_name_cursor *c, const kolv_name_list *l) {
    c->at = l->coded.data();
    c->end = c->at + l->coded.size();
    c->len = 0;
    c->name[0] = '\0';
    c->record = 0;
    c->found = false;
}

bool name_cursor_next(kolv_name_cursor *c) {
    if (c->at >= c->end)
        return false;
    size_t shared = *c->at++;
    size_t rest = static_cast<size_t>(get_varint(&c->at, c->end));
    // Only code_names writes the list: the counts always fit the name.
    assert(shared <= c->len && shared + rest < sizeof c->name);
    assert(rest <= static_cast<size_t>(c->end - c->at));
    std::memcpy(c->name + shared, c->at, rest);
    c->at += rest;
    c->len = shared + rest;
    c->name[c->len] = '\0';
    uint64_t v = get_varint(&c->at, c->end);
    c->found = (v & 1) != 0;
    uint64_t zigzag = v >> 1;
    int64_t delta = (zigzag & 1) ? -static_cast<int64_t>((zigzag + 1) >> 1)
                                 : static_cast<int64_t>(zigzag >> 1);
    c->record = static_cast<uint32_t>(static_cast<int64_t>(c->record) + delta);
    return true;
}
