// list.cc — the listing of a snapshot's name/digest pairs: in pair-table order, grouped under
// each digest, or sorted chronologically, with or without the pairs no longer present and their
// first/last seen versions. Each line is a record that ends in a newline, or in a NUL with
// --null. Names are read into memory in one walk of the name table, and the tables are read in
// key order, so that a listing costs a pass over each table it shows.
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
#include "table.h"
#include "util.h"

namespace {

// A pair to be shown in chronological order; its name is one of the snapshot's names in memory.
struct sort_entry {
    kolv_nrecno nrecno;
    kolv_md md;
    kolv_meta meta;
    const char *name;
    size_t len;
};

struct sort_array {
    sort_entry *entries = nullptr;
    size_t n = 0;   // used
    size_t m = 0;   // room
};

// What a listing reads along: the snapshot's names.
struct lister {
    kolv_db_context *c;
    kolv_record_names names;
};

void hex_digest(const kolv_md *md, char *txt) {
    fhex(md->digest, sizeof md->digest, txt);
    txt[2 * sizeof md->digest] = '\0';
}

// The name of record NRECNO into *NAME and *LEN: 1, or 0 when no record has that number.
int name_of(const lister *l, const kolv_nrecno *nrecno, const char **name, size_t *len) {
    size_t i = record_names_index(&l->names, nrecno->recno);
    if (i == SIZE_MAX)
        return 0;
    *name = record_name(&l->names, i, len);
    return 1;
}

// Prints the line of one pair; NAME null means it is looked up. 0 (also when the pair is not
// shown), or -1 when the name cannot be had.
int handle_file(const lister *l, const kolv_nrecno *nrecno, const kolv_md *md,
                const kolv_meta *meta, const char *name, size_t len) {
    bool current = meta->last_seen == l->c->version;
    if (!current && !args.show_deleted_flag)
        return 0;

    if (!name && name_of(l, nrecno, &name, &len) != 1)
        return -1;

    const char *state = current ? "\t\t" : "\t(deleted)";
    if (args.show_by_md_flag) {
        std::putchar('\t');
    } else {
        char hex[33];
        hex_digest(md, hex);
        std::printf("%s ", hex);
    }
    std::fwrite(name, 1, len, stdout);
    std::fputs(state, stdout);
    if (args.show_times_flag)
        std::printf("\t(first-seen: %u; last-seen: %u)", meta->first_seen, meta->last_seen);
    end_record();
    return 0;
}

// Bytewise order of two names, a shorter one first on a common prefix.
int compare_names(const char *a, size_t alen, const char *b, size_t blen) {
    int d = alen && blen ? std::memcmp(a, b, alen < blen ? alen : blen) : 0;
    return d != 0 ? d : alen < blen ? -1 : alen > blen ? 1 : 0;
}

int sort_entry_cmp(const void *pa, const void *pb) {
    const sort_entry *a = static_cast<const sort_entry *>(pa);
    const sort_entry *b = static_cast<const sort_entry *>(pb);
    if (a->meta.last_seen != b->meta.last_seen)
        return a->meta.last_seen < b->meta.last_seen ? -1 : 1;
    if (a->meta.first_seen != b->meta.first_seen)
        return a->meta.first_seen < b->meta.first_seen ? -1 : 1;
    return compare_names(a->name, a->len, b->name, b->len);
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
int collect(const lister *l, sort_array *s, const kolv_id *id, const kolv_meta *meta) {
    if (s->n == s->m && grow(l->c, s) < 0)
        return -1;
    sort_entry *e = &s->entries[s->n];
    e->nrecno = id->nrecno;
    e->md = id->md;
    e->meta = *meta;
    if (name_of(l, &id->nrecno, &e->name, &e->len) != 1) {
        std::fprintf(stderr, "Database inconsistency: no name %u\n", id->nrecno.recno);
        return -1;
    }
    s->n++;
    return 0;
}

// Prints the collected pairs in chronological order. 0, or -1 when interrupted.
int print_sorted(const lister *l, sort_array *s) {
    if (s->n == 0)
        return 0;
    std::qsort(s->entries, s->n, sizeof(sort_entry), sort_entry_cmp);
    for (size_t i = 0; i < s->n; i++) {
        const sort_entry *e = &s->entries[i];
        if (handle_file(l, &e->nrecno, &e->md, &e->meta, e->name, e->len) < 0)
            std::fprintf(stderr, "handle_file() failed\n");
        if (canceled())
            return -1;
    }
    return 0;
}

// One line per pair, in id_meta order or (with --sort) chronologically.
int list_by_pair(const lister *l) {
    kolv_db_context *c = l->c;
    int r = -1, g;
    sort_array s;
    kolv_bulk_walk w{};
    DBT key{}, data{};

    if (bulk_walk_open(&w, c->db_id_meta, 0, "id_meta") < 0)
        goto finish;
    while ((g = bulk_walk_next(&w, "id_meta::c_get", &key, &data)) == 1) {
        kolv_id id;
        kolv_meta meta;
        if (key.size != sizeof id || data.size != sizeof meta) {
            std::fprintf(stderr, "Database inconsistency: malformed id_meta record skipped\n");
            continue;
        }
        std::memcpy(&id, key.data, sizeof id);
        std::memcpy(&meta, data.data, sizeof meta);
        if (args.sort_flag) {
            if (collect(l, &s, &id, &meta) < 0)
                goto finish;
        } else if (handle_file(l, &id.nrecno, &id.md, &meta, nullptr, 0) < 0) {
            std::fprintf(stderr, "handle_file() failed\n");
        }
        if (canceled())
            goto finish;
    }
    // Pairs collected before a cursor error are still shown.
    if (print_sorted(l, &s) == 0 && g == 0)
        r = 0;
finish:
    bulk_walk_close(&w);
    std::free(s.entries);
    return r;
}

// The versions of the pair (MD, NRECNO) into *META, found with READER on id_meta, which is in
// the order of md_nrecno: 1, 0 when there is no such pair, -1 (reported).
int meta_of(kolv_table_reader *reader, const kolv_md *md, const kolv_nrecno *nrecno,
            kolv_meta *meta) {
    kolv_id id;
    id.md = *md;
    id.nrecno = *nrecno;
    int r = table_reader_find(reader, &id, sizeof id, nullptr, 0, "id_meta::get");
    if (r <= 0)
        return r;
    if (reader->vlen != sizeof *meta) {
        std::fputs("Database inconsistency\n", stderr);
        return -1;
    }
    std::memcpy(meta, reader->value, sizeof *meta);
    return 1;
}

// Every pair grouped under a header line of its digest. md_nrecno and id_meta hold the pairs
// in one order (digest, then name number bytewise), so both are read front to back together.
int list_by_md(const lister *l) {
    kolv_db_context *c = l->c;
    int r = -1, g;
    kolv_bulk_walk w{};
    kolv_table_reader metas{};
    kolv_md prev;
    DBT key{}, data{};

    if (bulk_walk_open(&w, c->db_md_nrecno, 0, "md_nrecno") < 0 ||
        table_reader_open(&metas, c->db_id_meta, 0) < 0)
        goto finish;
    std::memset(&prev, 0, sizeof prev);
    while ((g = bulk_walk_next(&w, "md_nrecno::c_get", &key, &data)) == 1) {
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
        int found = meta_of(&metas, &md, &nrecno, &meta);
        if (found < 0)
            goto finish;
        if (found == 0) {
            // Without its versions the pair can be judged neither current nor deleted.
            std::fprintf(stderr, "Database inconsistency: no versions for %s under name %u, "
                                 "skipped\n", hex, nrecno.recno);
            continue;
        }
        if (handle_file(l, &nrecno, &md, &meta, nullptr, 0) < 0)
            std::fprintf(stderr, "handle_file() failed\n");
    }
    if (g == 0)
        r = 0;
finish:
    table_reader_close(&metas);
    bulk_walk_close(&w);
    return r;
}

}  // namespace

int list(kolv_db_context *c) {
    lister l;
    l.c = c;
    if (read_record_names(c, &l.names, nullptr) < 0)
        return -1;
    return args.show_by_md_flag ? list_by_md(&l) : list_by_pair(&l);
}
