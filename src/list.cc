// list.cc — the listing of a snapshot's name/digest pairs: in pair-table order, grouped under
// each digest, or sorted chronologically, with or without the pairs no longer present and their
// first/last seen versions. Each line is a record that ends in a newline, or in a NUL with
// --null.
#include "list.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <db.h>

#include "cmdline.h"
#include "context.h"
#include "dbstruct.h"
#include "dbutil.h"
#include "md5util.h"
#include "signals.h"
#include "util.h"

namespace {

struct sort_entry {
    kolv_nrecno nrecno;
    kolv_md md;
    kolv_meta meta;
    kolv_name name;
};

struct sort_array {
    sort_entry *entries = nullptr;
    size_t n = 0;   // used
    size_t m = 0;   // room
};

// A closed cursor on every path out of the walks.
struct cursor_guard {
    DBC *cur = nullptr;
    ~cursor_guard() {
        if (cur)
            cur->c_close(cur);
    }
};

void hex_digest(const kolv_md *md, char *txt) {
    fhex(md->digest, sizeof md->digest, txt);
    txt[2 * sizeof md->digest] = '\0';
}

// Prints the line of one pair; NAME null means it is looked up. 0 (also when the pair is not
// shown), or -1 when the name cannot be had.
int handle_file(kolv_db_context *c, const kolv_nrecno *nrecno, const kolv_md *md,
                const kolv_meta *meta, const char *name) {
    bool current = meta->last_seen == c->version;
    if (!current && !args.show_deleted_flag)
        return 0;

    kolv_name looked_up;
    if (!name) {
        if (get_name_by_nrecno(c, nrecno, &looked_up) != 1)
            return -1;
        name = looked_up.path;
    }

    const char *state = current ? "\t\t" : "\t(deleted)";
    if (args.show_by_md_flag) {
        std::printf("\t%s%s", name, state);
    } else {
        char hex[33];
        hex_digest(md, hex);
        std::printf("%s %s%s", hex, name, state);
    }
    if (args.show_times_flag)
        std::printf("\t(first-seen: %u; last-seen: %u)", meta->first_seen, meta->last_seen);
    end_record();
    return 0;
}

int sort_entry_cmp(const void *pa, const void *pb) {
    const sort_entry *a = static_cast<const sort_entry *>(pa);
    const sort_entry *b = static_cast<const sort_entry *>(pb);
    if (a->meta.last_seen != b->meta.last_seen)
        return a->meta.last_seen < b->meta.last_seen ? -1 : 1;
    if (a->meta.first_seen != b->meta.first_seen)
        return a->meta.first_seen < b->meta.first_seen ? -1 : 1;
    return std::strncmp(a->name.path, b->name.path, sizeof a->name.path);
}

// Makes room for one more entry: first the record count of id_meta, then twice the room.
// 0, or -1 after a message.
int grow(kolv_db_context *c, sort_array *s) {
    size_t room = 2 * s->m;
    if (s->m == 0) {
        DB_BTREE_STAT *st = nullptr;
        int r = c->db_id_meta->stat(c->db_id_meta, nullptr, &st, 0);
        if (r != 0) {
            c->db_id_meta->err(c->db_id_meta, r, "id_meta::c_get");
            return -1;
        }
        room = st->bt_ndata;
        std::free(st);
    }
    if (room <= s->n)
        room = s->n + 1;
    if (room > SIZE_MAX / sizeof(sort_entry)) {
        std::fprintf(stderr, "realloc(): %s\n", std::strerror(ENOMEM));
        return -1;
    }
    void *p = std::realloc(s->entries, room * sizeof(sort_entry));
    if (!p) {
        std::fprintf(stderr, "realloc(): %s\n", std::strerror(errno));
        return -1;
    }
    s->entries = static_cast<sort_entry *>(p);
    s->m = room;
    return 0;
}

// Appends one pair with its name. 0, or -1 after a message.
int collect(kolv_db_context *c, sort_array *s, const kolv_id *id, const kolv_meta *meta) {
    if (s->n == s->m && grow(c, s) < 0)
        return -1;
    sort_entry *e = &s->entries[s->n];
    e->nrecno = id->nrecno;
    e->md = id->md;
    e->meta = *meta;
    int r = get_name_by_nrecno(c, &id->nrecno, &e->name);
    if (r == 0)
        std::fprintf(stderr, "Database inconsistency: no name %u\n", id->nrecno.recno);
    if (r != 1)
        return -1;
    s->n++;
    return 0;
}

// Prints the collected pairs in chronological order. 0, or -1 when interrupted.
int print_sorted(kolv_db_context *c, sort_array *s) {
    if (s->n == 0)
        return 0;
    std::qsort(s->entries, s->n, sizeof(sort_entry), sort_entry_cmp);
    for (size_t i = 0; i < s->n; i++) {
        const sort_entry *e = &s->entries[i];
        if (handle_file(c, &e->nrecno, &e->md, &e->meta, e->name.path) < 0)
            std::fprintf(stderr, "handle_file() failed\n");
        if (canceled())
            return -1;
    }
    return 0;
}

// One line per pair, in id_meta order or (with --sort) chronologically.
int list_by_pair(kolv_db_context *c) {
    int r = -1, g;
    cursor_guard cg;
    sort_array s;
    DBT key, data;

    if ((g = c->db_id_meta->cursor(c->db_id_meta, nullptr, &cg.cur, 0)) != 0) {
        c->db_id_meta->err(c->db_id_meta, g, "id_meta");
        goto finish;
    }
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    while ((g = cg.cur->c_get(cg.cur, &key, &data, DB_NEXT)) == 0) {
        kolv_id id;
        kolv_meta meta;
        if (key.size != sizeof id || data.size != sizeof meta) {
            std::fprintf(stderr, "Database inconsistency: malformed id_meta record skipped\n");
            continue;
        }
        std::memcpy(&id, key.data, sizeof id);
        std::memcpy(&meta, data.data, sizeof meta);
        if (args.sort_flag) {
            if (collect(c, &s, &id, &meta) < 0)
                goto finish;
        } else if (handle_file(c, &id.nrecno, &id.md, &meta, nullptr) < 0) {
            std::fprintf(stderr, "handle_file() failed\n");
        }
        if (canceled())
            goto finish;
    }
    if (g != DB_NOTFOUND)
        c->db_id_meta->err(c->db_id_meta, g, "id_meta::c_get");
    // Pairs collected before a cursor error are still shown.
    if (print_sorted(c, &s) == 0 && g == DB_NOTFOUND)
        r = 0;
finish:
    std::free(s.entries);
    return r;
}

// Every pair grouped under a header line of its digest.
int list_by_md(kolv_db_context *c) {
    int g;
    cursor_guard cg;
    kolv_md prev;
    DBT key, data;

    if ((g = c->db_md_nrecno->cursor(c->db_md_nrecno, nullptr, &cg.cur, 0)) != 0) {
        c->db_md_nrecno->err(c->db_md_nrecno, g, "md_nrecno");
        return -1;
    }
    std::memset(&prev, 0, sizeof prev);
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    while ((g = cg.cur->c_get(cg.cur, &key, &data, DB_NEXT)) == 0) {
        kolv_md md;
        kolv_nrecno nrecno;
        kolv_meta meta;
        char hex[33];
        if (key.size != sizeof md || data.size != sizeof nrecno) {
            std::fprintf(stderr, "Database inconsistency: malformed md_nrecno record skipped\n");
            continue;
        }
        std::memcpy(&md, key.data, sizeof md);
        std::memcpy(&nrecno, data.data, sizeof nrecno);
        hex_digest(&md, hex);
        if (std::memcmp(&md, &prev, sizeof md) != 0) {
            std::printf("%s:", hex);
            end_record();
            prev = md;
        }
        int r = get_meta_by_nrecno_md(c, &nrecno, &md, &meta);
        if (r < 0)
            return -1;
        if (r == 0) {
            // Without its versions the pair can be judged neither current nor deleted.
            std::fprintf(stderr, "Database inconsistency: no versions for %s under name %u, "
                                 "skipped\n", hex, nrecno.recno);
            continue;
        }
        if (handle_file(c, &nrecno, &md, &meta, nullptr) < 0)
            std::fprintf(stderr, "handle_file() failed\n");
    }
    if (g != DB_NOTFOUND) {
        c->db_md_nrecno->err(c->db_md_nrecno, g, "md_nrecno::c_get");
        return -1;
    }
    return 0;
}

}  // namespace

int list(kolv_db_context *c) {
    return args.show_by_md_flag ? list_by_md(c) : list_by_pair(c);
}
