// dbutil.cc — the lookups every command makes on an open snapshot, and the name index.
// Names are found through the Adler-32 checksum of their characters ("nhash_nrecno") and
// then compared in full against "nrecno_name"; new names are entered here and nowhere else.
#include "dbutil.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>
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
    return 0;
}

int get_nrecno_by_name(kolv_db_context *c, const kolv_name *rname, kolv_nrecno *rnrecno,
                       int create) {
    assert(c && rname);
    DB *index = c->db_nhash_nrecno;
    DBC *cursor = nullptr;
    int result = 0;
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
