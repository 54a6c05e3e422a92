// diff.cc — the difference of two snapshots and its listing.
// make_diff() runs one pass over each side's current pairs and stores a decision per name in an
// in-memory database keyed by the name's characters; list_diff() prints that database.
#include "diff.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "anchor.h"
#include "context.h"
#include "dbutil.h"
#include "kolv.h"
#include "md5util.h"
#include "util.h"

namespace {

enum : uint32_t { DDB_CACHE_BYTES = 8u << 20 };

// What one side knows about a name: its record number and its current digest.
struct side_view {
    kolv_db_context *c;
    int has_nrecno;
    kolv_nrecno nrecno;
    int has_current;
    kolv_md current;
};

// The outcome of deciding one name: STORE set means ACTION/REPOSITORY go into the database.
struct decision {
    int store;
    int action;
    kolv_db_context *repository;
};

void set_decision(decision *d, int action, kolv_db_context *repository) {
    d->store = 1;
    d->action = action;
    d->repository = repository;
}

bool same_md(const kolv_md *a, const kolv_md *b) {
    return std::memcmp(a->digest, b->digest, sizeof a->digest) == 0;
}

// Looks NAME up in C: record number (never creating it) and current digest. 0, or -1.
int look_up_side(kolv_db_context *c, const kolv_name *name, side_view *v) {
    std::memset(v, 0, sizeof *v);
    v->c = c;
    int r = get_nrecno_by_name(c, name, &v->nrecno, 0);
    if (r <= 0)
        return r;
    v->has_nrecno = 1;
    r = get_current_md_by_nrecno(c, &v->nrecno, &v->current);
    if (r < 0)
        return -1;
    v->has_current = r;
    return 0;
}

// Time of version V of C into *T; -1 when the lookup failed (already reported).
int version_time(kolv_db_context *c, uint32_t v, uint32_t *t) {
    *t = get_version_timestamp(c, v);
    return *t == UINT32_MAX ? -1 : 0;
}

// Both sides hold the name with different current contents: whichever side once held the
// other's content has moved on since and wins; when both or neither did, they conflict.
int decide_both_current(const side_view *x, const side_view *y, decision *d) {
    int seen_x = get_meta_by_nrecno_md(x->c, &x->nrecno, &y->current, nullptr);
    if (seen_x < 0)
        return -1;
    int seen_y = get_meta_by_nrecno_md(y->c, &y->nrecno, &x->current, nullptr);
    if (seen_y < 0)
        return -1;
    if (seen_x && !seen_y)
        set_decision(d, DIFF_COPY, x->c);
    else if (!seen_x && seen_y)
        set_decision(d, DIFF_COPY, y->c);
    else
        set_decision(d, DIFF_CONFLICT, nullptr);
    return 0;
}

// Y deleted the name while it had exactly X's present content. The pair appeared in X between
// X's versions f-1 and f and vanished from Y between Y's versions l and l+1: a re-creation
// after the deletion is copied, a deletion after X already had it wins, overlaps conflict.
int decide_by_times(const side_view *x, const side_view *y, decision *d) {
    kolv_meta mx, my;
    int rx = get_meta_by_nrecno_md(x->c, &x->nrecno, &x->current, &mx);
    if (rx < 0)
        return -1;
    int ry = get_meta_by_nrecno_md(y->c, &y->nrecno, &x->current, &my);
    if (ry < 0)
        return -1;
    if (!rx || !ry) {
        std::fputs("Database inconsistency\n", stderr);
        return -1;
    }
    uint32_t x_before, y_after, x_at, y_at;
    if (version_time(x->c, mx.first_seen - 1, &x_before) < 0 ||
        version_time(y->c, my.last_seen + 1, &y_after) < 0)
        return -1;
    if (x_before >= y_after) {
        set_decision(d, DIFF_COPY, x->c);
        return 0;
    }
    if (version_time(x->c, mx.first_seen, &x_at) < 0 ||
        version_time(y->c, my.last_seen, &y_at) < 0)
        return -1;
    if (x_at < y_at)
        set_decision(d, DIFF_DELETE, x->c);
    else
        set_decision(d, DIFF_CONFLICT, nullptr);
    return 0;
}

// X has a current content for the name and Y has none.
int decide_only_x(const side_view *x, const side_view *y, decision *d) {
    if (!y->has_nrecno) {
        set_decision(d, DIFF_COPY, x->c);
        return 0;
    }
    kolv_md last;
    int r = get_last_md_by_nrecno(y->c, &y->nrecno, &last);
    if (r < 0)
        return -1;
    if (r == 0 || !same_md(&last, &x->current)) {
        set_decision(d, DIFF_COPY, x->c);
        return 0;
    }
    return decide_by_times(x, y, d);
}

// X's view of NAME, the name of X's current pair ID: the record number a lookup by name
// gives and the name's current digest. The pair itself is current, so when the name's last
// digest is the pair's own, that digest is current without another look at id_meta.
int look_up_own_side(kolv_db_context *c, const kolv_name *name, const kolv_id *id,
                     side_view *v) {
    std::memset(v, 0, sizeof *v);
    v->c = c;
    int r = get_nrecno_by_name(c, name, &v->nrecno, 0, &id->nrecno);
    if (r <= 0)
        return r;
    v->has_nrecno = 1;
    if (v->nrecno.recno == id->nrecno.recno) {
        kolv_md last;
        r = get_last_md_by_nrecno(c, &v->nrecno, &last);
        if (r <= 0)
            return r;
        if (same_md(&last, &id->md)) {
            v->has_current = 1;
            v->current = last;
            return 0;
        }
    }
    r = get_current_md_by_nrecno(c, &v->nrecno, &v->current);
    if (r < 0)
        return -1;
    v->has_current = r;
    return 0;
}

// Decides NAME, the name of X's current pair ID, against Y into *D, with both sides' views
// in *X and *Y. 0, or -1 (reported).
int decide(kolv_db_context *x_ctx, kolv_db_context *y_ctx, const kolv_name *name,
           const kolv_id *id, side_view *x, side_view *y, decision *d) {
    std::memset(d, 0, sizeof *d);
    if (look_up_own_side(x_ctx, name, id, x) < 0 || look_up_side(y_ctx, name, y) < 0)
        return -1;
    if (!x->has_current) {
        if (!y->has_current)
            return 0;
        // A current pair whose name has no current digest by X's "last" tables.
        std::fputs("This should be impossible!\n", stderr);
        return -1;
    }
    if (!y->has_current)
        return decide_only_x(x, y, d);
    if (same_md(&x->current, &y->current))
        return 0;
    return decide_both_current(x, y, d);
}

// One pass's state. A name current on both sides is decided alike by either pass, since the
// decision is symmetric in the two sides. So the first pass marks the other side's record
// number of every such name in DONE, and the second pass passes over the current pairs of
// those record numbers. DONE holds one bit per record number, up to DONE_LIMIT; names above
// it are simply decided again.
struct pass {
    DB *ddb;
    kolv_db_context *x;   // this side: its current pairs are walked
    kolv_db_context *y;   // the other side
    std::vector<uint64_t> *done;
    bool mark;            // the first pass marks, the second one skips
};

constexpr uint32_t DONE_LIMIT = 1u << 26;

bool is_done(const std::vector<uint64_t> &done, uint32_t recno) {
    size_t w = recno >> 6;
    return w < done.size() && (done[w] >> (recno & 63) & 1);
}

void set_done(std::vector<uint64_t> *done, uint32_t recno) {
    if (recno >= DONE_LIMIT)
        return;
    size_t w = recno >> 6;
    if (w >= done->size())
        done->resize(w + 1 > 2 * done->size() ? w + 1 : 2 * done->size(), 0);
    (*done)[w] |= uint64_t{1} << (recno & 63);
}

// Handles one current pair of X: finds its name, decides it and stores the decision.
int enumerate_one(pass *ps, const kolv_id *id) {
    if (!ps->mark && is_done(*ps->done, id->nrecno.recno))
        return 0;
    kolv_name name;
    std::memset(&name, 0, sizeof name);
    int r = get_name_by_nrecno(ps->x, &id->nrecno, &name);
    if (r <= 0)
        return r;   // a failed lookup has reported itself; a number without name makes no entry
    side_view x, y;
    decision d;
    if (decide(ps->x, ps->y, &name, id, &x, &y, &d) < 0 ||
        (d.store && add_diff_entry(ps->ddb, &name, d.action, d.repository) < 0)) {
        std::fputs("foreach() failed\n", stderr);
        return -1;
    }
    if (ps->mark && x.has_current && y.has_current)
        set_done(ps->done, y.nrecno.recno);
    return 0;
}

// One pass: decides every name current in X (this side) against Y (the other side). 0 or -1.
int enumerate(pass *ps) {
    kolv_db_context *x = ps->x;
    kolv_bulk_walk w{};
    int result = -1;
    if (bulk_walk_open(&w, x->db_id_meta, 0, "id_meta::cursor()") < 0)
        return -1;
    for (;;) {
        DBT key, data;
        int r = bulk_walk_next(&w, "id_meta::c_get()", &key, &data);
        if (r == 0)
            break;
        if (r < 0)
            goto finish;
        if (interrupted) {
            std::fputs("Canceled.\n", stderr);
            goto finish;
        }
        // Records come from another machine: a record of the wrong shape is not read at all.
        if (key.size != sizeof(kolv_id) || data.size != sizeof(kolv_meta)) {
            std::fputs("Database inconsistency\n", stderr);
            goto finish;
        }
        kolv_id id;
        kolv_meta meta;
        std::memcpy(&id, key.data, sizeof id);
        std::memcpy(&meta, data.data, sizeof meta);
        if (meta.last_seen != x->version)
            continue;
        if (enumerate_one(ps, &id) < 0)
            goto finish;
        rotdash();
    }
    result = 0;
finish:
    bulk_walk_close(&w);
    return result;
}

// The listing's state, passed through diff_foreach to list_cb.
struct cb_info {
    kolv_db_context *c1;   // side A
    kolv_db_context *c2;   // side B
    kolv_tree *t1;         // A's repository, or null
    kolv_tree *t2;         // B's repository, or null
    off_t sum1;            // bytes listed for copying from A
    off_t sum2;            // bytes listed for copying from B
};

// Last digest of NAME in C, current or not: 1 found, 0 unknown, -1 failed.
int last_digest(kolv_db_context *c, const kolv_name *name, kolv_md *md) {
    kolv_nrecno n;
    int r = get_nrecno_by_name(c, name, &n, 0);
    if (r <= 0)
        return r;
    return get_last_md_by_nrecno(c, &n, md);
}

// " (SIZE)" of the regular file NAME beneath ROOT into TEXT, adding SIZE to *SUM; empty when
// the size cannot be taken.
void size_text(kolv_tree *root, const char *name, off_t *sum, char *text, size_t l) {
    char num[97];
    struct stat st;
    text[0] = '\0';
    if (tree_lstat(root, name, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    off_t size = st.st_size;
    snprint_off(num, sizeof num, size);
    std::snprintf(text, l, " (%s)", num);
    *sum += size;
}

int list_copy(cb_info *info, const kolv_name *name, const diff_entry *de, const kolv_md *da,
              const kolv_md *db) {
    bool from_a = de->repository == info->c1;
    const kolv_md *ds = from_a ? da : db;
    kolv_db_context *target = from_a ? info->c2 : info->c1;
    kolv_tree *root = from_a ? info->t1 : info->t2;
    int link = get_current_nrecno_by_md(target, ds, nullptr);
    if (link < 0)
        return -1;
    char size[128] = "";
    if (args.sizes_flag && root && !link)
        size_text(root, name->path, from_a ? &info->sum1 : &info->sum2, size, sizeof size);
    char hex[33] = {0};
    fhex(ds->digest, sizeof ds->digest, hex);
    std::printf("COPY <%s|%s> TO %c%s%s\n", hex, name->path, from_a ? 'B' : 'A',
                link ? " (LINK POSSIBLE)" : "", size);
    return 0;
}

int list_cb(DB *, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    kolv_md da, db;
    std::memset(&da, 0, sizeof da);
    std::memset(&db, 0, sizeof db);
    int ra = last_digest(info->c1, name, &da);
    if (ra < 0)
        return -1;
    int rb = last_digest(info->c2, name, &db);
    if (rb < 0)
        return -1;
    if (!ra && !rb) {
        std::fputs("Diff inconsicteny\n", stderr);
        return -1;
    }
    char ha[33] = {0}, hb[33] = {0};
    fhex(da.digest, sizeof da.digest, ha);
    fhex(db.digest, sizeof db.digest, hb);
    switch (de->action) {
    case DIFF_COPY:
        return list_copy(info, name, de, &da, &db);
    case DIFF_DELETE:
        if (de->repository == info->c1)
            std::printf("DELETE <%s|%s> FROM A\n", ha, name->path);
        else
            std::printf("DELETE <%s|%s> FROM B\n", hb, name->path);
        break;
    case DIFF_CONFLICT:
        std::printf("CONFLICT <%s> BETWEEN <%s> IN A AND <%s> IN B\n", name->path, ha, hb);
        break;
    default:
        break;
    }
    return 0;
}

void print_total(char side, off_t sum) {
    char num[100];
    if (sum != 0)
        std::printf("TOTAL SUM FROM %c: %s\n", side, snprint_off(num, sizeof num, sum));
}

}  // namespace

void diff_key(const kolv_name *name, DBT *key) {
    std::memset(key, 0, sizeof *key);
    key->data = const_cast<char *>(name->path);
    key->size = static_cast<u_int32_t>(strnlen(name->path, sizeof name->path - 1));
}

DB *make_diff(kolv_db_context *c1, kolv_db_context *c2) {
    DB *ddb = nullptr;
    int r = db_create(&ddb, nullptr, 0);
    if (r != 0) {
        std::fprintf(stderr, "ddb::create(): %s\n", db_strerror(r));
        return nullptr;
    }
    // Held in memory: with the library's default cache of 256 KiB the decisions of 100,000
    // names would already go to and from a temporary file.
    r = ddb->set_cachesize(ddb, 0, DDB_CACHE_BYTES, 1);
    if (r == 0)
        r = ddb->open(ddb, nullptr, nullptr, nullptr, DB_BTREE, DB_CREATE, 0664);
    if (r != 0) {
        ddb->err(ddb, r, "ddb::open()");
        ddb->close(ddb, 0);
        return nullptr;
    }
    std::vector<uint64_t> done;
    pass first = {ddb, c1, c2, &done, true}, second = {ddb, c2, c1, &done, false};
    if (enumerate(&first) < 0 || enumerate(&second) < 0) {
        ddb->close(ddb, 0);
        return nullptr;
    }
    rotdash_hide();
    return ddb;
}

int add_diff_entry(DB *ddb, const kolv_name *name, int action, kolv_db_context *repository) {
    diff_entry de;
    std::memset(&de, 0, sizeof de);   // padding too: stored values are compared bytewise
    de.action = action;
    de.repository = repository;
    DBT key, data, stored;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    std::memset(&stored, 0, sizeof stored);
    diff_key(name, &key);
    data.data = &de;
    data.size = sizeof de;
    int r = ddb->put(ddb, nullptr, &key, &data, DB_NOOVERWRITE);
    if (r == 0)
        return 0;
    if (r != DB_KEYEXIST) {
        ddb->err(ddb, r, "ddb::put()");
        return -1;
    }
    r = ddb->get(ddb, nullptr, &key, &stored, 0);
    if (r != 0) {
        ddb->err(ddb, r, "ddb::get()");
        return -1;
    }
    if (stored.size == data.size && std::memcmp(stored.data, &de, sizeof de) == 0)
        return 0;
    std::fprintf(stderr, "Snapshot inconsistency %u %u\n", static_cast<unsigned>(data.size),
                 static_cast<unsigned>(stored.size));
    return -1;
}

int diff_store(DB *ddb, const kolv_name *name, const diff_entry *de) {
    DBT k, d;
    diff_key(name, &k);
    std::memset(&d, 0, sizeof d);
    d.data = const_cast<diff_entry *>(de);
    d.size = sizeof *de;
    int r = ddb->put(ddb, nullptr, &k, &d, 0);
    if (r != 0) {
        ddb->err(ddb, r, "ddb::put()");
        return -1;
    }
    return 0;
}

int diff_lookup(DB *ddb, const kolv_name *name, diff_entry *de) {
    DBT k, d;
    diff_key(name, &k);
    std::memset(&d, 0, sizeof d);
    int r = ddb->get(ddb, nullptr, &k, &d, 0);
    if (r == DB_NOTFOUND)
        return 0;
    if (r != 0) {
        ddb->err(ddb, r, "ddb::get()");
        return -1;
    }
    std::memset(de, 0, sizeof *de);
    std::memcpy(de, d.data, d.size < sizeof *de ? d.size : sizeof *de);
    return 1;
}

int diff_foreach(DB *ddb, diff_cb cb, void *p) {
    DBC *cur = nullptr;
    int result = 0;
    int r = ddb->cursor(ddb, nullptr, &cur, 0);
    if (r != 0) {
        ddb->err(ddb, r, "ddb::cursor()");
        return -1;
    }
    for (;;) {
        DBT key, data;
        std::memset(&key, 0, sizeof key);
        std::memset(&data, 0, sizeof data);
        r = cur->c_get(cur, &key, &data, DB_NEXT);
        if (r == DB_NOTFOUND)
            break;
        if (r != 0) {
            ddb->err(ddb, r, "ddb::c_get() failed");
            result = -1;
            break;
        }
        if (interrupted) {
            std::fputs("Canceled.\n", stderr);
            result = -1;
            break;
        }
        kolv_name name;
        diff_entry de;
        std::memset(&name, 0, sizeof name);
        std::memset(&de, 0, sizeof de);
        if (key.size > 0)   // the empty name has an empty key, which may come without data
            std::memcpy(&name, key.data, key.size < sizeof name ? key.size : sizeof name);
        name.path[sizeof name.path - 1] = '\0';
        std::memcpy(&de, data.data, data.size < sizeof de ? data.size : sizeof de);
        r = cb(ddb, &name, &de, p);
        if (r < 0) {
            result = r;
            break;
        }
    }
    cur->c_close(cur);
    return result;
}

int list_diff(kolv_db_context *c1, kolv_db_context *c2, DB *ddb, const char *p1,
              const char *p2) {
    // A repository whose directory cannot be opened just shows no sizes.
    kolv_tree t1, t2;
    bool have1 = p1 && tree_open(&t1, p1) == 0, have2 = p2 && tree_open(&t2, p2) == 0;
    cb_info info = {c1, c2, have1 ? &t1 : nullptr, have2 ? &t2 : nullptr, 0, 0};
    int r = diff_foreach(ddb, list_cb, &info) < 0 ? -1 : 0;
    if (have1)
        tree_close(&t1);
    if (have2)
        tree_close(&t2);
    if (r < 0)
        return -1;
    print_total('A', info.sum1);
    print_total('B', info.sum2);
    return 0;
}
