// diff.cc — the difference of two snapshots and its listing.
// make_diff() runs one pass over each side's current pairs and stores a decision per name, with
// what each side holds under it, in an in-memory database keyed by the name's characters;
// list_diff() prints that database.
#include "diff.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <db.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "anchor.h"
#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "ignore.h"
#include "md5util.h"
#include "progress.h"
#include "signals.h"
#include "table.h"
#include "util.h"

namespace {

enum : uint32_t { DDB_CACHE_BYTES = 16u << 20 };

// What one side knows about a name: its record number, its current digest, and its last
// digest when that is not current but was read to decide.
struct side_view {
    kolv_db_context *c;
    int has_nrecno;
    kolv_nrecno nrecno;
    int has_current;
    kolv_md current;
    int has_last;
    kolv_md last;
};

// Which side of a pass a decision refers to.
enum decided_side { ON_NEITHER, ON_X, ON_Y };

// The outcome of deciding one name: STORE set means ACTION on ON goes into the database.
struct decision {
    int store;
    int action;
    decided_side on;
};

void set_decision(decision *d, int action, decided_side on) {
    d->store = 1;
    d->action = action;
    d->on = on;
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
        set_decision(d, DIFF_COPY, ON_X);
    else if (!seen_x && seen_y)
        set_decision(d, DIFF_COPY, ON_Y);
    else
        set_decision(d, DIFF_CONFLICT, ON_NEITHER);
    return 0;
}

// One side's permission bits by name number, read in one walk of its attribute table: the
// diff asks for those of nearly every name, in no useful order.
struct mode_index {
    struct entry {
        uint32_t mode;    // bits | HAS, or 0 when the name has no record
        uint32_t since;
    };
    static constexpr uint32_t HAS = 1u << 31;
    std::vector<entry> by_recno;
};

// Reads C's attribute table, when it describes C's version, into *IX. 0, or -1 after a report.
int load_modes(kolv_db_context *c, mode_index *ix) {
    DB *db = nullptr;
    int state = db_context_attrs(c, 0, &db);
    if (state != KOLV_ATTRS_VALID)
        return state < 0 ? -1 : 0;
    // Only names the snapshot holds matter: a record of any other number (a crafted table may
    // hold one for 4294967295) is passed over rather than given room.
    DB_BTREE_STAT *st = nullptr;
    int r = c->db_nrecno_name->stat(c->db_nrecno_name, nullptr, &st, DB_FAST_STAT);
    if (r != 0) {
        c->db_nrecno_name->err(c->db_nrecno_name, r, "nrecno_name::stat()");
        return -1;
    }
    uint32_t names = st->bt_nkeys;
    std::free(st);
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, db, 0, "nrecno_attr::cursor()") < 0)
        return -1;
    DBT key, data;
    while ((r = bulk_walk_next(&w, "nrecno_attr::c_get()", &key, &data)) > 0) {
        kolv_nrecno n;
        kolv_attr a;
        if (key.size != sizeof n || (data.size != sizeof a && data.size != sizeof(kolv_version))) {
            std::fputs("Database inconsistency\n", stderr);
            r = -1;
            break;
        }
        std::memcpy(&n, key.data, sizeof n);
        if (n.recno == KOLV_ATTR_VALID_RECNO || n.recno > names || data.size != sizeof a)
            continue;
        std::memcpy(&a, data.data, sizeof a);
        if (n.recno >= ix->by_recno.size())
            ix->by_recno.resize(static_cast<size_t>(n.recno) + 1, {0, 0});
        ix->by_recno[n.recno] = {(a.mode & 0777) | mode_index::HAS, a.mode_since};
    }
    bulk_walk_close(&w);
    return r < 0 ? -1 : 0;
}

// The bits IX holds for the name N: 1 with *MODE and *SINCE set, 0 none.
int mode_of(const mode_index *ix, const kolv_nrecno *n, uint32_t *mode, uint32_t *since) {
    if (n->recno >= ix->by_recno.size() || !(ix->by_recno[n->recno].mode & mode_index::HAS))
        return 0;
    *mode = ix->by_recno[n->recno].mode & 0777;
    *since = ix->by_recno[n->recno].since;
    return 1;
}

// Both sides hold the same content under the name, with permission bits that differ. As for
// contents, the side whose bits changed later wins: X's were first recorded in X's version f,
// so they changed between T_X(f-1) and T_X(f); X is newer when that began no earlier than Y's
// change ended, and the mirror; changes that overlap conflict. Sides without recorded bits
// decide nothing.
int decide_mode(const side_view *x, const side_view *y, const mode_index *ix,
                const mode_index *iy, decision *d) {
    uint32_t mx = 0, my = 0, fx = 0, fy = 0;
    if (!mode_of(ix, &x->nrecno, &mx, &fx) || !mode_of(iy, &y->nrecno, &my, &fy) || mx == my)
        return 0;
    uint32_t x_before, x_at, y_before, y_at;
    if (version_time(x->c, fx - 1, &x_before) < 0 || version_time(x->c, fx, &x_at) < 0 ||
        version_time(y->c, fy - 1, &y_before) < 0 || version_time(y->c, fy, &y_at) < 0)
        return -1;
    bool x_newer = x_before >= y_at, y_newer = y_before >= x_at;
    if (x_newer != y_newer)
        set_decision(d, DIFF_MODE, x_newer ? ON_X : ON_Y);
    else
        set_decision(d, DIFF_MODE_CONFLICT, ON_NEITHER);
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
        set_decision(d, DIFF_COPY, ON_X);
        return 0;
    }
    if (version_time(x->c, mx.first_seen, &x_at) < 0 ||
        version_time(y->c, my.last_seen, &y_at) < 0)
        return -1;
    if (x_at < y_at)
        set_decision(d, DIFF_DELETE, ON_X);
    else
        set_decision(d, DIFF_CONFLICT, ON_NEITHER);
    return 0;
}

// X has a current content for the name and Y has none; Y's last digest, read here, is kept
// in *Y.
int decide_only_x(const side_view *x, side_view *y, decision *d) {
    if (!y->has_nrecno) {
        set_decision(d, DIFF_COPY, ON_X);
        return 0;
    }
    int r = get_last_md_by_nrecno(y->c, &y->nrecno, &y->last);
    if (r < 0)
        return -1;
    y->has_last = r;
    if (r == 0 || !same_md(&y->last, &x->current)) {
        set_decision(d, DIFF_COPY, ON_X);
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
int decide(kolv_db_context *x_ctx, kolv_db_context *y_ctx, const mode_index *ix,
           const mode_index *iy, const kolv_name *name, const kolv_id *id, side_view *x,
           side_view *y, decision *d) {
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
        return decide_mode(x, y, ix, iy, d);
    return decide_both_current(x, y, d);
}

// What V holds, as an entry carries it.
diff_side side_of(const side_view *v) {
    diff_side s;
    std::memset(&s, 0, sizeof s);
    s.known = v->has_nrecno ? 1 : 0;
    if (v->has_nrecno)
        s.nrecno = v->nrecno;
    s.current = v->has_current ? 1 : 0;
    s.has_last = v->has_current || v->has_last ? 1 : 0;
    if (v->has_current)
        s.last = v->current;
    else if (v->has_last)
        s.last = v->last;
    return s;
}

// One pass's state. A name current on both sides is decided alike by either pass, since the
// decision is symmetric in the two sides. So the first pass marks the other side's record
// number of every such name in DONE, and the second pass passes over the current pairs of
// those record numbers. DONE holds one bit per record number, up to DONE_LIMIT; names above
// it are simply decided again.
struct pass {
    kolv_diff *diff;
    kolv_db_context *x;   // this side: its current pairs are walked
    kolv_db_context *y;   // the other side
    const mode_index *x_modes, *y_modes;
    bool x_is_a;          // X is side A of the diff (the first pass), Y side B
    std::vector<uint64_t> *done;
    bool mark;            // the first pass marks, the second one skips
    const kolv_ignore *ignore_a, *ignore_b;   // the rules of side A and of side B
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

// Stores the decision D on NAME, made in pass PS with the views X and Y, in terms of sides A
// and B; a decision to store nothing is nothing to do. 0, or -1 after a report.
int store(const pass *ps, const kolv_name *name, const decision *d, const side_view *x,
          const side_view *y) {
    if (!d->store)
        return 0;
    // A name that either side leaves out is neither copied nor deleted, nor asked about.
    if (ignore_name(ps->ignore_a, name->path) || ignore_name(ps->ignore_b, name->path))
        return 0;
    diff_entry de;
    std::memset(&de, 0, sizeof de);
    de.action = static_cast<uint8_t>(d->action);
    if (d->on != ON_NEITHER)
        de.side = (d->on == ON_X) == ps->x_is_a ? DIFF_A : DIFF_B;
    de.a = side_of(ps->x_is_a ? x : y);
    de.b = side_of(ps->x_is_a ? y : x);
    return add_diff_entry(ps->diff, name, &de);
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
    if (decide(ps->x, ps->y, ps->x_modes, ps->y_modes, &name, id, &x, &y, &d) < 0 ||
        store(ps, &name, &d, &x, &y) < 0) {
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
        if (canceled())
            goto finish;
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
        progress_count();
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
    size_t entries;        // entries listed
};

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

// The view of the side DE refers to (copied from or deleted from).
const diff_side *acting_side(const diff_entry *de) {
    return de->side == DIFF_A ? &de->a : &de->b;
}

int list_copy(cb_info *info, const kolv_name *name, const diff_entry *de) {
    bool from_a = de->side == DIFF_A;
    const kolv_md *ds = &acting_side(de)->last;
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
    std::printf("COPY <%s|%s> TO %c%s%s", hex, name->path, from_a ? 'B' : 'A',
                link ? " (LINK POSSIBLE)" : "", size);
    end_record();
    return 0;
}

// The permission bits recorded on both sides for the name of DE, which both sides know.
int entry_modes(const cb_info *info, const diff_entry *de, uint32_t *ma, uint32_t *mb) {
    kolv_attr a, b;
    int ra = get_attr_by_nrecno(info->c1, &de->a.nrecno, &a);
    int rb = ra > 0 ? get_attr_by_nrecno(info->c2, &de->b.nrecno, &b) : 0;
    if (ra < 0 || rb < 0)
        return -1;
    if (!ra || !rb) {
        std::fputs("Diff invalid!\n", stderr);
        return -1;
    }
    *ma = a.mode & 0777;
    *mb = b.mode & 0777;
    return 0;
}

// "MODE <digest|name> OLD -> NEW TO side" (OLD the target's bits), or the conflict's line.
int list_mode(const cb_info *info, const kolv_name *name, const diff_entry *de) {
    uint32_t ma = 0, mb = 0;
    if (entry_modes(info, de, &ma, &mb) < 0)
        return -1;
    if (de->action == DIFF_MODE_CONFLICT) {
        std::printf("MODE CONFLICT <%s> BETWEEN %04o IN A AND %04o IN B", name->path, ma, mb);
        return 0;
    }
    bool from_a = de->side == DIFF_A;
    char hex[33] = {0};
    fhex(de->a.last.digest, sizeof de->a.last.digest, hex);
    std::printf("MODE <%s|%s> %04o -> %04o TO %c", hex, name->path, from_a ? mb : ma,
                from_a ? ma : mb, from_a ? 'B' : 'A');
    return 0;
}

// Prints one entry. A digest a side does not hold shows as zeros.
int list_cb(const kolv_name *name, const diff_entry *de, size_t, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    if (!de->a.has_last && !de->b.has_last) {
        std::fputs("Diff inconsicteny\n", stderr);
        return -1;
    }
    char ha[33] = {0}, hb[33] = {0};
    fhex(de->a.last.digest, sizeof de->a.last.digest, ha);
    fhex(de->b.last.digest, sizeof de->b.last.digest, hb);
    switch (de->action) {
    case DIFF_COPY:
        info->entries++;
        return list_copy(info, name, de);
    case DIFF_DELETE:
        if (de->side == DIFF_A)
            std::printf("DELETE <%s|%s> FROM A", ha, name->path);
        else
            std::printf("DELETE <%s|%s> FROM B", hb, name->path);
        break;
    case DIFF_CONFLICT:
        std::printf("CONFLICT <%s> BETWEEN <%s> IN A AND <%s> IN B", name->path, ha, hb);
        break;
    case DIFF_MODE:
    case DIFF_MODE_CONFLICT:
        if (list_mode(info, name, de) < 0)
            return -1;
        break;
    default:
        return 0;
    }
    info->entries++;
    end_record();
    return 0;
}

void print_total(char side, off_t sum) {
    char num[100];
    if (sum == 0)
        return;
    std::printf("TOTAL SUM FROM %c: %s", side, snprint_off(num, sizeof num, sum));
    end_record();
}

// The key of NAME in the diff database: its characters without the NUL and the padding, which
// sort exactly as the whole zero-padded records would.
DBT name_key(const kolv_name *name) {
    return table_dbt(name->path, strnlen(name->path, sizeof name->path - 1));
}

// An entry as the database holds it: the action, the side, a byte of flags for each side, then
// for side A and then side B the record number when the name is known there and the last
// digest when there is one. Only what the flags vouch for is stored, so that equal entries are
// equal bytes and the common ones are small.
enum : uint8_t { SIDE_KNOWN = 1, SIDE_HAS_LAST = 2, SIDE_CURRENT = 4 };

struct packed_entry {
    unsigned char bytes[4 + 2 * (sizeof(kolv_nrecno) + sizeof(kolv_md))];
    uint32_t size;
};

uint8_t side_flags(const diff_side *s) {
    return static_cast<uint8_t>((s->known ? SIDE_KNOWN : 0) | (s->has_last ? SIDE_HAS_LAST : 0) |
                                (s->current ? SIDE_CURRENT : 0));
}

void pack_side(const diff_side *s, packed_entry *p) {
    if (s->known) {
        std::memcpy(p->bytes + p->size, &s->nrecno, sizeof s->nrecno);
        p->size += sizeof s->nrecno;
    }
    if (s->has_last) {
        std::memcpy(p->bytes + p->size, &s->last, sizeof s->last);
        p->size += sizeof s->last;
    }
}

void pack(const diff_entry *de, packed_entry *p) {
    p->bytes[0] = de->action;
    p->bytes[1] = de->side;
    p->bytes[2] = side_flags(&de->a);
    p->bytes[3] = side_flags(&de->b);
    p->size = 4;
    pack_side(&de->a, p);
    pack_side(&de->b, p);
}

// Reads side S, stored with FLAGS, from the bytes from *AT to END, advancing *AT. False when
// they run out.
bool unpack_side(uint8_t flags, const unsigned char **at, const unsigned char *end,
                 diff_side *s) {
    std::memset(s, 0, sizeof *s);
    s->known = flags & SIDE_KNOWN ? 1 : 0;
    s->has_last = flags & SIDE_HAS_LAST ? 1 : 0;
    s->current = flags & SIDE_CURRENT ? 1 : 0;
    size_t need = (s->known ? sizeof s->nrecno : 0) + (s->has_last ? sizeof s->last : 0);
    if (static_cast<size_t>(end - *at) < need)
        return false;
    if (s->known) {
        std::memcpy(&s->nrecno, *at, sizeof s->nrecno);
        *at += sizeof s->nrecno;
    }
    if (s->has_last) {
        std::memcpy(&s->last, *at, sizeof s->last);
        *at += sizeof s->last;
    }
    return true;
}

// The entry of the stored value DATA into *DE. False when DATA is no packed entry.
bool unpack(const DBT *data, diff_entry *de) {
    const unsigned char *at = static_cast<const unsigned char *>(data->data);
    const unsigned char *end = at + data->size;
    std::memset(de, 0, sizeof *de);
    if (data->size < 4)
        return false;
    de->action = at[0];
    de->side = at[1];
    uint8_t fa = at[2], fb = at[3];
    at += 4;
    return unpack_side(fa, &at, end, &de->a) && unpack_side(fb, &at, end, &de->b) && at == end;
}

}  // namespace

// The diff database: one entry per name, keyed by name_key, its value a packed_entry.
struct kolv_diff {
    DB *db;
};

kolv_diff *make_diff(kolv_db_context *c1, kolv_db_context *c2) {
    // Both attribute tables are read first (one behind a patch's contents, which this unpacks),
    // so that the passes read no package.
    mode_index modes1, modes2;
    if (load_modes(c1, &modes1) < 0 || load_modes(c2, &modes2) < 0)
        return nullptr;
    kolv_diff *d = static_cast<kolv_diff *>(std::calloc(1, sizeof(kolv_diff)));
    if (!d) {
        std::fprintf(stderr, "ddb::create(): %s\n", std::strerror(errno));
        return nullptr;
    }
    int r = db_create(&d->db, nullptr, 0);
    if (r != 0) {
        std::fprintf(stderr, "ddb::create(): %s\n", db_strerror(r));
        std::free(d);
        return nullptr;
    }
    // Held in memory: with the library's default cache of 256 KiB the decisions of 100,000
    // names would already go to and from a temporary file. The cache takes memory only as the
    // entries fill it; 16 MiB hold about 150,000 entries of the largest kind.
    r = d->db->set_cachesize(d->db, 0, DDB_CACHE_BYTES, 1);
    if (r == 0)
        r = d->db->open(d->db, nullptr, nullptr, nullptr, DB_BTREE, DB_CREATE, 0664);
    if (r != 0) {
        d->db->err(d->db, r, "ddb::open()");
        diff_free(d);
        return nullptr;
    }
    // Each side's recorded rules, and the run's --ignore patterns after them.
    kolv_ignore ignore_a, ignore_b;
    const char *none = "";
    for (auto [ig, c] : {std::pair{&ignore_a, c1}, std::pair{&ignore_b, c2}}) {
        const char *text = c->ignore_rules ? c->ignore_rules : none;
        ignore_add_text(ig, text, std::strlen(text));
        ignore_add_patterns(ig, args.ignore_arg.values, args.ignore_arg.count);
    }
    std::vector<uint64_t> done;
    pass first = {d, c1, c2, &modes1, &modes2, true, &done, true, &ignore_a, &ignore_b};
    pass second = {d, c2, c1, &modes2, &modes1, false, &done, false, &ignore_a, &ignore_b};
    progress_begin("names compared");
    bool compared = enumerate(&first) == 0 && enumerate(&second) == 0;
    progress_end();
    if (!compared) {
        diff_free(d);
        return nullptr;
    }
    return d;
}

void diff_free(kolv_diff *d) {
    if (!d)
        return;
    if (d->db)
        d->db->close(d->db, 0);
    std::free(d);
}

int add_diff_entry(kolv_diff *d, const kolv_name *name, const diff_entry *de) {
    packed_entry v;
    pack(de, &v);
    DBT key = name_key(name), data = table_dbt(v.bytes, v.size), stored = table_dbt(nullptr, 0);
    DB *db = d->db;
    int r = db->put(db, nullptr, &key, &data, DB_NOOVERWRITE);
    if (r == 0)
        return 0;
    if (r != DB_KEYEXIST) {
        db->err(db, r, "ddb::put()");
        return -1;
    }
    r = db->get(db, nullptr, &key, &stored, 0);
    if (r != 0) {
        db->err(db, r, "ddb::get()");
        return -1;
    }
    if (stored.size == data.size && std::memcmp(stored.data, v.bytes, v.size) == 0)
        return 0;
    std::fprintf(stderr, "Snapshot inconsistency %u %u\n", static_cast<unsigned>(data.size),
                 static_cast<unsigned>(stored.size));
    return -1;
}

int diff_foreach(kolv_diff *d, diff_cb cb, void *p) {
    DB *db = d->db;
    DBC *cur = nullptr;
    int result = 0;
    int r = db->cursor(db, nullptr, &cur, 0);
    if (r != 0) {
        db->err(db, r, "ddb::cursor()");
        return -1;
    }
    for (size_t at = 0;; at++) {
        DBT key = table_dbt(nullptr, 0), data = table_dbt(nullptr, 0);
        r = cur->c_get(cur, &key, &data, DB_NEXT);
        if (r == DB_NOTFOUND)
            break;
        if (r != 0) {
            db->err(db, r, "ddb::c_get() failed");
            result = -1;
            break;
        }
        if (canceled()) {
            result = -1;
            break;
        }
        kolv_name name;
        diff_entry de;
        std::memset(&name, 0, sizeof name);
        if (key.size > 0)   // the empty name has an empty key, which may come without data
            std::memcpy(&name, key.data, key.size < sizeof name ? key.size : sizeof name);
        name.path[sizeof name.path - 1] = '\0';
        if (!unpack(&data, &de)) {   // only add_diff_entry writes values
            std::fputs("Database inconsistency\n", stderr);
            result = -1;
            break;
        }
        r = cb(&name, &de, at, p);
        if (r < 0) {
            result = r;
            break;
        }
    }
    cur->c_close(cur);
    return result;
}

int list_diff(kolv_db_context *c1, kolv_db_context *c2, kolv_diff *d, const char *p1,
              const char *p2, size_t *entries) {
    // A repository whose directory cannot be opened just shows no sizes.
    kolv_tree t1, t2;
    bool have1 = p1 && tree_open(&t1, p1) == 0, have2 = p2 && tree_open(&t2, p2) == 0;
    cb_info info = {c1, c2, have1 ? &t1 : nullptr, have2 ? &t2 : nullptr, 0, 0, 0};
    int r = diff_foreach(d, list_cb, &info) < 0 ? -1 : 0;
    if (entries)
        *entries = info.entries;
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
