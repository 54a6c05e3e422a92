// update.cc — the repository scan: walks the current directory depth first, digests every
// regular file (through the digest cache) and records each name/digest pair as seen in the new
// version. Pairs are never removed; a vanished file simply keeps its old last_seen.
#include "update.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "anchor.h"
#include "cache.h"
#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "signals.h"
#include "table.h"
#include "util.h"

namespace {

// Puts VALUE under KEY in the table DB, which holds one value per key, unless KEY already holds
// exactly VALUE: an unchanged entry is then neither searched twice nor rewritten. 0 or -1.
int put_changed(DB *db, const void *key, size_t klen, const void *value, size_t vlen) {
    DBT k = table_dbt(key, klen), d = table_dbt(nullptr, 0);
    int r = db->get(db, nullptr, &k, &d, 0);
    if (r == 0 && d.size == vlen && std::memcmp(d.data, value, vlen) == 0)
        return 0;
    if (r != 0 && r != DB_NOTFOUND) {
        db->err(db, r, "db::get()");
        return -1;
    }
    return dbput(db, key, klen, value, vlen, 0) < 0 ? -1 : 0;
}

// Records the pair of the name numbered NRECNO and MD with META in the five pair tables. 0 or
// -1.
int write_pair(kolv_db_context *c, kolv_nrecno nrecno, const kolv_md *md, const kolv_meta *meta) {
    kolv_id id;
    std::memset(&id, 0, sizeof id);
    id.md = *md;
    id.nrecno = nrecno;

    if (dbput(c->db_id_meta, &id, sizeof id, meta, sizeof *meta, 0) < 0 ||
        dbput(c->db_md_nrecno, md, sizeof *md, &nrecno, sizeof nrecno, DB_NODUPDATA) < 0 ||
        dbput(c->db_nrecno_md, &nrecno, sizeof nrecno, md, sizeof *md, DB_NODUPDATA) < 0 ||
        put_changed(c->db_md_lastnrecno, md, sizeof *md, &nrecno, sizeof nrecno) < 0 ||
        put_changed(c->db_nrecno_lastmd, &nrecno, sizeof nrecno, md, sizeof *md) < 0)
        return -1;

    c->modified = 1;
    return 0;
}

}  // namespace

int write_entry(kolv_db_context *c, const kolv_name *name, const kolv_md *md,
                const kolv_meta *meta) {
    kolv_nrecno nrecno;
    if (get_nrecno_by_name(c, name, &nrecno, 1) < 0)
        return -1;
    return write_pair(c, nrecno, md, meta);
}

namespace {

// Forms the recorded name of entry NAME below ROOT. Below "." the name stands alone, so that a
// name which fits the record is never refused for the "./" that normalisation would drop.
// False, after join_path/copy_path named the path, when it does not fit: such a file is never
// recorded under a shortened name, and leaving it out would make the snapshot claim it is gone.
bool entry_path(char *path, const char *root, const char *name) {
    bool ok = std::strcmp(root, ".") == 0 ? copy_path(path, KOLV_PATH_MAX, name)
                                          : join_path(path, KOLV_PATH_MAX, root, name);
    if (ok)
        normalize_path(path);
    return ok;
}

// Decides how NAME (digest MD) stands against the previous version, sets META for the new one
// and *NRECNO to the name's number, entering a new name. 0, or -1 on a lookup error.
int classify(kolv_db_context *c, const kolv_name *name, const kolv_md *md, uint32_t version,
             kolv_meta *meta, kolv_nrecno *nrecno) {
    const char *note = "%s: File is new\n";
    kolv_meta old;

    meta->first_seen = version;
    meta->last_seen = version;

    int r = get_nrecno_by_name(c, name, nrecno, 0);
    if (r < 0)
        return -1;
    if (r == 0 && new_name(c, name, nrecno) < 0)
        return -1;
    if (r > 0) {
        r = get_meta_by_nrecno_md(c, nrecno, md, &old);
        if (r < 0)
            return -1;
        if (r > 0 && old.last_seen == c->version) {
            meta->first_seen = old.first_seen;
            note = "%s: File still available\n";
        } else if (r > 0) {
            note = "%s: File reappeared\n";
        }
    }
    if (args.verbose_flag)
        std::fprintf(stderr, note, show_name(name->path));
    return 0;
}

// Files found by the walk wait in a batch (their digests too, when the cache may know them) for
// their table writes, which are then done table by table in key order: each table is read
// forward in chunks instead of being searched at random once per file and table. Only what
// leaves a table's layout as it was is done in key order: reads, and rewrites of a value in
// place by one of the same size. Everything that adds a record or changes a value's size waits
// for a last pass in walk order, so each table takes its new records in the same sequence and
// lays them out on the same pages as when every file is written on its own. (The unused bytes
// of a page that split can then keep another version of a record's value than before: the
// library leaves copies of moved records there.)
enum : uint8_t {
    ADD_ID_META = 1,        // the pair is new to id_meta
    ADD_MD_NRECNO = 2,      // the pair is missing from md_nrecno
    ADD_NRECNO_MD = 4,      // the pair is missing from nrecno_md
    PUT_MD_LAST = 8,        // md_lastnrecno needs put_changed (no entry, or one of another size)
    PUT_NRECNO_LAST = 16,   // nrecno_lastmd likewise
    NEW_NAME = 32,          // the name was entered by this walk: the pair is new whatever
                            // id_meta holds
    DIGEST_LATER = 64,      // the digest is still to be had from the cache (or the file)
};

struct pending_pair {
    kolv_md md;
    kolv_nrecno nrecno;
    kolv_meta meta;          // set by the id_meta pass
    kolv_md last_md;         // for PUT_NRECNO_LAST: the digest of the name's last file
    kolv_nrecno last_nrecno; // for PUT_MD_LAST: the name of the digest's last file
    uint8_t todo;
    uint32_t path_at;        // for DIGEST_LATER: the path, in the batch's path store
    uint64_t dev, ino, size; // for DIGEST_LATER: the file as lstat saw it
    int64_t mtime;
};

// Files in a batch and bytes of their paths: with the cache's questions about 150 bytes a file
// and the paths, a full batch takes under 14 MiB however large the tree.
constexpr uint32_t BATCH_FILES = 1u << 16;
constexpr uint32_t PATH_BYTES = 4u << 20;

struct scan {
    kolv_db_context *c;
    kolv_md_cache *cache;
    kolv_tree *tree;             // the repository: files are opened beneath it, never via links
    uint32_t version;
    pending_pair *pairs;
    uint32_t *order;
    kolv_cache_query *queries;   // per file, for DIGEST_LATER
    uint32_t *cache_order;       // the files the cache answered, in the order of its keys
    uint32_t answered;
    char *paths;
    uint32_t used, room, paths_used, paths_room;
    uint64_t files;              // regular files found by the walk
    kolv_name_reader names;
    // The batch of one used when the full batch cannot be allocated.
    pending_pair one_pair;
    uint32_t one_order, one_cache_order;
    kolv_cache_query one_query;
    char one_path[KOLV_PATH_MAX];
};

void scan_init(scan *s, kolv_db_context *c, kolv_md_cache *cache, kolv_tree *tree,
               uint32_t version) {
    s->c = c;
    s->cache = cache;
    s->tree = tree;
    s->version = version;
    s->used = s->paths_used = 0;
    s->files = 0;
    name_reader_init(&s->names);
    s->pairs = static_cast<pending_pair *>(std::malloc(BATCH_FILES * sizeof *s->pairs));
    s->order = static_cast<uint32_t *>(std::malloc(BATCH_FILES * sizeof *s->order));
    s->queries = static_cast<kolv_cache_query *>(std::malloc(BATCH_FILES * sizeof *s->queries));
    s->cache_order = static_cast<uint32_t *>(std::malloc(BATCH_FILES * sizeof *s->cache_order));
    s->paths = static_cast<char *>(std::malloc(PATH_BYTES));
    s->room = BATCH_FILES;
    s->paths_room = PATH_BYTES;
    if (!s->pairs || !s->order || !s->queries || !s->cache_order || !s->paths) {
        std::free(s->pairs);
        std::free(s->order);
        std::free(s->queries);
        std::free(s->cache_order);
        std::free(s->paths);
        s->pairs = &s->one_pair;
        s->order = &s->one_order;
        s->queries = &s->one_query;
        s->cache_order = &s->one_cache_order;
        s->paths = s->one_path;
        s->room = 1;
        s->paths_room = KOLV_PATH_MAX;
    }
}

void scan_free(scan *s) {
    name_reader_close(&s->names);
    if (s->pairs != &s->one_pair) {
        std::free(s->pairs);
        std::free(s->order);
        std::free(s->queries);
        std::free(s->cache_order);
        std::free(s->paths);
    }
}

// Whether the table with duplicates holds the pair KEY/VALUE: 1, 0, -1 after a report.
int has_pair(kolv_table_reader *r, const void *key, uint32_t klen, const void *value,
             uint32_t vlen) {
    return table_reader_find(r, key, klen, value, vlen, "db::put()");
}

// Brings the entry KEY of a table that holds one value per key to VALUE when that can be done in
// place: 1 done (or nothing to do), 0 the entry is missing or of another size and must be
// written in walk order, -1 after a report.
int set_last_in_place(kolv_table_reader *r, const void *key, uint32_t klen, const void *value,
                      uint32_t vlen) {
    int f = table_reader_find(r, key, klen, nullptr, 0, "db::get()");
    if (f <= 0)
        return f;
    if (r->vlen != vlen)
        return 0;
    if (std::memcmp(r->value, value, vlen) == 0)
        return 1;
    return dbput(r->db, key, klen, value, vlen, 0) < 0 ? -1 : 1;
}

bool same_pair(const pending_pair *a, const pending_pair *b) {
    return std::memcmp(&a->md, &b->md, sizeof a->md) == 0 && a->nrecno.recno == b->nrecno.recno;
}

// Classifies the pair P against id_meta and sets its new versions, in place when the pair is
// there. PREV is the pair sorted just before, or null. 0; 1, without a message, when id_meta
// holds a value of the wrong size for the pair; -1 after a report.
int pass_id_meta(scan *s, kolv_table_reader *ids, pending_pair *p, const pending_pair *prev) {
    kolv_id id;
    std::memset(&id, 0, sizeof id);
    id.md = p->md;
    id.nrecno = p->nrecno;
    p->meta.first_seen = s->version;
    p->meta.last_seen = s->version;
    if (prev && same_pair(prev, p)) {
        // The same name twice in one batch: after the first occurrence the pair is current in
        // the new version, so the second finds it reappeared. Only a rewrite in place by the
        // first needs writing over.
        bool rewritten = !(prev->todo & ADD_ID_META) &&
                         std::memcmp(&prev->meta, &p->meta, sizeof p->meta) != 0;
        return rewritten && dbput(ids->db, &id, sizeof id, &p->meta, sizeof p->meta, 0) < 0
                   ? -1
                   : 0;
    }

    int r = table_reader_find(ids, &id, sizeof id, nullptr, 0, "id_meta::get");
    if (r < 0)
        return -1;
    if (r == 0) {
        p->todo |= ADD_ID_META;
        return 0;
    }
    if (p->todo & NEW_NAME) {
        // Not looked at, only overwritten; in place when it has the size of a meta record.
        if (ids->vlen != sizeof(kolv_meta)) {
            p->todo |= ADD_ID_META;
            return 0;
        }
    } else if (ids->vlen != sizeof(kolv_meta)) {
        return 1;
    } else {
        kolv_meta old;
        std::memcpy(&old, ids->value, sizeof old);
        if (old.last_seen == s->c->version)
            p->meta.first_seen = old.first_seen;   // still available; otherwise it reappeared
    }
    return dbput(ids->db, &id, sizeof id, &p->meta, sizeof p->meta, 0) < 0 ? -1 : 0;
}

bool digest_first(const pending_pair *pairs, uint32_t a, uint32_t b) {
    int d = std::memcmp(&pairs[a].md, &pairs[b].md, sizeof(kolv_md));
    if (d == 0)
        d = std::memcmp(&pairs[a].nrecno, &pairs[b].nrecno, sizeof(kolv_nrecno));
    return d < 0 || (d == 0 && a < b);
}

bool name_first(const pending_pair *pairs, uint32_t a, uint32_t b) {
    int d = std::memcmp(&pairs[a].nrecno, &pairs[b].nrecno, sizeof(kolv_nrecno));
    if (d == 0)
        d = std::memcmp(&pairs[a].md, &pairs[b].md, sizeof(kolv_md));
    return d < 0 || (d == 0 && a < b);
}

// The first and the last file, in walk order, of the run ORDER[FROM..TO] of one key.
void run_ends(const uint32_t *order, uint32_t from, uint32_t to, uint32_t *first,
              uint32_t *last) {
    *first = *last = order[from];
    for (uint32_t j = from + 1; j <= to; j++) {
        *first = order[j] < *first ? order[j] : *first;
        *last = order[j] > *last ? order[j] : *last;
    }
}

// The tables keyed by digest, in the order of (digest, name number): id_meta, md_nrecno and
// md_lastnrecno, whose entry for a digest ends as the name of the digest's last file in walk
// order. 0 or -1.
int pass_by_digest(scan *s, uint32_t *failed) {
    kolv_db_context *c = s->c;
    pending_pair *pairs = s->pairs;
    uint32_t *order = s->order;
    for (uint32_t i = 0; i < s->used; i++)
        order[i] = i;
    std::sort(order, order + s->used,
              [pairs](uint32_t a, uint32_t b) { return digest_first(pairs, a, b); });

    int r = -1;
    uint32_t damaged = UINT32_MAX;   // the first file whose pair id_meta holds damaged
    kolv_table_reader ids{}, names{}, last{};
    if (table_reader_open(&ids, c->db_id_meta, 0) < 0 ||
        table_reader_open(&names, c->db_md_nrecno, 1) < 0 ||
        table_reader_open(&last, c->db_md_lastnrecno, 0) < 0)
        goto finish;
    for (uint32_t i = 0, run = 0; i < s->used; i++) {
        pending_pair *p = &pairs[order[i]];
        const pending_pair *prev = i > 0 ? &pairs[order[i - 1]] : nullptr;
        *failed = order[i];
        int m = pass_id_meta(s, &ids, p, prev);
        if (m < 0)
            goto finish;
        if (m > 0) {
            // Reported once the pass is over, for the first such file in walk order, where a
            // run writing file by file stops.
            damaged = order[i] < damaged ? order[i] : damaged;
        } else if (!(prev && (prev->todo & ADD_MD_NRECNO) && same_pair(prev, p))) {
            int h = has_pair(&names, &p->md, sizeof p->md, &p->nrecno, sizeof p->nrecno);
            if (h < 0)
                goto finish;
            if (h == 0)
                p->todo |= ADD_MD_NRECNO;
        }

        // At the end of a run of one digest: its first file in walk order writes the entry
        // when it cannot be rewritten in place, with the name of its last file.
        if (i + 1 < s->used && std::memcmp(&pairs[order[i + 1]].md, &p->md, sizeof p->md) == 0)
            continue;
        uint32_t first_file, last_file;
        run_ends(order, run, i, &first_file, &last_file);
        run = i + 1;
        kolv_nrecno name = pairs[last_file].nrecno;
        int done = set_last_in_place(&last, &p->md, sizeof p->md, &name, sizeof name);
        if (done < 0)
            goto finish;
        if (done == 0) {
            pairs[first_file].todo |= PUT_MD_LAST;
            pairs[first_file].last_nrecno = name;
        }
    }
    *failed = damaged;
    if (damaged != UINT32_MAX) {
        std::fputs("Database inconsistency\n", stderr);
        goto finish;
    }
    r = 0;
finish:
    table_reader_close(&last);
    table_reader_close(&names);
    table_reader_close(&ids);
    return r;
}

// The tables keyed by name number, in the order of (name number, digest): nrecno_md, and
// nrecno_lastmd, whose entry for a name ends as the digest of the name's last file. 0 or -1.
int pass_by_name(scan *s, uint32_t *failed) {
    kolv_db_context *c = s->c;
    pending_pair *pairs = s->pairs;
    uint32_t *order = s->order;
    for (uint32_t i = 0; i < s->used; i++)
        order[i] = i;
    std::sort(order, order + s->used,
              [pairs](uint32_t a, uint32_t b) { return name_first(pairs, a, b); });

    int r = -1;
    kolv_table_reader digests{}, last{};
    if (table_reader_open(&digests, c->db_nrecno_md, 1) < 0 ||
        table_reader_open(&last, c->db_nrecno_lastmd, 0) < 0)
        goto finish;
    for (uint32_t i = 0, run = 0; i < s->used; i++) {
        pending_pair *p = &pairs[order[i]];
        const pending_pair *prev = i > 0 ? &pairs[order[i - 1]] : nullptr;
        *failed = order[i];
        if (!(prev && (prev->todo & ADD_NRECNO_MD) && same_pair(prev, p))) {
            int h = has_pair(&digests, &p->nrecno, sizeof p->nrecno, &p->md, sizeof p->md);
            if (h < 0)
                goto finish;
            if (h == 0)
                p->todo |= ADD_NRECNO_MD;
        }

        if (i + 1 < s->used && pairs[order[i + 1]].nrecno.recno == p->nrecno.recno)
            continue;
        uint32_t first_file, last_file;
        run_ends(order, run, i, &first_file, &last_file);
        run = i + 1;
        kolv_md md = pairs[last_file].md;
        int done = set_last_in_place(&last, &p->nrecno, sizeof p->nrecno, &md, sizeof md);
        if (done < 0)
            goto finish;
        if (done == 0) {
            pairs[first_file].todo |= PUT_NRECNO_LAST;
            pairs[first_file].last_md = md;
        }
    }
    *failed = UINT32_MAX;
    r = 0;
finish:
    table_reader_close(&last);
    table_reader_close(&digests);
    return r;
}

// The writes that add records or change sizes, file by file in walk order and table by table in
// write_pair's order. 0 or -1.
int pass_in_walk_order(scan *s, uint32_t *failed) {
    kolv_db_context *c = s->c;
    for (uint32_t i = 0; i < s->used; i++) {
        const pending_pair *p = &s->pairs[i];
        if ((p->todo & ~(NEW_NAME | DIGEST_LATER)) == 0)
            continue;
        *failed = i;
        kolv_id id;
        std::memset(&id, 0, sizeof id);
        id.md = p->md;
        id.nrecno = p->nrecno;
        if ((p->todo & ADD_ID_META) &&
            dbput(c->db_id_meta, &id, sizeof id, &p->meta, sizeof p->meta, 0) < 0)
            return -1;
        if ((p->todo & ADD_MD_NRECNO) && dbput(c->db_md_nrecno, &p->md, sizeof p->md, &p->nrecno,
                                               sizeof p->nrecno, DB_NODUPDATA) < 0)
            return -1;
        if ((p->todo & ADD_NRECNO_MD) && dbput(c->db_nrecno_md, &p->nrecno, sizeof p->nrecno,
                                               &p->md, sizeof p->md, DB_NODUPDATA) < 0)
            return -1;
        if ((p->todo & PUT_MD_LAST) && put_changed(c->db_md_lastnrecno, &p->md, sizeof p->md,
                                                   &p->last_nrecno, sizeof p->last_nrecno) < 0)
            return -1;
        if ((p->todo & PUT_NRECNO_LAST) &&
            put_changed(c->db_nrecno_lastmd, &p->nrecno, sizeof p->nrecno, &p->last_md,
                        sizeof p->last_md) < 0)
            return -1;
    }
    *failed = UINT32_MAX;
    return 0;
}

// Gets the digests of the batch's files that wait for one: from the cache in the order of its
// keys where it knows them, then the rest file by file in walk order. Nothing is written to the
// cache yet. 0, or -1 with *FAILED set to the file that failed.
int pass_digests(scan *s, uint32_t *failed) {
    s->answered = 0;
    for (uint32_t i = 0; i < s->used; i++)
        if (s->pairs[i].todo & DIGEST_LATER)
            s->cache_order[s->answered++] = i;
    if (s->answered == 0)
        return 0;
    if (md_cache_known(s->cache, s->queries, s->cache_order, s->answered) < 0) {
        *failed = 0;
        return -1;
    }
    for (uint32_t i = 0; i < s->used; i++) {
        pending_pair *p = &s->pairs[i];
        kolv_cache_query *q = &s->queries[i];
        if (!(p->todo & DIGEST_LATER))
            continue;
        if (!q->found) {
            struct stat st;
            std::memset(&st, 0, sizeof st);
            st.st_mode = S_IFREG;
            st.st_dev = static_cast<dev_t>(p->dev);
            st.st_ino = static_cast<ino_t>(p->ino);
            st.st_size = static_cast<off_t>(p->size);
            st.st_mtime = static_cast<time_t>(p->mtime);
            if (md_cache_find(s->cache, s->tree, s->paths + p->path_at, &st, q) < 0) {
                *failed = i;
                return -1;
            }
        }
        std::memcpy(p->md.digest, q->digest, sizeof p->md.digest);
    }
    return 0;
}

// Writes the cache entries of the batch's first LIMIT files, as far as a run that writes each
// file on its own gets: new entries in walk order, then the rewrites in place in key order.
void store_digests(scan *s, uint32_t limit) {
    for (uint32_t i = 0; i < limit; i++)
        if ((s->pairs[i].todo & DIGEST_LATER) && !s->queries[i].found)
            md_cache_store(s->cache, &s->queries[i]);
    for (uint32_t j = 0; j < s->answered; j++) {
        uint32_t i = s->cache_order[j];
        if (i < limit && s->queries[i].found)
            md_cache_store(s->cache, &s->queries[i]);
    }
}

// Writes every file of the batch to the pair tables and the cache, and empties it. A failure
// leaves the cache as a run writing file by file leaves it: with the entries of the files before
// the one that failed, and that file's own when the failure came after its digest. 0 or -1.
int flush(scan *s) {
    if (s->used == 0)
        return 0;
    uint32_t failed = UINT32_MAX, limit = s->used;
    int r = 0;
    if (pass_digests(s, &failed) < 0) {
        r = -1;
        limit = failed;
    } else if (pass_by_digest(s, &failed) < 0 || pass_by_name(s, &failed) < 0 ||
               pass_in_walk_order(s, &failed) < 0) {
        r = -1;
        limit = failed == UINT32_MAX ? 0 : failed + 1;
    }
    store_digests(s, limit);
    s->used = s->paths_used = 0;
    s->c->modified = 1;
    return r;
}

// Digests and records the regular file PATH, the entry NAME of the directory DIR, which lstat
// described as ST. 0 or -1.
int record_file(scan *s, int dir, const char *name, const char *path, const struct stat *st) {
    kolv_md md{};
    kolv_name recorded;
    kolv_nrecno nrecno;

    // With a cache, a file the run may not read takes the path that reports it, after every
    // file before it has been written, as when each file is written on its own; in a batch, the
    // digest of any other file is asked for with the batch's others. Without a cache every file
    // is read here.
    size_t len = std::strlen(path);   // entry_path kept it below 260 bytes
    bool later = false;
    if (s->cache && faccessat(dir, name, R_OK, 0) != 0) {
        if (flush(s) < 0 || md_cache_get(s->cache, s->tree, path, md.digest) < 0)
            return -1;
    } else if (s->cache && !args.verbose_flag) {
        later = true;
    } else if (s->cache ? md_cache_get_readable(s->cache, s->tree, path, st, md.digest) < 0
                        : md_cache_get(nullptr, s->tree, path, md.digest) < 0) {
        return -1;
    }
    std::memset(&recorded, 0, sizeof recorded);
    std::memcpy(recorded.path, path, len);
    if (args.verbose_flag) {
        // Each file's note comes out as it is classified, so each file is written on its own.
        kolv_meta meta;
        if (classify(s->c, &recorded, &md, s->version, &meta, &nrecno) < 0)
            return -1;
        return write_pair(s->c, nrecno, &md, &meta);
    }
    int r = get_nrecno_by_name_read(s->c, &s->names, &recorded, &nrecno);
    if (r < 0 || (r == 0 && new_name(s->c, &recorded, &nrecno) < 0))
        return -1;
    if ((s->used == s->room || s->paths_room - s->paths_used <= len) && flush(s) < 0)
        return -1;
    uint32_t i = s->used++;
    pending_pair *p = &s->pairs[i];
    p->md = md;
    p->nrecno = nrecno;
    p->todo = r == 0 ? NEW_NAME : 0;
    if (later) {
        p->todo |= DIGEST_LATER;
        p->path_at = s->paths_used;
        std::memcpy(s->paths + s->paths_used, path, len + 1);
        s->paths_used += static_cast<uint32_t>(len + 1);
        p->dev = static_cast<uint64_t>(st->st_dev);
        p->ino = static_cast<uint64_t>(st->st_ino);
        p->size = static_cast<uint64_t>(st->st_size);
        p->mtime = static_cast<int64_t>(st->st_mtime);
        md_cache_query_init(&s->queries[i], st);
    }
    return 0;
}

int walk_directory(scan *s, int fd, const char *root);

// Handles one entry NAME of the directory DIR, which is ROOT. 0 or -1. Whatever it reports, it
// reports after the batch is written, so that messages come in the order of the files they
// concern.
int visit(scan *s, int dir, const char *root, const char *name) {
    char path[KOLV_PATH_MAX];
    struct stat st;

    if (interrupted) {
        if (flush(s) < 0)
            return -1;
        canceled();   // after the messages of the files already seen
        return -1;
    }
    rotdash();
    bool below_top = std::strcmp(root, ".") != 0;
    size_t len = (below_top ? std::strlen(root) + 1 : 0) + std::strlen(name);
    if (len >= KOLV_PATH_MAX && flush(s) < 0)
        return -1;
    if (!entry_path(path, root, name))
        return -1;
    // An entry that vanished since the directory was read is simply gone. Any other failure
    // fails the run: a snapshot that silently lacks a file would tell the other side that the
    // file was deleted.
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        int e = errno;
        if (flush(s) < 0)
            return -1;
        std::fprintf(stderr, "stat(%s) failed: %s\n", path, std::strerror(e));
        return e == ENOENT ? 0 : -1;
    }
    if (S_ISDIR(st.st_mode)) {
        // Opened beneath the directory just read, never through a link put there since.
        int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            int e = errno;
            if (flush(s) == 0)
                std::fprintf(stderr, "opendir(\"%s\"): %s\n", path, std::strerror(e));
            return -1;
        }
        return walk_directory(s, sub, path);
    }
    if (!S_ISREG(st.st_mode))
        return 0;
    s->files++;
    return record_file(s, dir, name, path, &st);
}

// Walks the directory FD (which it takes over), called ROOT. 0 or -1.
int walk_directory(scan *s, int fd, const char *root) {
    int r = -1;
    DIR *d = fdopendir(fd);
    if (!d) {
        int e = errno;
        close(fd);
        if (flush(s) == 0)
            std::fprintf(stderr, "opendir(\"%s\"): %s\n", root, std::strerror(e));
        return -1;
    }
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            // A directory that cannot be read to its end would leave files out of the
            // snapshot, and a later merge would delete them on the other side.
            if (errno != 0) {
                int err = errno;
                if (flush(s) == 0)
                    std::fprintf(stderr, "readdir(\"%s\"): %s\n", root, std::strerror(err));
                goto finish;
            }
            break;
        }
        if (e->d_name[0] == '.')
            continue;
        if (visit(s, dirfd(d), root, e->d_name) < 0)
            goto finish;
    }
    r = 0;
finish:
    closedir(d);
    return r;
}

// Walks the working directory recursively, recording every regular file as seen in VERSION,
// and counts them into *FILES. 0 or -1.
int iterate_dir(kolv_db_context *c, kolv_md_cache *cache, uint32_t version, uint64_t *files) {
    kolv_tree tree;
    if (tree_open(&tree, ".") != 0) {
        std::fprintf(stderr, "opendir(\".\"): %s\n", std::strerror(errno));
        return -1;
    }
    int fd = fcntl(tree.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "opendir(\".\"): %s\n", std::strerror(errno));
        tree_close(&tree);
        return -1;
    }
    scan s;
    scan_init(&s, c, cache, &tree, version);
    int r = walk_directory(&s, fd, ".") < 0 || flush(&s) < 0 ? -1 : 0;
    *files = s.files;
    scan_free(&s);
    tree_close(&tree);
    return r;
}

}  // namespace

int update(kolv_db_context *c, kolv_md_cache *cache, uint64_t *held) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    kolv_version version = {c->version + 1};
    kolv_timestamp stamp = {now};
    uint64_t files = 0;

    if (iterate_dir(c, cache, version.v, &files) < 0)
        return -1;
    rotdash_hide();
    // A walk that found nothing wrote nothing: the tables still hold the latest version as
    // it was.
    if (held && files == 0) {
        if (count_current_files(c, held) < 0)
            return -1;
        if (*held > 0)
            return 1;
    }

    DBT key = table_dbt(&version, sizeof version), data = table_dbt(&stamp, sizeof stamp);
    int r = c->db_version_timestamp->put(c->db_version_timestamp, nullptr, &key, &data, 0);
    if (r != 0) {
        c->db_version_timestamp->err(c->db_version_timestamp, r, "version_timestamp::put");
        return -1;
    }

    c->version = version.v;
    c->timestamp = now;
    c->modified = 1;
    if (args.verbose_flag)
        std::fprintf(stderr, "Wrote version %u.\n", version.v);
    return 0;
}
