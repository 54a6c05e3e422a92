// diff.cc — the difference of two snapshots and its listing.
// make_diff() reads each side's tables once in key order into memory (the two sides at once,
// on two threads), joins the two sides' names in name order and stores a decision per name,
// with what each side holds under it, in an in-memory database keyed by the name's
// characters; list_diff() prints that database.
#include "diff.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <db.h>
#include <pthread.h>
#include <string>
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

// ---- Each side read whole ----------------------------------------------------------------

constexpr uint32_t NONE = UINT32_MAX;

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


// What a record's last digest is known by: nrecno_lastmd's entry for it, then id_meta's entry
// for the pair of that digest and the record. A lookup of a malformed entry fails.
enum : uint8_t { HAS_LAST = 1, LAST_MALFORMED = 2, PAIR_FOUND = 4, PAIR_MALFORMED = 8 };

// One side's tables as the decisions read them, each walked once in key order: its names in
// name order, and for every record of the name table its last digest, the versions of that
// digest's pair, and where the walk over id_meta met the record's first current pair.
struct side_tables {
    kolv_db_context *c;
    kolv_name_list names;
    std::vector<kolv_md> last;             // per record: its last digest, with HAS_LAST
    std::vector<kolv_meta> last_meta;      // per record: that pair's versions, with PAIR_FOUND
    std::vector<uint8_t> flags;            // per record: the flags above
    std::vector<uint32_t> first_current;   // per record: place of its first current pair in
                                           // the walk over id_meta, or NONE
    uint32_t malformed_at;                 // place of id_meta's first malformed record, NONE
    kolv_version_times times;
    mode_index modes;                      // the permission bits by record number, if recorded
    std::string *held = nullptr;           // while read on a thread of its own: its messages,
                                           // to be shown once the other side is read
    uint64_t uncounted = 0;                // current pairs met meanwhile, for the progress line
};

// Reads S's last digests from nrecno_lastmd. 0 or -1.
int read_last_mds(side_tables *s) {
    size_t n = name_list_size(&s->names);
    s->last.assign(n, kolv_md{});
    s->flags.assign(n, 0);
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, s->c->db_nrecno_lastmd, 0, "nrecno_lastmd::cursor()") < 0)
        return -1;
    DBT k{}, d{};
    int r;
    while ((r = bulk_walk_next(&w, "nrecno_lastmd::get()", &k, &d)) == 1) {
        if (k.size != sizeof(kolv_nrecno))   // never found by a lookup
            continue;
        kolv_nrecno recno;
        std::memcpy(&recno, k.data, sizeof recno);
        size_t i = name_list_index(&s->names, recno.recno);
        if (i == SIZE_MAX)   // no name is looked up through it
            continue;
        if (d.size != sizeof(kolv_md)) {
            s->flags[i] |= LAST_MALFORMED;
            continue;
        }
        std::memcpy(&s->last[i], d.data, sizeof(kolv_md));
        s->flags[i] |= HAS_LAST;
    }
    bulk_walk_close(&w);
    return r < 0 ? -1 : 0;
}

bool same_md(const kolv_md *a, const kolv_md *b) {
    return std::memcmp(a->digest, b->digest, sizeof a->digest) == 0;
}

// Takes one record of id_meta, the PLACE-th of the walk, into S.
void take_pair(side_tables *s, uint32_t place, const DBT *key, const DBT *data) {
    if (key->size != sizeof(kolv_id) || data->size != sizeof(kolv_meta)) {
        if (s->malformed_at == NONE)
            s->malformed_at = place;
        if (key->size != sizeof(kolv_id))   // never found by a lookup
            return;
    }
    kolv_id id;
    std::memcpy(&id, key->data, sizeof id);
    size_t i = name_list_index(&s->names, id.nrecno.recno);
    if (i == SIZE_MAX)   // a pair of a number without name makes no entry
        return;
    bool last = (s->flags[i] & HAS_LAST) && same_md(&id.md, &s->last[i]);
    if (data->size != sizeof(kolv_meta)) {
        if (last)
            s->flags[i] |= PAIR_MALFORMED;
        return;
    }
    kolv_meta meta;
    std::memcpy(&meta, data->data, sizeof meta);
    if (last) {
        s->last_meta[i] = meta;
        s->flags[i] |= PAIR_FOUND;
    }
    if (meta.last_seen == s->c->version) {
        if (s->first_current[i] == NONE)
            s->first_current[i] = place;
        if (s->held)
            s->uncounted++;
        else
            progress_count();
    }
}

// Whether an interrupt stops the reading of S, which then says "Canceled." (into its held
// messages while it has them).
bool stop_reading(side_tables *s) {
    if (!s->held)
        return canceled();
    if (!interrupted)
        return false;
    *s->held += "Canceled.\n";
    return true;
}

// Reads S's pairs from id_meta. 0, or -1 (reported; an interrupt is "Canceled.").
int read_pairs(side_tables *s) {
    size_t n = name_list_size(&s->names);
    s->last_meta.assign(n, kolv_meta{0, 0});
    s->first_current.assign(n, NONE);
    s->malformed_at = NONE;
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, s->c->db_id_meta, 0, "id_meta::cursor()") < 0)
        return -1;
    DBT k{}, d{};
    int r;
    uint32_t place = 0;
    while ((r = bulk_walk_next(&w, "id_meta::c_get()", &k, &d)) == 1) {
        if (stop_reading(s)) {
            r = -1;
            break;
        }
        take_pair(s, place, &k, &d);
        if (place < NONE - 1)
            place++;
    }
    bulk_walk_close(&w);
    return r < 0 ? -1 : 0;
}

// Reads side S of C. 0 or -1 (reported).
int read_side(kolv_db_context *c, side_tables *s) {
    s->c = c;
    if (read_name_list(c, &s->names) < 0 || read_last_mds(s) < 0 || read_pairs(s) < 0 ||
        read_version_times(c, &s->times) < 0)
        return -1;
    return 0;
}

// A side read on a thread of its own, its messages held back in MESSAGES.
struct held_read {
    kolv_db_context *c;
    side_tables *s;
    std::string messages;
    int r;
};

void *read_side_held(void *arg) {
    auto *h = static_cast<held_read *>(arg);
    h->s->held = &h->messages;
    table_capture_messages(&h->messages);
    h->r = read_side(h->c, h->s);
    table_capture_messages(nullptr);
    h->s->held = nullptr;
    return nullptr;
}

// Reads side A of C1 and side B of C2, B on a second thread while A is read here (when the
// sides are two snapshots, each with table handles of its own). What B's reading says is shown
// after A's went through, and not at all when A's failed, as reading A, then B, on one thread
// would show it. 0 or -1 (reported).
int read_sides(kolv_db_context *c1, side_tables *a, kolv_db_context *c2, side_tables *b) {
    held_read hb{c2, b, {}, -1};
    pthread_t thread;
    if (c1 == c2 || pthread_create(&thread, nullptr, read_side_held, &hb) != 0)
        return read_side(c1, a) == 0 && read_side(c2, b) == 0 ? 0 : -1;
    int ra = read_side(c1, a);
    pthread_join(thread, nullptr);
    if (ra < 0)
        return -1;
    std::fputs(hb.messages.c_str(), stderr);
    progress_count(b->uncounted);
    return hb.r;
}

// ---- Deciding one name ---------------------------------------------------------------------

// What one side knows about a name: its record number, its current digest, and its last
// digest when that is not current but was read to decide.
struct side_view {
    const side_tables *s;
    size_t at;   // the record's place in S's tables, when HAS_NRECNO
    int has_nrecno;
    kolv_nrecno nrecno;
    int has_current;
    kolv_md current;
    int has_last;
    kolv_md last;
};

// Which side of a pass a decision refers to.
enum decided_side { ON_NEITHER, ON_X, ON_Y };

// What stops the diff, found while deciding. Nothing is printed then: the fault reported is
// the one that deciding name after name in the order of the sides' pairs meets first.
// A malformed record of id_meta stops the walk over it without a word about the pass.
enum fault_kind { NO_FAULT, INCONSISTENT, IMPOSSIBLE, MALFORMED_PAIR };

// The outcome of deciding one name: STORE set means ACTION on ON goes into the database.
struct decision {
    int store;
    int action;
    decided_side on;
    fault_kind fault;
};

void set_decision(decision *d, int action, decided_side on) {
    d->store = 1;
    d->action = action;
    d->on = on;
}

int fail(decision *d, fault_kind f) {
    d->fault = f;
    return -1;
}

// Whether each side held the other's current content under the name at any version: 1, 0,
// or -1 for an entry of the wrong size.
struct seen_answers {
    int8_t x_held_y, y_held_x;
};

// The records of one name on one side, as the join met them in name order: the first, which a
// lookup by the name gives if any does.
struct name_run {
    bool present;     // the side has a record of the name
    uint32_t first;   // the first record's index
    bool found;       // a lookup by the name gives it
};

// S's view of the name NAME (LEN characters), whose records on S are RUN: the record a lookup
// by name gives and that record's current digest. 0, or -1 when a lookup would fail.
int look_up_side(const side_tables *s, const name_run &run, const char *name, size_t len,
                 side_view *v) {
    std::memset(v, 0, sizeof *v);
    v->s = s;
    if (!run.present || !run.found)
        return name_list_lookup_fails(&s->names, name, len) ? -1 : 0;
    uint32_t i = run.first;
    v->has_nrecno = 1;
    v->at = i;
    v->nrecno.recno = name_list_recno(&s->names, i);
    uint8_t f = s->flags[i];
    if (f & LAST_MALFORMED)
        return -1;
    if (!(f & HAS_LAST))
        return 0;
    if ((f & PAIR_MALFORMED) || !(f & PAIR_FOUND))
        return -1;
    if (s->last_meta[i].last_seen == s->c->version) {
        v->has_current = 1;
        v->current = s->last[i];
    }
    return 0;
}

// Time of version V of side S into *T; -1 when the lookup fails.
int version_time(const side_tables *s, uint32_t v, uint32_t *t) {
    return version_time_in(&s->times, v, t);
}

// Both sides hold the name with different current contents: whichever side once held the
// other's content has moved on since and wins; when both or neither did, they conflict.
int decide_both_current(const seen_answers *seen, decision *d) {
    if (seen->x_held_y < 0 || seen->y_held_x < 0)
        return fail(d, INCONSISTENT);
    int seen_x = seen->x_held_y, seen_y = seen->y_held_x;
    if (seen_x && !seen_y)
        set_decision(d, DIFF_COPY, ON_X);
    else if (!seen_x && seen_y)
        set_decision(d, DIFF_COPY, ON_Y);
    else
        set_decision(d, DIFF_CONFLICT, ON_NEITHER);
    return 0;
}

// Both sides hold the same content under the name, with permission bits that differ. As for
// contents, the side whose bits changed later wins: X's were first recorded in X's version f,
// so they changed between T_X(f-1) and T_X(f); X is newer when that began no earlier than Y's
// change ended, and the mirror; changes that overlap conflict. Sides without recorded bits
// decide nothing.
int decide_mode(const side_view *x, const side_view *y, decision *d) {
    uint32_t mx = 0, my = 0, fx = 0, fy = 0;
    if (!mode_of(&x->s->modes, &x->nrecno, &mx, &fx) ||
        !mode_of(&y->s->modes, &y->nrecno, &my, &fy) || mx == my)
        return 0;
    uint32_t x_before, x_at, y_before, y_at;
    if (version_time(x->s, fx - 1, &x_before) < 0 || version_time(x->s, fx, &x_at) < 0 ||
        version_time(y->s, fy - 1, &y_before) < 0 || version_time(y->s, fy, &y_at) < 0)
        return fail(d, INCONSISTENT);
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
// X's current pair and Y's last one are that pair on each side.
int decide_by_times(const side_view *x, const side_view *y, decision *d) {
    if (!(x->s->flags[x->at] & PAIR_FOUND) || !(y->s->flags[y->at] & PAIR_FOUND))
        return fail(d, INCONSISTENT);
    const kolv_meta &mx = x->s->last_meta[x->at], &my = y->s->last_meta[y->at];
    uint32_t x_before, y_after, x_at, y_at;
    if (version_time(x->s, mx.first_seen - 1, &x_before) < 0 ||
        version_time(y->s, my.last_seen + 1, &y_after) < 0)
        return fail(d, INCONSISTENT);
    if (x_before >= y_after) {
        set_decision(d, DIFF_COPY, ON_X);
        return 0;
    }
    if (version_time(x->s, mx.first_seen, &x_at) < 0 ||
        version_time(y->s, my.last_seen, &y_at) < 0)
        return fail(d, INCONSISTENT);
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
    y->has_last = (y->s->flags[y->at] & HAS_LAST) ? 1 : 0;
    if (y->has_last)
        y->last = y->s->last[y->at];
    if (!y->has_last || !same_md(&y->last, &x->current)) {
        set_decision(d, DIFF_COPY, ON_X);
        return 0;
    }
    return decide_by_times(x, y, d);
}

// Whether deciding a name of the views X and Y asks what each side once held.
bool needs_seen(const side_view *x, const side_view *y) {
    return x->has_current && y->has_current && !same_md(&x->current, &y->current);
}

// Decides the name of the views X (the side whose pass decides it) and Y into *D; SEEN
// answers what needs_seen asks. 0, or -1 with D's fault set.
int decide(const side_view *x, side_view *y, const seen_answers *seen, decision *d) {
    if (!x->has_current) {
        if (!y->has_current)
            return 0;
        // A current pair whose name has no current digest by X's "last" tables.
        return fail(d, IMPOSSIBLE);
    }
    if (!y->has_current)
        return decide_only_x(x, y, d);
    if (same_md(&x->current, &y->current))
        return decide_mode(x, y, d);
    return decide_both_current(seen, d);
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

// ---- The join of the two sides -------------------------------------------------------------

// A name of either side, with its records on both: what the join hands on.
struct joined_name {
    char chars[KOLV_NAME_MAX];   // LEN characters and a NUL
    size_t len;
    name_run a, b;
    uint32_t a_at, b_at;   // where the walks over id_meta met its first current pair, or NONE
};

int compare_chars(const char *a, size_t al, const char *b, size_t bl) {
    int d = std::memcmp(a, b, al < bl ? al : bl);
    return d != 0 ? d : al < bl ? -1 : al > bl ? 1 : 0;
}

// One side's names as the join reads them.
struct side_names {
    const side_tables *s;
    kolv_name_cursor cur;
    bool more;   // CUR holds a record not yet taken
};

// Takes the records of W that hold J's name into *R, with the first current pair among them
// into *FIRST_CURRENT, and moves W past them.
void take_run(side_names *w, const joined_name &j, name_run *r, uint32_t *first_current) {
    *r = name_run{true, w->cur.record, w->cur.found};
    *first_current = NONE;
    do {
        uint32_t f = w->s->first_current[w->cur.record];
        *first_current = f < *first_current ? f : *first_current;
        w->more = name_cursor_next(&w->cur);
    } while (w->more && w->cur.len == j.len && std::memcmp(w->cur.name, j.chars, j.len) == 0);
}

// Calls ON(NAME) for every name in ascending byte order that is the name of a current pair
// on either side. A negative result of ON stops the join and is returned; 0 at the end.
template <class On>
int join_sides(const side_tables *a, const side_tables *b, On on) {
    side_names wa{a, {}, false}, wb{b, {}, false};
    for (side_names *w : {&wa, &wb}) {
        name_cursor_open(&w->cur, &w->s->names);
        w->more = name_cursor_next(&w->cur);
    }
    joined_name j;
    while (wa.more || wb.more) {
        int d = !wa.more ? 1
                : !wb.more ? -1
                           : compare_chars(wa.cur.name, wa.cur.len, wb.cur.name, wb.cur.len);
        const kolv_name_cursor &from = d <= 0 ? wa.cur : wb.cur;
        j.len = from.len;
        std::memcpy(j.chars, from.name, from.len + 1);
        j.a = j.b = name_run{false, 0, false};
        j.a_at = j.b_at = NONE;
        if (d <= 0)
            take_run(&wa, j, &j.a, &j.a_at);
        if (d >= 0)
            take_run(&wb, j, &j.b, &j.b_at);
        if (j.a_at == NONE && j.b_at == NONE)
            continue;
        int r = on(j);
        if (r < 0)
            return r;
    }
    return 0;
}

// ---- What each side once held --------------------------------------------------------------

// A name current on both sides with different contents: its records on A and on B, and what
// each side held of the other's content under it.
struct seen_query {
    uint32_t a_at, b_at;
    seen_answers held;   // x is A, y is B
};

// The key in ON's id_meta of the pair of OTHER's current content (that of its record OTHER_AT)
// and ON's record ON_AT.
kolv_id held_key(const side_tables *on, uint32_t on_at, const side_tables *other,
                 uint32_t other_at) {
    kolv_id id;
    id.md = other->last[other_at];
    id.nrecno.recno = name_list_recno(&on->names, on_at);
    return id;
}

// Answers for every query of Q whether side A (ON_A) or B held the other side's content, looked
// up in the key order of that side's id_meta. 0, or -1 (reported).
int answer_held(const side_tables *a, const side_tables *b, bool on_a,
                std::vector<seen_query> *q) {
    const side_tables *on = on_a ? a : b, *other = on_a ? b : a;
    auto key_of = [&](const seen_query &s) {
        return on_a ? held_key(on, s.a_at, other, s.b_at) : held_key(on, s.b_at, other, s.a_at);
    };
    std::vector<uint32_t> order(q->size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        kolv_id kx = key_of((*q)[x]), ky = key_of((*q)[y]);
        return std::memcmp(&kx, &ky, sizeof kx) < 0;
    });
    kolv_table_reader r;
    if (table_reader_open(&r, on->c->db_id_meta, 0) < 0) {
        table_reader_close(&r);
        return -1;
    }
    int result = 0;
    for (uint32_t i : order) {
        kolv_id key = key_of((*q)[i]);
        int f = table_reader_find(&r, &key, sizeof key, nullptr, 0, "id_meta::get");
        if (f < 0) {
            result = -1;
            break;
        }
        int8_t held = f == 0 ? 0 : r.vlen == sizeof(kolv_meta) ? 1 : -1;
        (on_a ? (*q)[i].held.x_held_y : (*q)[i].held.y_held_x) = held;
    }
    table_reader_close(&r);
    return result;
}

// ---- Making the diff -----------------------------------------------------------------------

// The state of the join that decides every name.
struct deciding {
    kolv_diff *diff;
    const side_tables *a, *b;
    const kolv_ignore *ignore_a, *ignore_b;   // the rules of side A and of side B
    const std::vector<seen_query> *seen;
    size_t next_seen;        // the query of the next name that needs one
    uint64_t fault_at;       // pass (1 or 2) in the high half, place in the low; or all ones
    fault_kind fault;
};

// When deciding the passes' way meets a fault: the pass over A at A's place of the name's
// first current pair (1), else the pass over B at B's (2).
uint64_t pass_place(int pass, uint32_t place) {
    return static_cast<uint64_t>(pass) << 32 | place;
}

void note_fault(deciding *st, uint64_t at, fault_kind f) {
    if (at < st->fault_at) {
        st->fault_at = at;
        st->fault = f;
    }
}

// Stores the decision D on NAME, made with the views X and Y (X of side A when X_IS_A); a
// decision to store nothing is nothing to do. 0, or -1 after a report.
int store(const deciding *st, const joined_name &j, bool x_is_a, const decision *d,
          const side_view *x, const side_view *y) {
    if (!d->store)
        return 0;
    kolv_name name;
    std::memset(&name, 0, sizeof name);
    std::memcpy(name.path, j.chars, j.len);
    // A name that either side leaves out is neither copied nor deleted, nor asked about.
    if (ignore_name(st->ignore_a, name.path) || ignore_name(st->ignore_b, name.path))
        return 0;
    diff_entry de;
    std::memset(&de, 0, sizeof de);
    de.action = static_cast<uint8_t>(d->action);
    if (d->on != ON_NEITHER)
        de.side = (d->on == ON_X) == x_is_a ? DIFF_A : DIFF_B;
    de.a = side_of(x_is_a ? x : y);
    de.b = side_of(x_is_a ? y : x);
    if (add_diff_entry(st->diff, &name, &de) < 0) {
        std::fputs("foreach() failed\n", stderr);
        return -1;
    }
    return 0;
}

// Decides the name J as the pass over each side would: the pass over A when A has a current
// pair under it, else the one over B. A name current on A alone that B also has a current pair
// under, by a record its name does not lead to, is the impossible case of B's pass. 0, or -1
// after a report (a fault is only noted).
int decide_joined(deciding *st, const joined_name &j) {
    side_view va, vb;
    bool by_a = j.a_at != NONE;
    uint64_t at = by_a ? pass_place(1, j.a_at) : pass_place(2, j.b_at);
    if (look_up_side(st->a, j.a, j.chars, j.len, &va) < 0 ||
        look_up_side(st->b, j.b, j.chars, j.len, &vb) < 0) {
        note_fault(st, at, INCONSISTENT);
        return 0;
    }
    seen_answers seen{0, 0};
    if (needs_seen(&va, &vb)) {
        seen = (*st->seen)[st->next_seen++].held;
        if (!by_a)
            std::swap(seen.x_held_y, seen.y_held_x);
    }
    side_view *x = by_a ? &va : &vb, *y = by_a ? &vb : &va;
    decision d;
    std::memset(&d, 0, sizeof d);
    if (decide(x, y, &seen, &d) < 0) {
        note_fault(st, at, d.fault);
        return 0;
    }
    if (by_a && j.b_at != NONE && va.has_current && !vb.has_current) {
        note_fault(st, pass_place(2, j.b_at), IMPOSSIBLE);
        return 0;
    }
    if (st->fault != NO_FAULT)   // the diff fails: nothing more need be stored
        return 0;
    return store(st, j, by_a, &d, x, y);
}

// Collects the names that need seen_answers, in name order, and answers them. 0 or -1.
int find_seen(const side_tables *a, const side_tables *b, std::vector<seen_query> *q) {
    int r = join_sides(a, b, [&](const joined_name &j) {
        side_view va, vb;
        if (look_up_side(a, j.a, j.chars, j.len, &va) == 0 &&
            look_up_side(b, j.b, j.chars, j.len, &vb) == 0 && needs_seen(&va, &vb))
            q->push_back(seen_query{static_cast<uint32_t>(va.at), static_cast<uint32_t>(vb.at),
                                    seen_answers{0, 0}});
        return 0;
    });
    if (r < 0 || q->empty())
        return r;
    return answer_held(a, b, true, q) < 0 || answer_held(a, b, false, q) < 0 ? -1 : 0;
}

// Decides every name of A and B into D. 0, or -1 (reported).
int decide_all(kolv_diff *d, const side_tables *a, const side_tables *b,
               const kolv_ignore *ignore_a, const kolv_ignore *ignore_b) {
    std::vector<seen_query> seen;
    if (find_seen(a, b, &seen) < 0)
        return -1;
    deciding st{d, a, b, ignore_a, ignore_b, &seen, 0, UINT64_MAX, NO_FAULT};
    // A malformed pair record stops the pass that walks over it, where it lies.
    if (a->malformed_at != NONE)
        note_fault(&st, pass_place(1, a->malformed_at), MALFORMED_PAIR);
    if (b->malformed_at != NONE)
        note_fault(&st, pass_place(2, b->malformed_at), MALFORMED_PAIR);
    size_t joined = 0;
    int r = join_sides(a, b, [&](const joined_name &j) {
        if ((++joined & 0xffff) == 0 && canceled())
            return -1;
        return decide_joined(&st, j);
    });
    if (r < 0)
        return -1;
    if (st.fault == NO_FAULT)
        return 0;
    std::fputs(st.fault == IMPOSSIBLE ? "This should be impossible!\n"
                                      : "Database inconsistency\n", stderr);
    if (st.fault != MALFORMED_PAIR)
        std::fputs("foreach() failed\n", stderr);
    return -1;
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
    // so that reading the sides reads no package.
    side_tables a, b;
    if (load_modes(c1, &a.modes) < 0 || load_modes(c2, &b.modes) < 0)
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
    progress_begin("names compared");
    bool compared = read_sides(c1, &a, c2, &b) == 0 &&
                    decide_all(d, &a, &b, &ignore_a, &ignore_b) == 0;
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
