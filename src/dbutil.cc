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
#include "table.h"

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
        size_t n = d.size < KOLV_NAME_MAX - 1 ? d.size : KOLV_NAME_MAX - 1;
        if (n > 0) {
            assert(d.data);
            const char *src = static_cast<const char *>(d.data);
            const void *nul = std::memchr(src, '\0', n);
            if (nul)
                n = static_cast<size_t>(static_cast<const char *>(nul) - src);
            std::memcpy(name->path, src, n);
        }
        name->path[KOLV_NAME_MAX - 1] = '\0';
    }
    return 1;
}

namespace {

// The name index keys names by their Adler-32 checksum, which takes few distinct values on
// short, similar paths: at a million names a checksum is shared by hundreds of them, and the walk
// over one checksum's entries fetches and compares each of their names. So the first lookup on a
// context reads both name tables once into this map, which keys the same index entries by a
// strong hash of their names. It answers exactly as the walk does: the entries of one hash are
// probed in index order and the first whose stored name matches wins.
struct kolv_name_map {
    std::vector<uint64_t> slots;   // strong hash in the high half, record number in the low;
                                   // 0 is empty (record number 0 names nothing)
    size_t used;
};

// What the lookups keep on one context, in the context's slot for them: the map of its name
// index once built, or the finding that its tables do not allow one.
struct name_lookups {
    kolv_name_map *map;   // null until built, and when refused
    int refused;          // the tables did not allow the map; lookups walk the index
};

void release_name_lookups(void *state) {
    name_lookups *l = static_cast<name_lookups *>(state);
    delete l->map;
    delete l;
}

// C's lookup state, made at its first use; db_context_free releases it through the function
// registered here.
name_lookups &lookups_of(kolv_db_context *c) {
    if (!c->lookups) {
        c->lookups = new name_lookups{nullptr, 0};
        c->release_lookups = release_name_lookups;
    }
    return *static_cast<name_lookups *>(c->lookups);
}

// Drops C's map, to be built again.
void drop_map(kolv_db_context *c) {
    name_lookups &l = lookups_of(c);
    delete l.map;
    l.map = nullptr;
}

constexpr size_t MAP_SLACK = 1024;   // new names the map takes before it is built again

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

// What the map needs of one stored name: its strong hash and its checksum.
struct name_facts {
    uint64_t hash;
    uint32_t csum;
    bool present;
};

// Reads every record of nrecno_name into FACTS, indexed by record number. 0, 1 when a record
// cannot be taken as the lookups would take it (the map is then not used), -1 on an error.
int read_names(kolv_db_context *c, std::vector<name_facts> *facts) {
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, c->db_nrecno_name, 1, "nrecno_name::cursor") < 0)
        return -1;
    DBT k{}, d{};
    int r, result = 0;
    while ((r = bulk_walk_next(&w, "nrecno_name::get", &k, &d)) == 1) {
        db_recno_t recno;
        std::memcpy(&recno, k.data, sizeof recno);
        if (recno == 0 || recno >= UINT32_MAX || recno > facts->size() + (1u << 20)) {
            result = 1;
            break;
        }
        // The name as get_name_by_nrecno returns it: at most 259 characters, up to a NUL.
        kolv_name name{};
        size_t n = d.size < KOLV_NAME_MAX - 1 ? d.size : KOLV_NAME_MAX - 1;
        if (n > 0) {
            const char *src = static_cast<const char *>(d.data);
            const void *nul = std::memchr(src, '\0', n);
            if (nul)
                n = static_cast<size_t>(static_cast<const char *>(nul) - src);
            std::memcpy(name.path, src, n);
        }
        if (facts->size() <= recno)
            facts->resize(recno + 1);
        (*facts)[recno] = {strong_hash(name.path, n), csum_name(&name), true};
    }
    if (r < 0)
        result = -1;
    bulk_walk_close(&w);
    return result;
}

// Enters every index entry, in index order, whose record holds a name of the entry's checksum
// (no other entry can ever match a lookup). 0, 1 when an entry is malformed (the walk reports
// it when it reaches it, so the map is then not used), -1 on an error.
int read_index(kolv_db_context *c, const std::vector<name_facts> &facts, kolv_name_map *m) {
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, c->db_nhash_nrecno, 0, "nhash_nrecno::cursor") < 0)
        return -1;
    DBT k{}, d{};
    int r, result = 0;
    while ((r = bulk_walk_next(&w, "nhash_nrecno::get", &k, &d)) == 1) {
        if (k.size != sizeof(kolv_nhash) || d.size != sizeof(kolv_nrecno)) {
            result = 1;
            break;
        }
        kolv_nhash h;
        kolv_nrecno n;
        std::memcpy(&h, k.data, sizeof h);
        std::memcpy(&n, d.data, sizeof n);
        if (n.recno < facts.size() && facts[n.recno].present && facts[n.recno].csum == h.hash)
            map_insert(m, facts[n.recno].hash, n.recno);
    }
    if (r < 0)
        result = -1;
    bulk_walk_close(&w);
    return result;
}

// Builds C's map from its tables, or leaves none when the tables do not allow it. 0 or -1.
int build_map(kolv_db_context *c) {
    drop_map(c);
    std::vector<name_facts> facts;
    int r = read_names(c, &facts);
    if (r != 0)
        return r < 0 ? -1 : 0;
    size_t want = 2 * (facts.size() + MAP_SLACK), size = 1;
    while (size < want)
        size <<= 1;
    kolv_name_map *m = new kolv_name_map{std::vector<uint64_t>(size, 0), 0};
    r = read_index(c, facts, m);
    if (r != 0) {
        delete m;
        return r < 0 ? -1 : 0;
    }
    lookups_of(c).map = m;
    return 0;
}

// Looks NAME up through the map: 1 with *N set, 0 not in the index, -1 on an error. KNOWN, when
// not null, is a record known to hold NAME: when the probe reaches it, it matches without its
// name being fetched again.
int map_lookup(kolv_db_context *c, const kolv_name *name, size_t len, const kolv_nrecno *known,
               kolv_nrecno *n) {
    const kolv_name_map *m = lookups_of(c).map;
    uint64_t h = strong_hash(name->path, len);
    size_t mask = m->slots.size() - 1;
    for (size_t i = home_slot(m, h); m->slots[i] != 0; i = (i + 1) & mask) {
        uint64_t slot = m->slots[i];
        if ((slot & 0xffffffff00000000ull) != (h & 0xffffffff00000000ull))
            continue;
        kolv_nrecno candidate{static_cast<uint32_t>(slot)};
        if (known && candidate.recno == known->recno) {
            *n = candidate;
            return 1;
        }
        kolv_name stored;
        int g = get_name_by_nrecno(c, &candidate, &stored);
        if (g < 0)
            return -1;
        if (g > 0 && std::strlen(stored.path) == len &&
            std::memcmp(stored.path, name->path, len) == 0) {
            *n = candidate;
            return 1;
        }
    }
    return 0;
}

}  // namespace

int new_name(kolv_db_context *c, const kolv_name *name, kolv_nrecno *rnrecno) {
    assert(c && name);
    DB *names = c->db_nrecno_name;
    DB *index = c->db_nhash_nrecno;
    db_recno_t recno = 0;
    DBT k{}, d = table_dbt(name->path, name_length(name));
    k.data = &recno;   // the library writes the new record's number here
    k.ulen = sizeof recno;
    k.flags = DB_DBT_USERMEM;
    int r = names->put(names, nullptr, &k, &d, DB_APPEND);
    if (r != 0) {
        names->err(names, r, "nrecno_name::put");
        return -1;
    }
    kolv_nhash hash{csum_name(name)};
    kolv_nrecno number{static_cast<uint32_t>(recno)};
    DBT hk = table_dbt(&hash, sizeof hash), hd = table_dbt(&number, sizeof number);
    if ((r = index->put(index, nullptr, &hk, &hd, DB_NODUPDATA)) != 0) {
        index->err(index, r, "nhash_nrecno::put");
        return -1;
    }
    if (rnrecno)
        *rnrecno = number;
    if (kolv_name_map *m = lookups_of(c).map) {
        if (m->used + 1 > m->slots.size() / 2) {
            if (build_map(c) < 0)
                return -1;
            lookups_of(c).refused = !lookups_of(c).map;
            return 0;
        }
        map_insert(m, strong_hash(name->path, name_length(name)), number.recno);
    }
    return 0;
}

int get_nrecno_by_name(kolv_db_context *c, const kolv_name *rname, kolv_nrecno *rnrecno,
                       int create) {
    assert(c && rname);
    DB *index = c->db_nhash_nrecno;
    DBC *cursor = nullptr;
    int result = 0;
    if (!lookups_of(c).map && !lookups_of(c).refused) {
        if (build_map(c) < 0)
            return -1;
        lookups_of(c).refused = !lookups_of(c).map;
    }
    if (lookups_of(c).map) {
        kolv_nrecno found;
        result = map_lookup(c, rname, name_length(rname), nullptr, &found);
        if (result > 0 && rnrecno)
            *rnrecno = found;
        if (result == 0 && create)
            result = new_name(c, rname, rnrecno) < 0 ? -1 : 1;
        return result;
    }
    int r = index->cursor(index, nullptr, &cursor, 0);
    if (r != 0) {
        index->err(index, r, "nhash_nrecno");
        return -1;
    }
    kolv_nhash hash{csum_name(rname)};
    size_t len = name_length(rname);
    DBT k{}, d{};
    k.data = &hash;
    k.size = sizeof hash;
    for (r = cursor->get(cursor, &k, &d, DB_SET); r == 0;
         r = cursor->get(cursor, &k, &d, DB_NEXT)) {
        if (k.size != sizeof hash || std::memcmp(k.data, &hash, sizeof hash) != 0)
            break;   // past the entries of this checksum
        if (d.size != sizeof(kolv_nrecno)) {
            result = inconsistent();
            break;
        }
        kolv_nrecno n;
        kolv_name stored;
        std::memcpy(&n, d.data, sizeof n);
        int g = get_name_by_nrecno(c, &n, &stored);
        if (g < 0) {
            result = -1;
            break;
        }
        if (g > 0 && std::strlen(stored.path) == len &&
            std::memcmp(stored.path, rname->path, len) == 0) {
            if (rnrecno)
                *rnrecno = n;
            result = 1;
            break;
        }
    }
    if (r != 0 && r != DB_NOTFOUND) {
        index->err(index, r, "nhash_nrecno::get");
        result = -1;
    }
    if ((r = cursor->close(cursor)) != 0 && result >= 0) {
        index->err(index, r, "nhash_nrecno::close");
        result = -1;
    }
    if (result == 0 && create)
        result = new_name(c, rname, rnrecno) < 0 ? -1 : 1;
    return result;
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

// ---- Name lookups for a name already fetched by its record number (used by the diff) ----

int get_nrecno_by_known_name(kolv_db_context *c, const kolv_name *name,
                             const kolv_nrecno *known, kolv_nrecno *rnrecno) {
    assert(c && name && known && rnrecno);
    if (!lookups_of(c).map && !lookups_of(c).refused) {
        if (build_map(c) < 0)
            return -1;
        lookups_of(c).refused = !lookups_of(c).map;
    }
    if (!lookups_of(c).map)
        return get_nrecno_by_name(c, name, rnrecno, 0);
    return map_lookup(c, name, name_length(name), known, rnrecno);
}

// ---- Name lookups in walk order ------------------------------------------------------------

namespace {

constexpr uint32_t CHUNK_BYTES = 64 * 1024;   // a multiple of 1024 and of every page size
constexpr uint32_t NAME_CHUNK_RECORDS = 8192;   // more than a chunk's records of short names

// Indexes the records of R's chunk as the library packed them.
void index_chunk(kolv_name_reader *r) {
    void *p = nullptr;
    DB_MULTIPLE_INIT(p, &r->chunk);
    r->count = 0;
    while (r->count < NAME_CHUNK_RECORDS) {
        db_recno_t recno = 0;
        unsigned char *data = nullptr;
        uint32_t size = 0;
        DB_MULTIPLE_RECNO_NEXT(p, &r->chunk, recno, data, size);
        if (!p)
            break;
        r->recno[r->count] = recno;
        r->at[r->count] = static_cast<uint32_t>(data - static_cast<unsigned char *>(r->chunk.data));
        r->len[r->count] = size;
        r->count++;
    }
}

// The stored name of record RECNO as get_name_by_nrecno takes it (at most 259 characters, up
// to a NUL), into *NAME/*LEN: 1, 0 when there is no such record, -1 after a report.
int chunk_name(kolv_db_context *c, kolv_name_reader *r, uint32_t recno, const char **name,
               size_t *len, kolv_name *single) {
    DB *db = c->db_nrecno_name;
    if (recno == 0)
        return 0;
    bool inside = r->count > 0 && recno >= r->recno[0] && recno <= r->recno[r->count - 1];
    if (!inside && r->chunk.data) {
        db_recno_t key = recno;
        DBT k{};
        k.data = &key;
        k.size = sizeof key;
        r->count = 0;
        int e = r->cur->c_get(r->cur, &k, &r->chunk, DB_SET | DB_MULTIPLE_KEY);
        if (e == DB_NOTFOUND || e == DB_KEYEMPTY)
            return 0;
        if (e == DB_BUFFER_SMALL) {
            std::free(r->chunk.data);   // a name longer than the chunk: singly from now on
            r->chunk.data = nullptr;
        } else if (e != 0) {
            db->err(db, e, "nrecno_name::get");
            return -1;
        } else {
            index_chunk(r);
            inside = r->count > 0 && recno >= r->recno[0] && recno <= r->recno[r->count - 1];
        }
    }
    if (!inside || !r->chunk.data) {
        kolv_nrecno n{recno};
        int g = get_name_by_nrecno(c, &n, single);
        *name = single->path;
        *len = std::strlen(single->path);
        return g;
    }
    // Records follow each other in the chunk; one missing from its range was deleted.
    const uint32_t *first = r->recno, *last = r->recno + r->count;
    const uint32_t *hit = std::lower_bound(first, last, recno);
    if (hit == last || *hit != recno)
        return 0;
    size_t i = static_cast<size_t>(hit - first);
    const char *src = static_cast<const char *>(r->chunk.data) + r->at[i];
    size_t n = r->len[i] < KOLV_NAME_MAX - 1 ? r->len[i] : KOLV_NAME_MAX - 1;
    const void *nul = n > 0 ? std::memchr(src, '\0', n) : nullptr;
    if (nul)
        n = static_cast<size_t>(static_cast<const char *>(nul) - src);
    *name = src;
    *len = n;
    return 1;
}

}  // namespace

void name_reader_init(kolv_name_reader *r) {
    std::memset(r, 0, sizeof *r);
}

void name_reader_close(kolv_name_reader *r) {
    if (r->cur)
        r->cur->close(r->cur);
    std::free(r->chunk.data);
    std::free(r->recno);
    name_reader_init(r);
}

int get_nrecno_by_name_read(kolv_db_context *c, kolv_name_reader *r, const kolv_name *rname,
                            kolv_nrecno *rnrecno) {
    assert(c && rname);
    if (!lookups_of(c).map)   // builds the map at the first lookup; walks the index when refused
        return get_nrecno_by_name(c, rname, rnrecno, 0);
    if (!r->cur) {
        DB *db = c->db_nrecno_name;
        int e = db->cursor(db, nullptr, &r->cur, 0);
        if (e != 0) {
            db->err(db, e, "nrecno_name::cursor");
            return -1;
        }
        r->recno = static_cast<uint32_t *>(std::malloc(3 * NAME_CHUNK_RECORDS * sizeof(uint32_t)));
        if (r->recno) {
            r->at = r->recno + NAME_CHUNK_RECORDS;
            r->len = r->at + NAME_CHUNK_RECORDS;
            r->chunk.data = std::malloc(CHUNK_BYTES);
        }
        r->chunk.ulen = r->chunk.data ? CHUNK_BYTES : 0;
        r->chunk.flags = DB_DBT_USERMEM;
    }
    // The probe of map_lookup, with the candidates' names taken from the chunk.
    const kolv_name_map *m = lookups_of(c).map;
    size_t len = name_length(rname);
    uint64_t h = strong_hash(rname->path, len);
    size_t mask = m->slots.size() - 1;
    kolv_name single;
    for (size_t i = home_slot(m, h); m->slots[i] != 0; i = (i + 1) & mask) {
        uint64_t slot = m->slots[i];
        if ((slot & 0xffffffff00000000ull) != (h & 0xffffffff00000000ull))
            continue;
        const char *stored = nullptr;
        size_t n = 0;
        int g = chunk_name(c, r, static_cast<uint32_t>(slot), &stored, &n, &single);
        if (g < 0)
            return -1;
        if (g > 0 && n == len && std::memcmp(stored, rname->path, len) == 0) {
            if (rnrecno)
                *rnrecno = kolv_nrecno{static_cast<uint32_t>(slot)};
            return 1;
        }
    }
    return 0;
}
