// forget.cc — thins a snapshot: copies into a fresh context every pair and history entry whose
// time lies within the remembrance time. Each name and each digest kept names the same pair as
// "last" as it did before, so the current pairs stay the ones the lookups find. The old tables
// are read front to back (what is keyed by name number into memory), and each new table is
// written in its key order.
#include "forget.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>
#include <vector>

#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "progress.h"
#include "signals.h"
#include "table.h"
#include "update.h"
#include "util.h"

namespace {

// What the walk of id_meta looks up by name number, read from the old snapshot beforehand: each
// table's value for record I of the name table, as a keyed get would answer.
enum : uint8_t { VALUE_ABSENT = 0, VALUE_FOUND = 1, VALUE_MALFORMED = 2 };

template <class Value>
struct by_record {
    std::vector<Value> values;
    std::vector<uint8_t> state;   // VALUE_*
};

struct old_snapshot {
    kolv_db_context *c;
    kolv_record_names names;
    kolv_version_times times;
    by_record<kolv_md> last_md;   // nrecno_lastmd
    by_record<kolv_attr> attrs;   // nrecno_attr, when it describes the latest version
    kolv_table_reader last_nrecno;   // md_lastnrecno, looked up in digest order
};

// What a kept pair was in the old snapshot: the latest of its name, of its digest.
enum : uint8_t { NAME_LAST = 1, MD_LAST = 2 };

// The attributes of a kept current name: its place among the new names, the old record.
struct kept_attr {
    uint32_t name;
    uint32_t record;
};

// The pairs kept, in id_meta order, and the new names they use: the N-th new name (counted
// from 0) is entered as the N-th record of the target.
struct kept_pairs {
    std::vector<kolv_id> ids;    // nrecno: the place of the name among the new names
    std::vector<kolv_meta> metas;
    std::vector<uint8_t> last;   // per pair: NAME_LAST, MD_LAST
    std::vector<kept_attr> attrs;
    std::vector<uint32_t> new_names;   // the old record each new name is read from
    std::vector<uint32_t> place;       // per old record: its name's place plus one, 0 unseen
    std::vector<uint32_t> slots;       // new names by their characters: place plus one
    unsigned visited = 0;
    unsigned dropped = 0;
};

int inconsistent() {
    fputs("Database inconsistency\n", stderr);
    return -1;
}

// Reads the table DB of C, keyed by name number, into V for the records of NAMES. Keys of
// another size are never looked up. 0 or -1.
template <class Value>
int read_by_record(DB *db, const char *tag, const kolv_record_names *names, by_record<Value> *v) {
    size_t n = record_names_count(names);
    v->values.assign(n, Value{});
    v->state.assign(n, VALUE_ABSENT);
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, db, 0, tag) < 0)
        return -1;
    DBT k{}, d{};
    int r;
    while ((r = bulk_walk_next(&w, tag, &k, &d)) == 1) {
        kolv_nrecno nrecno;
        if (k.size != sizeof nrecno)
            continue;
        memcpy(&nrecno, k.data, sizeof nrecno);
        size_t i = record_names_index(names, nrecno.recno);
        if (i == SIZE_MAX)
            continue;
        if (d.size != sizeof(Value)) {
            v->state[i] = VALUE_MALFORMED;
            continue;
        }
        memcpy(&v->values[i], d.data, sizeof(Value));
        v->state[i] = VALUE_FOUND;
    }
    bulk_walk_close(&w);
    return r < 0 ? -1 : 0;
}

int read_old(kolv_db_context *c, old_snapshot *o) {
    o->c = c;
    if (read_record_names(c, &o->names, nullptr) < 0 || read_version_times(c, &o->times) < 0 ||
        read_by_record(c->db_nrecno_lastmd, "nrecno_lastmd::get()", &o->names, &o->last_md) < 0)
        return -1;
    DB *attrs = nullptr;
    int a = db_context_attrs(c, 0, &attrs);
    if (a < 0)
        return -1;
    if (a == KOLV_ATTRS_VALID &&
        read_by_record(attrs, "nrecno_attr::get", &o->names, &o->attrs) < 0)
        return -1;
    return table_reader_open(&o->last_nrecno, c->db_md_lastnrecno, 0);
}

// The place among the new names of old record I's name, entered when it is new.
uint32_t place_of(const old_snapshot *o, kept_pairs *k, uint32_t i) {
    if (k->place[i])
        return k->place[i] - 1;
    size_t len;
    const char *chars = record_name(&o->names, i, &len);
    size_t mask = k->slots.size() - 1;
    size_t s = std::hash<std::string_view>{}(std::string_view(chars, len)) & mask;
    for (; k->slots[s]; s = (s + 1) & mask) {
        size_t olen;
        uint32_t other = k->new_names[k->slots[s] - 1];
        const char *ochars = record_name(&o->names, other, &olen);
        if (olen == len && (len == 0 || memcmp(ochars, chars, len) == 0))
            break;
    }
    if (!k->slots[s]) {
        k->new_names.push_back(i);
        k->slots[s] = static_cast<uint32_t>(k->new_names.size());
    }
    k->place[i] = k->slots[s];
    return k->place[i] - 1;
}

// Whether the pair (MD, old name NRECNO, record I) is what the old snapshot names as the latest
// of its name (*NAME_LAST) and of its digest (*MD_LAST). 0, or -1 on a database error.
int old_last(old_snapshot *o, const kolv_md *md, const kolv_nrecno *nrecno, size_t i,
             bool *name_last, bool *md_last) {
    if (o->last_md.state[i] == VALUE_MALFORMED)
        return inconsistent();
    *name_last = o->last_md.state[i] == VALUE_FOUND &&
                 memcmp(&o->last_md.values[i], md, sizeof *md) == 0;
    kolv_table_reader *r = &o->last_nrecno;
    int f = table_reader_find(r, md, sizeof *md, nullptr, 0, "md_lastnrecno::get()");
    if (f < 0)
        return -1;
    *md_last = f == 1 && r->vlen == sizeof(kolv_nrecno) &&
               memcmp(r->value, nrecno, sizeof(kolv_nrecno)) == 0;
    return 0;
}

// Keeps one pair whose time is recent enough: with its name's attributes when it is current,
// and remembered when it was a latest pair. 0 or -1.
int keep_pair(old_snapshot *o, kept_pairs *k, const kolv_id *id, const kolv_meta *meta) {
    size_t i = record_names_index(&o->names, id->nrecno.recno);
    if (i == SIZE_MAX)
        return inconsistent();
    uint32_t place = place_of(o, k, static_cast<uint32_t>(i));
    kolv_id kept;
    kept.md = id->md;
    kept.nrecno.recno = place;
    k->ids.push_back(kept);
    k->metas.push_back(*meta);
    if (meta->last_seen == o->c->version && !o->attrs.state.empty()) {
        if (o->attrs.state[i] == VALUE_MALFORMED)
            return inconsistent();
        if (o->attrs.state[i] == VALUE_FOUND)
            k->attrs.push_back({place, static_cast<uint32_t>(i)});
    }
    bool name_last, md_last;
    if (old_last(o, &id->md, &id->nrecno, i, &name_last, &md_last) < 0)
        return -1;
    k->last.push_back(static_cast<uint8_t>((name_last ? NAME_LAST : 0) | (md_last ? MD_LAST : 0)));
    return 0;
}

// One record of id_meta: 1 kept, 0 dropped, -1 failed (reported).
int keep_file(old_snapshot *o, kept_pairs *k, uint32_t cutoff, const DBT *key, const DBT *d) {
    kolv_id id;
    kolv_meta meta;
    if (key->size != sizeof id || d->size != sizeof meta)
        return inconsistent();
    memcpy(&id, key->data, sizeof id);
    memcpy(&meta, d->data, sizeof meta);
    uint32_t t;
    if (version_time_in(&o->times, meta.last_seen, &t) < 0)
        return inconsistent();
    if (t < cutoff)
        return 0;
    return keep_pair(o, k, &id, &meta) < 0 ? -1 : 1;
}

// Walks id_meta, testing the interrupt flag first at every record, into K. 0 at the end of
// the table, -1 (reported) otherwise.
int walk_pairs(old_snapshot *o, kept_pairs *k, uint32_t cutoff) {
    size_t n = record_names_count(&o->names), room = 1;
    while (room < 2 * n + 2)
        room <<= 1;
    k->slots.assign(room, 0);
    k->place.assign(n, 0);
    k->ids.reserve(n);   // about one pair a name
    k->metas.reserve(n);
    k->last.reserve(n);
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, o->c->db_id_meta, 0, "id_meta") < 0)
        return -1;
    DBT key{}, d{};
    int r;
    while ((r = bulk_walk_next(&w, "id_meta::c_get", &key, &d)) == 1) {
        if (canceled())
            break;
        progress_count();
        ++k->visited;
        int kept = keep_file(o, k, cutoff, &key, &d);
        if (kept < 0)
            break;
        k->dropped += kept == 0;
    }
    bulk_walk_close(&w);
    return r == 0 ? 0 : -1;
}

// The bytes of a name number as stored, as a number that orders as they do.
uint32_t stored_order(uint32_t recno) {
    unsigned char b[4];
    memcpy(b, &recno, sizeof b);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// Writes the attributes K keeps into TARGET, whose new names are numbered from FIRST, in
// the table's key order; of several for one name, the last in id_meta order stays. 0 or -1.
int write_attrs(const old_snapshot *o, kolv_db_context *target, kept_pairs *k, uint32_t first) {
    if (k->attrs.empty())
        return 0;
    DB *db = nullptr;
    if (db_context_attrs(target, 1, &db) < 0)
        return -1;
    std::stable_sort(k->attrs.begin(), k->attrs.end(), [&](const kept_attr &a, const kept_attr &b) {
        return stored_order(a.name + first) < stored_order(b.name + first);
    });
    for (const kept_attr &a : k->attrs) {
        kolv_nrecno n{a.name + first};
        const kolv_attr *attr = &o->attrs.values[a.record];
        if (dbput(db, &n, sizeof n, attr, sizeof *attr, 0) < 0)
            return -1;
    }
    return 0;
}

// Makes TARGET's latest-pair tables name the pairs the old snapshot named, over what recording
// the kept pairs left there: each table in its key order; the last in id_meta order stays.
int restore_lasts(kolv_db_context *target, const kept_pairs *k) {
    std::vector<uint32_t> by_name;
    for (uint32_t i = 0; i < k->ids.size(); i++) {
        const kolv_id &id = k->ids[i];
        if (k->last[i] & NAME_LAST)
            by_name.push_back(i);
        if ((k->last[i] & MD_LAST) && dbput(target->db_md_lastnrecno, &id.md, sizeof id.md,
                                            &id.nrecno, sizeof id.nrecno, 0) < 0)
            return -1;
    }
    std::stable_sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
        return stored_order(k->ids[a].nrecno.recno) < stored_order(k->ids[b].nrecno.recno);
    });
    for (uint32_t i : by_name) {
        const kolv_id &id = k->ids[i];
        if (dbput(target->db_nrecno_lastmd, &id.nrecno, sizeof id.nrecno, &id.md, sizeof id.md,
                  0) < 0)
            return -1;
    }
    return 0;
}

// Frees the memory of V.
template <class T>
void release(std::vector<T> *v) {
    std::vector<T>().swap(*v);
}

int forget_files(kolv_db_context *c, kolv_db_context *target, uint32_t cutoff) {
    old_snapshot o{};
    kept_pairs k;
    int r = -1;
    uint32_t first = 0;
    if (read_old(c, &o) < 0 || walk_pairs(&o, &k, cutoff) < 0)
        goto finish;
    table_reader_close(&o.last_nrecno);
    if (new_names(target, &o.names, k.new_names.data(), k.new_names.size(), &first) < 0 ||
        write_attrs(&o, target, &k, first) < 0)
        goto finish;
    // What is done with goes before the pairs are recorded.
    o.names = kolv_record_names{};
    o.last_md = by_record<kolv_md>{};
    o.attrs = by_record<kolv_attr>{};
    release(&k.attrs);
    release(&k.new_names);
    release(&k.place);
    release(&k.slots);
    for (kolv_id &id : k.ids)
        id.nrecno.recno += first;
    if (write_entries(target, k.ids.data(), k.metas.data(),
                      static_cast<uint32_t>(k.ids.size())) < 0 ||
        restore_lasts(target, &k) < 0)
        goto finish;
    if (args.verbose_flag)
        fprintf(stderr, "Removed %u of %u file entries.\n", k.dropped, k.visited);
    r = 0;
finish:
    table_reader_close(&o.last_nrecno);
    return r;
}

// Copies the history entries whose time is recent enough into TARGET. 0 or -1 (reported).
int forget_history(kolv_db_context *c, kolv_db_context *target, uint32_t cutoff) {
    unsigned visited = 0, dropped = 0;
    kolv_bulk_walk w{};
    DB *to = target->db_version_timestamp;
    if (bulk_walk_open(&w, c->db_version_timestamp, 0, "version_timestamp") < 0)
        return -1;
    DBT k{}, d{};
    int r;
    while ((r = bulk_walk_next(&w, "version_timestamp::c_get", &k, &d)) == 1) {
        if (canceled())
            break;
        progress_count();
        ++visited;
        kolv_timestamp t;
        if (k.size != sizeof(kolv_version) || d.size != sizeof t) {
            r = inconsistent();
            break;
        }
        memcpy(&t, d.data, sizeof t);
        if (t.t < cutoff) {
            ++dropped;
            continue;
        }
        if (dbput(to, k.data, k.size, d.data, d.size, 0) < 0) {
            r = -1;
            break;
        }
    }
    bulk_walk_close(&w);
    if (r != 0)
        return -1;
    if (args.verbose_flag)
        fprintf(stderr, "Removed %u of %u history entries.\n", dropped, visited);
    return 0;
}

uint32_t cutoff_time(time_t now) {
    int64_t cut = static_cast<int64_t>(now) - static_cast<int64_t>(args.remember_arg) * 86400;
    return cut < 0 ? 0 : static_cast<uint32_t>(cut);
}

}   // namespace

int forget(kolv_db_context *c, kolv_db_context *target) {
    if (args.remember_arg < 0) {
        fputs("ERROR: The remembrance time has to be greater or equal to 0\n", stderr);
        return -1;
    }
    time_t now = time(nullptr);
    uint32_t cutoff = cutoff_time(now);
    if (args.verbose_flag) {
        time_t cut = cutoff;
        fprintf(stderr, "Current time is %s", ctime(&now));
        fprintf(stderr, "Forgetting all entries prior to %s", ctime(&cut));
    }
    progress_begin("records examined");
    int r = forget_files(c, target, cutoff);
    if (r == 0)
        r = forget_history(c, target, cutoff);
    progress_end();
    if (r < 0)
        return -1;

    char *origin = strdup(c->origin);
    if (!origin) {
        fprintf(stderr, "strdup() failed: %s\n", strerror(errno));
        return -1;
    }
    free(target->origin);
    target->origin = origin;
    const char *rules = c->ignore_rules ? c->ignore_rules : "";
    if (db_context_set_ignore_rules(target, rules, strlen(rules)) < 0)
        return -1;
    target->timestamp = c->timestamp;
    target->version = c->version;
    target->modified = 1;
    // The attributes copied describe the version kept.
    kolv_nrecno valid_key = {KOLV_ATTR_VALID_RECNO};
    kolv_version valid = {c->version};
    if (target->db_nrecno_attr) {
        if (dbput(target->db_nrecno_attr, &valid_key, sizeof valid_key, &valid, sizeof valid, 0) < 0)
            return -1;
        target->attrs = KOLV_ATTRS_VALID;
    }
    return 0;
}
