// update.cc — the repository scan: walks the current directory depth first (on a thread of its
// own, which reads and stats ahead) and records every regular file's name/digest pair as seen in
// the new version. Files wait in a batch: their
// digests are asked of the digest cache together (files it cannot answer for are read on a
// pool of worker threads, without a cache as soon as the walk meets them). Their pairs wait
// longer, for the end of the walk, and are then written table by table in key order, so that
// each table is passed through once however large the tree. Pairs are never removed; a
// vanished file simply keeps its old last_seen.
#include "update.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <string>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "anchor.h"
#include "cache.h"
#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "ignore.h"
#include "pool.h"
#include "progress.h"
#include "signals.h"
#include "table.h"
#include "util.h"

namespace {

// ---- Writing pairs ---------------------------------------------------------------------------

// How a file's pair stands against the previous version, and whether its name is new.
enum : uint8_t {
    PAIR_NEW = 1,          // no record of the pair (or a name entered by this walk)
    PAIR_STILL = 2,        // the pair was current: it keeps its first version
    PAIR_REAPPEARED = 3,   // the pair was recorded, but not in the latest version
    NEW_NAME = 4,          // the name was entered by this walk: the pair is new whatever
                           // id_meta holds
};

// One pair to record: a file's, in walk order, or the one given to write_entry. The flags
// fill the room that the attributes' alignment leaves after the versions: every file of a
// tree has a pair waiting until the end of the walk.
struct pending_pair {
    kolv_id id;       // the digest and the name's number
    kolv_meta meta;   // its versions, as recorded
    uint8_t state;    // PAIR_* and NEW_NAME
    uint8_t stale;    // bit I: the pair's entry in table I of pair_tables (bit ATTR_STALE:
                      // its attributes) is missing or differs, and is written
    kolv_attr attr;   // the file's attributes as the walk found them (update only)
};
static_assert(sizeof(pending_pair) == 56, "pending_pair packs its flags beside the versions");

// The flags of a pair are set for several tables at once, on a thread each: every change and
// every read while they may be made is one atomic operation on the byte.
void flag_stale(pending_pair *p, uint8_t bit) {
    std::atomic_ref<uint8_t>(p->stale).fetch_or(bit, std::memory_order_relaxed);
}

bool is_stale(const pending_pair *p, uint8_t bit) {
    auto &flags = const_cast<uint8_t &>(p->stale);
    return std::atomic_ref<uint8_t>(flags).load(std::memory_order_relaxed) & bit;
}

// The order of id_meta and the tables keyed by digest: digest, name number, walk order.
bool digest_first(const pending_pair *pairs, uint32_t a, uint32_t b) {
    int d = std::memcmp(&pairs[a].id, &pairs[b].id, sizeof(kolv_id));
    return d < 0 || (d == 0 && a < b);
}

// The order of the tables keyed by name number: number, digest, walk order.
bool name_first(const pending_pair *pairs, uint32_t a, uint32_t b) {
    const kolv_id &x = pairs[a].id, &y = pairs[b].id;
    int d = std::memcmp(&x.nrecno, &y.nrecno, sizeof x.nrecno);
    if (d == 0)
        d = std::memcmp(&x.md, &y.md, sizeof x.md);
    return d < 0 || (d == 0 && a < b);
}

// The first eight bytes at BYTES as a number that orders as they do bytewise.
uint64_t leading_bytes(const unsigned char *bytes) {
    uint64_t v;
    std::memcpy(&v, bytes, sizeof v);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

// What digest_first compares first, and name_first: the leading bytes of the key.
uint64_t digest_key(const pending_pair *p) {
    return leading_bytes(p->id.md.digest);
}

uint64_t name_key(const pending_pair *p) {
    unsigned char bytes[8];
    std::memcpy(bytes, &p->id.nrecno, 4);
    std::memcpy(bytes + 4, p->id.md.digest, 4);
    return leading_bytes(bytes);
}

// A pair's leading key and its place in walk order, as sort_pairs sorts them.
struct keyed_pair {
    uint64_t key;
    uint32_t file;
};

// Lists PAIRS[0..N) in ORDER by LESS (digest_first or name_first), whose order KEY gives where
// the keys of two pairs differ: sorted by the keys, which compare cheaply, and then each run of
// pairs with the same key by LESS. KEYS is room for N keys, given by the caller: a thread that
// sorts in memory of its own keeps that memory in its allocator's arena once freed, which adds
// to the process's peak.
void sort_pairs_in(const pending_pair *pairs, uint32_t n, uint32_t *order,
                   uint64_t (*key)(const pending_pair *),
                   bool (*less)(const pending_pair *, uint32_t, uint32_t), keyed_pair *keys) {
    for (uint32_t i = 0; i < n; i++)
        keys[i] = {key(&pairs[i]), i};
    std::sort(keys, keys + n, [](const keyed_pair &a, const keyed_pair &b) {
        return a.key < b.key || (a.key == b.key && a.file < b.file);
    });
    for (uint32_t i = 0; i < n; i++)
        order[i] = keys[i].file;
    for (uint32_t i = 0, j; i < n; i = j) {
        for (j = i + 1; j < n && keys[j].key == keys[i].key; j++) {
        }
        if (j - i > 1)
            std::sort(order + i, order + j,
                      [pairs, less](uint32_t a, uint32_t b) { return less(pairs, a, b); });
    }
}

void sort_pairs(const pending_pair *pairs, uint32_t n, uint32_t *order,
                uint64_t (*key)(const pending_pair *),
                bool (*less)(const pending_pair *, uint32_t, uint32_t)) {
    std::vector<keyed_pair> keys(n);
    sort_pairs_in(pairs, n, order, key, less, keys.data());
}

// The five tables a pair is recorded in, and how. A table with duplicates holds every pair; one
// with a value per key holds, for each key, what the last file in walk order that has the key
// brings. Entries are looked up in key order and only those missing or different written, but
// for id_meta, whose entries the classification has looked at already.
enum class pair_key { pair, digest, name };

struct pair_table {
    DB *kolv_db_context::*db;
    pair_key key;   // pair: the pair to its versions; digest: to the name; name: to the digest
    bool dups;
    bool look;
};

const pair_table pair_tables[] = {
    {&kolv_db_context::db_id_meta, pair_key::pair, false, false},
    {&kolv_db_context::db_md_nrecno, pair_key::digest, true, true},
    {&kolv_db_context::db_md_lastnrecno, pair_key::digest, false, true},
    {&kolv_db_context::db_nrecno_md, pair_key::name, true, true},
    {&kolv_db_context::db_nrecno_lastmd, pair_key::name, false, true},
};

struct table_entry {
    const void *key, *value;
    uint32_t klen, vlen;
};

table_entry entry_of(const pair_table *t, const pending_pair *p) {
    switch (t->key) {
    case pair_key::pair:
        return {&p->id, &p->meta, sizeof p->id, sizeof p->meta};
    case pair_key::digest:
        return {&p->id.md, &p->id.nrecno, sizeof p->id.md, sizeof p->id.nrecno};
    case pair_key::name:
        break;
    }
    return {&p->id.nrecno, &p->id.md, sizeof p->id.nrecno, sizeof p->id.md};
}

// Whether the pairs A and B fall on one entry of T: the same key, and with duplicates the same
// value.
bool one_entry(const pair_table *t, const pending_pair *a, const pending_pair *b) {
    table_entry x = entry_of(t, a), y = entry_of(t, b);
    return std::memcmp(x.key, y.key, x.klen) == 0 &&
           (!t->dups || std::memcmp(x.value, y.value, x.vlen) == 0);
}

// Pairs ahead of the one in hand whose memory is asked for where ORDER leads through PAIRS in
// another order than theirs (by digest): each would otherwise be waited for.
constexpr uint32_t PAIRS_AHEAD = 16;

void prefetch_ahead(const pending_pair *pairs, const uint32_t *order, uint32_t at, uint32_t n) {
    if (at + PAIRS_AHEAD < n)
        __builtin_prefetch(&pairs[order[at + PAIRS_AHEAD]]);
}

// The end of the run of ORDER[FROM..N) that falls on one entry of T, with *LAST set to the file
// that comes last in walk order among the run's.
uint32_t run_end(const pair_table *t, const pending_pair *pairs, const uint32_t *order,
                 uint32_t from, uint32_t n, uint32_t *last) {
    uint32_t end = from + 1;
    *last = order[from];
    for (; end < n; end++) {
        prefetch_ahead(pairs, order, end, n);
        if (!one_entry(t, &pairs[order[end]], &pairs[order[from]]))
            break;
        *last = std::max(*last, order[end]);
    }
    return end;
}

// Flags with BIT in the pairs' STALE the entries of T that PAIRS[ORDER[0..N)] (in T's key
// order) need and T lacks or holds otherwise: for a table whose entries are not looked up,
// every one. 0, or -1 after a report with *FAILED set to the file whose entry failed.
int find_stale(const pair_table *t, DB *db, pending_pair *pairs, const uint32_t *order,
               uint32_t n, uint8_t bit, uint32_t *failed) {
    int r = -1;
    kolv_table_reader reader{};
    if (t->look && table_reader_open(&reader, db, t->dups) < 0) {
        *failed = order[0];
        goto finish;
    }
    for (uint32_t i = 0, last = 0; i < n;) {
        i = run_end(t, pairs, order, i, n, &last);
        table_entry e = entry_of(t, &pairs[last]);
        int f = 0;
        if (t->look && t->dups)
            f = table_reader_find(&reader, e.key, e.klen, e.value, e.vlen, "db::put()");
        else if (t->look)
            f = table_reader_find(&reader, e.key, e.klen, nullptr, 0, "db::get()");
        if (f < 0) {
            *failed = last;
            goto finish;
        }
        bool holds = f > 0 && (t->dups || (reader.vlen == e.vlen &&
                                           std::memcmp(reader.value, e.value, e.vlen) == 0));
        if (!holds)
            flag_stale(&pairs[last], bit);
    }
    r = 0;
finish:
    table_reader_close(&reader);
    return r;
}

// Writes the entries of T flagged with BIT among PAIRS[ORDER[0..N)], in T's key order. 0, or
// -1 after a report with *FAILED set to the file whose entry failed.
int write_stale(const pair_table *t, DB *db, const pending_pair *pairs, const uint32_t *order,
                uint32_t n, uint8_t bit, uint32_t *failed) {
    int r = -1;
    kolv_table_writer writer{};
    // Entries go through a cursor that writes consecutive entries without a search; a pair of a
    // table with duplicates is written only when the lookup found it missing.
    if (table_writer_open(&writer, db) < 0) {
        *failed = order[0];
        goto finish;
    }
    for (uint32_t i = 0; i < n; i++) {
        prefetch_ahead(pairs, order, i, n);
        const pending_pair *p = &pairs[order[i]];
        if (!is_stale(p, bit))
            continue;
        table_entry e = entry_of(t, p);
        if (table_writer_put(&writer, e.key, e.klen, e.value, e.vlen) < 0) {
            *failed = order[i];
            goto finish;
        }
    }
    r = 0;
finish:
    table_writer_close(&writer);
    return r;
}

// The entries of the table T that PAIRS[ORDER[0..N)] (in T's key order) need, one for each
// run of pairs on one entry (that of the run's last file in walk order), as they are handed to
// the table module to be written in place. One that the module passes without writing it is
// flagged with BIT when the next is asked for (or the end met), to be put; LEFT counts those.
// The pairs written in place are only read: other threads read them meanwhile.
struct table_values {
    const pair_table *t;
    pending_pair *pairs;
    const uint32_t *order;
    uint32_t n, at;       // AT: where in ORDER the next run begins
    uint8_t bit;
    pending_pair *given;  // the pair handed over last, unless it was written
    uint32_t left;
};

bool next_value(void *arg, const void **key, uint32_t *klen, const void **value,
                uint32_t *vlen) {
    auto *s = static_cast<table_values *>(arg);
    if (s->given) {
        flag_stale(s->given, s->bit);
        s->left++;
        s->given = nullptr;
    }
    if (s->at == s->n)
        return false;
    uint32_t last = 0;
    s->at = run_end(s->t, s->pairs, s->order, s->at, s->n, &last);
    pending_pair *p = &s->pairs[last];
    table_entry e = entry_of(s->t, p);
    *key = e.key;
    *klen = e.klen;
    *value = e.value;
    *vlen = e.vlen;
    s->given = p;
    return true;
}

void value_written(void *arg) {
    static_cast<table_values *>(arg)->given = nullptr;
}

// Brings the table T (bit BIT) to hold what PAIRS[ORDER[0..N)] (in T's key order) need. In a
// table whose entries are all written, with a value per key, the entries it holds already are
// rewritten on their pages and only the others put. 0, or -1 after a report with *FAILED set
// to the file whose entry failed.
int write_table(kolv_db_context *c, const pair_table *t, pending_pair *pairs,
                const uint32_t *order, uint32_t n, uint8_t bit, uint32_t *failed) {
    DB *db = c->*t->db;
    if (t->look || t->dups)
        return find_stale(t, db, pairs, order, n, bit, failed) < 0 ||
                       write_stale(t, db, pairs, order, n, bit, failed) < 0
                   ? -1
                   : 0;
    table_values values{t, pairs, order, n, 0, bit, nullptr, 0};
    kolv_value_source source{&values, next_value, value_written};
    if (table_rewrite_values(db, &source) < 0) {
        *failed = values.given ? static_cast<uint32_t>(values.given - pairs) : order[0];
        return -1;
    }
    // The entries the module did not come to are flagged too, and put, as is the last passed.
    const void *key, *value;
    uint32_t klen, vlen;
    while (next_value(&values, &key, &klen, &value, &vlen)) {
    }
    return values.left == 0 ? 0 : write_stale(t, db, pairs, order, n, bit, failed);
}

constexpr size_t PAIR_TABLES = sizeof pair_tables / sizeof pair_tables[0];

// The lookups in the tables after the first, made while the first is written: the order by
// name number, and for each table whether its lookups went through, the file whose entry
// failed, and what the library said meanwhile, to be shown when one thread would show it.
// With many pairs each table is looked up on a thread of its own (THREADS), those keyed by
// name number once the order by name is made (on NAMES).
struct stale_search;

struct table_search {
    stale_search *s;
    size_t k;
    pthread_t thread;
    bool threaded;
};

struct stale_search {
    kolv_db_context *c;
    pending_pair *pairs;
    uint32_t n;
    const uint32_t *by_digest;
    uint32_t *by_name;
    int r[PAIR_TABLES];
    uint32_t failed[PAIR_TABLES];
    std::string messages[PAIR_TABLES];
    table_search threads[PAIR_TABLES];
    pthread_t names;
    std::vector<keyed_pair> name_keys;   // room for the sort by name on its thread
};

const uint32_t *order_of(const stale_search *s, const pair_table *t) {
    return t->key == pair_key::name ? s->by_name : s->by_digest;
}

// The lookups in table K, with the library's messages kept for later.
void search_table(stale_search *s, size_t k) {
    const pair_table *t = &pair_tables[k];
    table_capture_messages(&s->messages[k]);
    s->r[k] = find_stale(t, s->c->*t->db, s->pairs, order_of(s, t), s->n,
                         static_cast<uint8_t>(1u << k), &s->failed[k]);
    table_capture_messages(nullptr);
}

// Every lookup on the calling thread, table after table up to one that fails.
void search_stale(stale_search *s) {
    sort_pairs(s->pairs, s->n, s->by_name, name_key, name_first);
    for (size_t k = 1; k < PAIR_TABLES; k++) {
        search_table(s, k);
        if (s->r[k] < 0)
            break;
    }
}

void *search_on_thread(void *arg) {
    auto *j = static_cast<table_search *>(arg);
    search_table(j->s, j->k);
    return nullptr;
}

// Starts the lookups in each table after the first whose key is (or is not, with BY_NAME
// unset) the name number on a thread of its own; a table that gets no thread is looked up now.
void start_tables(stale_search *s, bool by_name) {
    for (size_t k = 1; k < PAIR_TABLES; k++) {
        if ((pair_tables[k].key == pair_key::name) != by_name)
            continue;
        table_search *j = &s->threads[k];
        *j = {s, k, {}, false};
        j->threaded = pthread_create(&j->thread, nullptr, search_on_thread, j) == 0;
        if (!j->threaded)
            search_table(s, k);
    }
}

void join_tables(stale_search *s, bool by_name) {
    for (size_t k = 1; k < PAIR_TABLES; k++)
        if ((pair_tables[k].key == pair_key::name) == by_name && s->threads[k].threaded)
            pthread_join(s->threads[k].thread, nullptr);
}

void *search_by_name(void *arg) {
    auto *s = static_cast<stale_search *>(arg);
    sort_pairs_in(s->pairs, s->n, s->by_name, name_key, name_first, s->name_keys.data());
    start_tables(s, true);
    join_tables(s, true);
    return nullptr;
}

// Starts the lookups on threads of their own. False, with none started, when no thread could
// be had.
bool start_search(stale_search *s) {
    if (pthread_create(&s->names, nullptr, search_by_name, s) != 0)
        return false;
    start_tables(s, false);
    return true;
}

void finish_search(stale_search *s) {
    join_tables(s, false);
    pthread_join(s->names, nullptr);
}

// Pairs from which the lookups in the other tables run on threads of their own.
constexpr uint32_t SEARCH_ON_THREAD = 4096;

// Records PAIRS[0..N) with their versions in the five pair tables, leaving the records that
// writing them one by one in walk order leaves. BY_DIGEST lists them in the order of
// digest_first; BY_NAME (room for N) gets them in the order of name_first. The first table,
// which takes every pair, is written while the others are looked up on other threads; what
// those lookups find missing is written after, table by table, and every message comes where
// writing the tables one after the other would bring it. 0, or -1 after a report with *FAILED
// set to the file whose record failed.
int write_pairs(kolv_db_context *c, pending_pair *pairs, uint32_t n, const uint32_t *by_digest,
                uint32_t *by_name, uint32_t *failed) {
    c->modified = 1;
    for (uint32_t i = 0; i < n; i++)
        pairs[i].stale = 0;
    stale_search search{c, pairs, n, by_digest, by_name, {}, {}, {}, {}, {}, {}};
    if (n >= SEARCH_ON_THREAD)
        search.name_keys.resize(n);
    bool threaded = n >= SEARCH_ON_THREAD && start_search(&search);
    int r = write_table(c, &pair_tables[0], pairs, by_digest, n, 1, failed);
    if (threaded)
        finish_search(&search);
    else if (r == 0)
        search_stale(&search);
    if (r < 0)
        return -1;   // the lookups' messages would not have come
    for (size_t k = 1; k < PAIR_TABLES; k++) {
        const pair_table *t = &pair_tables[k];
        std::fputs(search.messages[k].c_str(), stderr);
        if (search.r[k] < 0) {
            *failed = search.failed[k];
            return -1;
        }
        if (write_stale(t, c->*t->db, pairs, order_of(&search, t), n,
                        static_cast<uint8_t>(1u << k), failed) < 0)
            return -1;
    }
    return 0;
}

}  // namespace

int write_entry(kolv_db_context *c, const kolv_name *name, const kolv_md *md,
                const kolv_meta *meta) {
    kolv_id id;
    id.md = *md;
    if (get_nrecno_by_name(c, name, &id.nrecno, 1) < 0)
        return -1;
    return write_entries(c, &id, meta, 1);
}

int write_entries(kolv_db_context *c, const kolv_id *ids, const kolv_meta *metas, uint32_t n) {
    if (n == 0)
        return 0;
    std::vector<pending_pair> pairs(n);
    std::vector<uint32_t> by_digest(n), by_name(n);
    for (uint32_t i = 0; i < n; i++) {
        std::memset(&pairs[i], 0, sizeof pairs[i]);
        pairs[i].id = ids[i];
        pairs[i].meta = metas[i];
    }
    sort_pairs(pairs.data(), n, by_digest.data(), digest_key, digest_first);
    uint32_t failed = 0;
    return write_pairs(c, pairs.data(), n, by_digest.data(), by_name.data(), &failed);
}

namespace {

// ---- The scan --------------------------------------------------------------------------------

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

// Files in a batch and bytes of their paths: with the cache's questions (about 170 bytes a
// file), the pairs, their orders and the paths, a full batch takes about 33 MiB however large
// the tree. Each batch looks its pairs up in id_meta in one pass over the part of the table
// they span, so the fewer the batches, the fewer the entries of a large table passed between
// two lookups. The batch is also the bound on the files handed to the pool's workers ahead of
// their answers.
constexpr uint32_t BATCH_FILES = 1u << 17;
constexpr uint32_t PATH_BYTES = 4u << 20;

// New names indexed together at most, so that few are left for the end of the walk.
constexpr size_t NAMES_TOGETHER = 4096;

// The walk's state. The files of a batch are numbered in walk order; file I has its pair in
// PAIRS[I] and its question to the cache, with its path in PATHS, in QUERIES[I].
struct scan {
    kolv_db_context *c;
    kolv_md_cache *cache;
    kolv_pool *pool;             // reads files beneath the repository, never via links
    const kolv_ignore *ignore;   // the rules that leave names out
    uint32_t version;
    pending_pair *pairs;
    kolv_digest_query *queries;
    uint32_t *order, *todo;      // scratch room for the batch's order
    char *paths;
    uint32_t used, room, paths_used, paths_room;
    // The pairs of the files recorded so far, in walk order, waiting to be written with
    // scratch room for their orders; written before the end only when they cannot grow. The
    // first WAITING_USED places of WAITING_ORDER list them by digest_first batch by batch, each
    // batch's run starting where WAITING_RUNS says.
    pending_pair *waiting;
    uint32_t *waiting_order;
    uint32_t waiting_used, waiting_room;
    std::vector<uint32_t> waiting_runs;
    uint64_t files;              // regular files found by the walk
    bool attrs_begun;            // the attribute table holds this walk's records
    // The names the walk met that no record held, appended to the name table as the walk met
    // them and not indexed yet (that is done in groups, and for the last ones after the walk):
    // their characters, with the numbers they were given.
    kolv_record_names unknown;
    std::vector<uint32_t> unknown_numbers, unknown_records;
    // The batch of one used when the full batch cannot be allocated.
    pending_pair one_pair;
    kolv_digest_query one_query;
    uint32_t one_order, one_todo;
    char one_path[KOLV_PATH_MAX];
};

// Makes the batch the batch of one, in the scan's own room.
void use_batch_of_one(scan *s) {
    s->pairs = &s->one_pair;
    s->queries = &s->one_query;
    s->order = &s->one_order;
    s->todo = &s->one_todo;
    s->paths = s->one_path;
    s->room = 1;
    s->paths_room = KOLV_PATH_MAX;
}

void scan_init(scan *s, kolv_db_context *c, kolv_md_cache *cache, kolv_pool *pool,
               const kolv_ignore *ignore, uint32_t version) {
    s->c = c;
    s->cache = cache;
    s->pool = pool;
    s->ignore = ignore;
    s->version = version;
    s->used = s->paths_used = 0;
    s->files = 0;
    s->attrs_begun = false;
    s->unknown.start.assign(1, 0);
    s->pairs = static_cast<pending_pair *>(std::malloc(BATCH_FILES * sizeof *s->pairs));
    s->queries = static_cast<kolv_digest_query *>(std::malloc(BATCH_FILES * sizeof *s->queries));
    s->order = static_cast<uint32_t *>(std::malloc(2 * BATCH_FILES * sizeof *s->order));
    s->todo = s->order ? s->order + BATCH_FILES : nullptr;
    s->paths = static_cast<char *>(std::malloc(PATH_BYTES));
    s->room = BATCH_FILES;
    s->paths_room = PATH_BYTES;
    s->waiting = nullptr;
    s->waiting_order = nullptr;
    s->waiting_used = s->waiting_room = 0;
    if (!s->pairs || !s->queries || !s->order || !s->paths) {
        std::free(s->pairs);
        std::free(s->queries);
        std::free(s->order);
        std::free(s->paths);
        use_batch_of_one(s);
    }
}

// Gives the batch's room back, leaving the batch of one in its place.
void release_batch(scan *s) {
    if (s->pairs == &s->one_pair)
        return;
    std::free(s->pairs);
    std::free(s->queries);
    std::free(s->order);
    std::free(s->paths);
    use_batch_of_one(s);
}

void scan_free(scan *s) {
    md_cache_abandon(s->pool, s->queries, s->used);   // a walk that failed leaves reads behind
    std::free(s->waiting);
    std::free(s->waiting_order);
    release_batch(s);
}

// Classifies the batch's pairs (listed by ORDER in the order of digest_first; a walk meets a
// name once, so each pair is there once) against id_meta and sets their versions in the new
// version: the pair of a name this walk entered, or one that id_meta lacks, is new; one seen in
// the latest version is still available and keeps its first version; another reappears. 0, or
// -1 after a report with *FAILED set to the file whose pair id_meta holds damaged (the first
// such in walk order) or could not be read.
int classify(scan *s, const uint32_t *order, uint32_t *failed) {
    uint32_t damaged = UINT32_MAX;
    int r = -1;
    kolv_table_reader ids{};
    if (table_reader_open(&ids, s->c->db_id_meta, 0) < 0) {
        *failed = order[0];
        goto finish;
    }
    for (uint32_t i = 0; i < s->used; i++) {
        pending_pair *p = &s->pairs[order[i]];
        p->meta = {s->version, s->version};
        p->state = static_cast<uint8_t>((p->state & NEW_NAME) | PAIR_NEW);
        if (p->state & NEW_NAME)
            continue;
        int f = table_reader_find(&ids, &p->id, sizeof p->id, nullptr, 0, "id_meta::get");
        if (f < 0) {
            *failed = order[i];
            goto finish;
        }
        if (f == 0)
            continue;
        if (ids.vlen != sizeof(kolv_meta)) {
            damaged = std::min(damaged, order[i]);
            continue;
        }
        kolv_meta old;
        std::memcpy(&old, ids.value, sizeof old);
        if (old.last_seen == s->c->version) {
            p->meta.first_seen = old.first_seen;
            p->state = PAIR_STILL;
        } else {
            p->state = PAIR_REAPPEARED;
        }
    }
    *failed = damaged;
    if (damaged != UINT32_MAX) {
        std::fputs("Database inconsistency\n", stderr);
        goto finish;
    }
    r = 0;
finish:
    table_reader_close(&ids);
    return r;
}

// With --verbose, how each file of the batch stands, in walk order.
void print_notes(const scan *s) {
    if (!args.verbose_flag)
        return;
    for (uint32_t i = 0; i < s->used; i++) {
        uint8_t state = s->pairs[i].state & ~NEW_NAME;
        const char *note = state == PAIR_STILL        ? "%s: File still available\n"
                           : state == PAIR_REAPPEARED ? "%s: File reappeared\n"
                                                      : "%s: File is new\n";
        std::fprintf(stderr, note, show_name(s->queries[i].path));
    }
}

// Empties the attribute table of C when it was not written for C's latest version: what it
// holds describes no version this walk follows. 0 or -1.
int begin_attrs(DB *db, int state) {
    if (state != KOLV_ATTRS_STALE)
        return 0;
    uint32_t count = 0;
    int r = db->truncate(db, nullptr, &count, 0);
    if (r != 0) {
        db->err(db, r, "nrecno_attr::truncate()");
        return -1;
    }
    return 0;
}

// Records the attributes of the files of PAIRS[0..N), ORDER listing them by name number (TODO
// is scratch room for N), writing only those whose record is missing or differs. Permission
// bits keep the version in which they were first recorded for the name while they stay the
// same. 0 or -1.
int write_attrs(scan *s, pending_pair *pairs, uint32_t n, const uint32_t *order,
                uint32_t *todo) {
    DB *db = nullptr;
    int state = db_context_attrs(s->c, 1, &db);
    if (state < 0 || (!s->attrs_begun && begin_attrs(db, state) < 0))
        return -1;
    s->attrs_begun = true;
    kolv_table_reader reader{};
    kolv_table_writer writer{};
    uint32_t writes = 0;
    int r = -1;
    if (table_reader_open(&reader, db, 0) < 0)
        goto finish;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t f = order[i];
        kolv_attr *a = &pairs[f].attr;
        const kolv_nrecno *key = &pairs[f].id.nrecno;
        int found = table_reader_find(&reader, key, sizeof *key, nullptr, 0, "nrecno_attr::get");
        if (found < 0)
            goto finish;
        kolv_attr old;
        if (found && reader.vlen == sizeof old) {
            std::memcpy(&old, reader.value, sizeof old);
            if (old.mode == a->mode)
                a->mode_since = old.mode_since;
            if (std::memcmp(&old, a, sizeof old) == 0)
                continue;
        }
        todo[writes++] = f;
    }
    table_reader_close(&reader);   // nothing is added to a table while a reader is open on it
    if (writes > 0 && table_writer_open(&writer, db) < 0)
        goto finish;
    for (uint32_t j = 0; j < writes; j++) {
        uint32_t f = todo[j];
        if (table_writer_put(&writer, &pairs[f].id.nrecno, sizeof(kolv_nrecno), &pairs[f].attr,
                             sizeof(kolv_attr)) < 0)
            goto finish;
    }
    r = 0;
finish:
    table_writer_close(&writer);
    table_reader_close(&reader);
    return r;
}

// Writes the pairs PAIRS[0..N), listed by ORDER in the order of digest_first, to the five pair
// tables and their attributes to the attribute table; TODO is scratch room for N files. 0 or -1
// after a report.
int write_in_key_order(scan *s, pending_pair *pairs, uint32_t n, uint32_t *order,
                       uint32_t *todo) {
    uint32_t failed = 0;
    // write_pairs leaves TODO by name number, the attribute table's order; ORDER is then free.
    return write_pairs(s->c, pairs, n, order, todo, &failed) < 0 ||
                   write_attrs(s, pairs, n, todo, order) < 0
               ? -1
               : 0;
}

// Merges the runs of ORDER[0..N), each listing pairs of PAIRS by digest_first and starting
// where RUNS says (the first at 0), into one list in that order, in ORDER; SPARE is scratch
// room for N. Neighbouring runs are merged pass by pass, from one array into the other.
void merge_runs(const pending_pair *pairs, uint32_t n, const std::vector<uint32_t> &runs,
                uint32_t *order, uint32_t *spare) {
    std::vector<uint32_t> starts = runs, next;
    starts.push_back(n);
    uint32_t *from = order, *to = spare;
    auto less = [pairs](uint32_t a, uint32_t b) { return digest_first(pairs, a, b); };
    while (starts.size() > 2) {
        next.clear();
        size_t i = 0;
        for (; i + 2 < starts.size(); i += 2) {
            std::merge(from + starts[i], from + starts[i + 1], from + starts[i + 1],
                       from + starts[i + 2], to + starts[i], less);
            next.push_back(starts[i]);
        }
        if (i + 1 < starts.size()) {   // a run left over: copied as it is
            std::copy(from + starts[i], from + starts[i + 1], to + starts[i]);
            next.push_back(starts[i]);
        }
        next.push_back(n);
        starts.swap(next);
        std::swap(from, to);
    }
    if (from != order)
        std::copy(from, from + n, order);
}

// Writes the waiting pairs and empties the list. 0 or -1 after a report.
int write_waiting(scan *s) {
    uint32_t n = s->waiting_used;
    s->waiting_used = 0;
    if (n == 0)
        return 0;
    uint32_t *order = s->waiting_order, *todo = s->waiting_order + n;
    merge_runs(s->waiting, n, s->waiting_runs, order, todo);
    s->waiting_runs.clear();
    return write_in_key_order(s, s->waiting, n, order, todo);
}

// Grows the waiting list to room for WANT pairs. False when memory runs out.
bool grow_waiting(scan *s, uint64_t want) {
    if (want > UINT32_MAX / 2)
        return false;
    auto *pairs =
        static_cast<pending_pair *>(std::realloc(s->waiting, want * sizeof(pending_pair)));
    if (!pairs)
        return false;
    s->waiting = pairs;
    auto *order =
        static_cast<uint32_t *>(std::realloc(s->waiting_order, 2 * want * sizeof(uint32_t)));
    if (!order)
        return false;
    s->waiting_order = order;
    s->waiting_room = static_cast<uint32_t>(want);
    return true;
}

// Puts the batch's pairs, in walk order, at the end of the waiting list, which doubles when
// full, and the batch's order (S->ORDER, by digest_first) as the list's next run. When memory
// runs out what waits is written now, and the batch too if it still does not fit. 0 or -1.
int keep_pairs(scan *s) {
    s->c->modified = 1;
    uint32_t n = s->used;
    if (s->waiting_room - s->waiting_used < n &&
        !grow_waiting(s, std::max<uint64_t>(2 * (uint64_t)s->waiting_room,
                                            (uint64_t)s->waiting_used + n))) {
        if (write_waiting(s) < 0)
            return -1;
        if (s->waiting_room < n)
            return write_in_key_order(s, s->pairs, n, s->order, s->todo);
    }
    std::memcpy(s->waiting + s->waiting_used, s->pairs, n * sizeof *s->pairs);
    s->waiting_runs.push_back(s->waiting_used);
    for (uint32_t i = 0; i < n; i++)
        s->waiting_order[s->waiting_used + i] = s->waiting_used + s->order[i];
    s->waiting_used += n;
    return 0;
}

// Enters the names the walk met that no record held, and that are not indexed yet, in the
// name index. They are grouped by their count alone, never by where a batch ended, so that
// the index comes out the same whether files are recorded one by one or in batches. 0 or -1.
int index_unknown_names(scan *s) {
    size_t n = s->unknown_numbers.size();
    if (n == 0)
        return 0;
    s->unknown_records.resize(n);
    for (size_t j = 0; j < n; j++)
        s->unknown_records[j] = static_cast<uint32_t>(j);
    if (index_new_names(s->c, &s->unknown, s->unknown_records.data(), s->unknown_numbers.data(),
                        n) < 0)
        return -1;
    s->unknown.chars.clear();
    s->unknown.start.assign(1, 0);
    s->unknown_numbers.clear();
    return 0;
}

// Records every file of the batch: its digest from the cache or the file, its pair classified
// and, with its attributes, put on the waiting list, then its cache entry; and empties the
// batch. A failure leaves the cache with the entries of the files before the one that failed,
// and with that file's own when the failure came after its digest. 0 or -1.
int flush_batch(scan *s) {
    if (s->used == 0)
        return 0;
    uint32_t failed = 0, stored = s->used;
    int r = md_cache_digests(s->cache, s->pool, s->queries, s->used, &failed);
    if (r < 0) {
        stored = failed;
    } else {
        for (uint32_t i = 0; i < s->used; i++)
            std::memcpy(s->pairs[i].id.md.digest, s->queries[i].digest, sizeof(kolv_md));
        sort_pairs(s->pairs, s->used, s->order, digest_key, digest_first);
        r = classify(s, s->order, &failed);
        if (r == 0) {
            print_notes(s);
            if ((r = keep_pairs(s)) < 0)
                failed = s->used - 1;
        }
        if (r < 0)
            stored = failed + 1;
    }
    md_cache_store(s->cache, s->queries, stored);
    progress_done(s->used);
    s->used = s->paths_used = 0;
    s->c->modified = 1;
    return r;
}

// True when this process may read the entry NAME of DIR, which lstat described as ST. A file
// of the effective user that its owner may read needs no question to the kernel: for the owner,
// the permission bits are the whole answer. Others are asked of the kernel.
bool may_read(int dir, const char *name, const struct stat *st) {
    static const uid_t euid = geteuid();
    if (st->st_uid == euid && (st->st_mode & S_IRUSR))
        return true;
    return faccessat(dir, name, R_OK, AT_EACCESS) == 0;
}

// Takes the regular file PATH, which lstat described as ST, into the batch; UNREADABLE tells
// that this process may not read it (asked only with a cache). Its name is looked up now, and
// one that no record holds appended to the name table, so that new names are numbered in walk
// order; it is indexed in a group of such names or after the walk (a walk meets each name
// once: none of them is looked up before it is indexed). 0 or -1.
int record_file(scan *s, const char *path, const struct stat *st, bool unreadable_file) {
    kolv_name recorded;
    kolv_nrecno nrecno{0};
    size_t len = std::strlen(path);   // entry_path kept it below 260 bytes
    std::memset(&recorded, 0, sizeof recorded);
    std::memcpy(recorded.path, path, len);
    int found = get_nrecno_by_name(s->c, &recorded, &nrecno, 0);
    if (found < 0 || (found == 0 && append_new_name(s->c, path, len, &nrecno) < 0))
        return -1;

    // The cache could answer for a file the run may not read: such a file is opened, after
    // every file before it has been recorded, so that its failure comes where it would come
    // if each file were recorded on its own.
    int unreadable = s->cache && unreadable_file;
    if ((unreadable || s->used == s->room || s->paths_room - s->paths_used <= len) &&
        flush_batch(s) < 0)
        return -1;
    uint32_t i = s->used++;
    char *stored = s->paths + s->paths_used;
    std::memcpy(stored, path, len + 1);
    s->paths_used += static_cast<uint32_t>(len + 1);
    std::memset(&s->pairs[i], 0, sizeof s->pairs[i]);
    s->pairs[i].id.nrecno = nrecno;
    s->pairs[i].state = found == 0 ? NEW_NAME : 0;
    if (found == 0) {
        s->unknown_numbers.push_back(nrecno.recno);
        s->unknown.chars.insert(s->unknown.chars.end(), path, path + len);
        s->unknown.start.push_back(static_cast<uint32_t>(s->unknown.chars.size()));
        if (s->unknown_numbers.size() == NAMES_TOGETHER && index_unknown_names(s) < 0)
            return -1;
    }
    s->pairs[i].attr = {static_cast<uint32_t>(st->st_mode & 0777), s->version,
                   static_cast<int64_t>(st->st_mtim.tv_sec),
                   static_cast<uint32_t>(st->st_mtim.tv_nsec), 0};
    md_cache_query(&s->queries[i], st, stored, unreadable);
    md_cache_read_ahead(s->cache, s->pool, s->queries, s->used);
    // With --verbose each file is recorded on its own, so that its note comes before anything
    // the next file brings.
    return args.verbose_flag ? flush_batch(s) : 0;
}

// ---- The walker --------------------------------------------------------------------------------
// The tree is walked depth first on a thread of its own, which hands the entries over in walk
// order, in parts, to the thread that records them. That one alone touches the snapshot, prints
// and decides: it meets every entry, failure and interruption where the walk met it, and so says
// and records all in the order a walk on one thread gives. The walker stops after anything that
// ends the run.
// A directory is listed whole (read to its end, each entry looked at and stat'ed) before the
// walk goes through it. Lister threads list the directories the walk enters next ahead of it,
// so that the kernel's work on the entries runs on several cores; the walk lists a directory
// itself when no lister has taken it yet, and waits only for one a lister is listing.

// What the walker found.
enum class walk_event : uint8_t {
    entry,            // an entry of a directory
    opendir_failed,   // the directory at PATH could not be opened (ERR)
    readdir_failed,   // the directory at PATH could not be read to its end (ERR)
    stopped,          // the run was interrupted where the next entry would come
};

// What the walker made of an entry.
enum class look : uint8_t {
    none,       // the rules leave it out whatever its kind: never looked at
    too_long,   // its path does not fit a record
    stat,       // stat'ed: ERR and ST hold the outcome
};

struct walk_item {
    walk_event event;
    look how;
    bool out_file, out_dir;   // the rules leave it out as a file, as a directory
    bool unreadable;          // with a cache: a regular file this process may not read
    int err;                  // errno of the stat or of the failure, else 0
    uint32_t root, name;      // where its directory's path and its name begin in the part's
                              // TEXT; for a failure ROOT is the directory's path
    uint32_t path;            // where its path begins in TEXT, unless it is too long
    struct stat st;
};

// Items in walk order and the text they point into.
struct walk_part {
    std::vector<walk_item> items;
    std::vector<char> text;
    uint32_t root = UINT32_MAX;   // the path last added to TEXT as a root
};

// Items a part holds at most, and parts handed over and not yet taken at most.
constexpr size_t PART_ITEMS = 256;
constexpr size_t PARTS_AHEAD = 16;

// Listings made and not yet left by the walk at most, in directories and in entries, beyond
// which the listers wait: what waits ahead of the walk stays small however large the tree, and
// so do the directories held open.
constexpr uint32_t AHEAD_DIRS = 128;
constexpr size_t AHEAD_ENTRIES = 1u << 14;

// Lister threads at most, besides the walker's own.
constexpr unsigned LISTERS_MAX = 3;

struct dir_listing;

// An entry of a listed directory: a walk item's entry but for its directory's path, which is
// the listing's. NAME and PATH point into the listing's TEXT.
struct listed_entry {
    walk_item item;
    std::unique_ptr<dir_listing> sub;   // the directory the walk enters after the entry
};

enum class list_state : uint8_t { waiting, listing, listed };

// A directory the walk goes through: its entries once listed, in the order it was read, up to
// the first one that ends the walk, and how its reading ended.
struct dir_listing {
    dir_listing *parent = nullptr;   // whose directory holds it; null for the top
    std::string path;                // "." for the top
    std::vector<uint32_t> place;     // where the walk meets it: the entry it is in each
                                     // directory above, from the top down
    uint32_t name = 0;               // its name in the parent's TEXT
    int fd = -1;                     // the directory, held from its listing (given for the
                                     // top) while directories beneath it are to be opened
    std::vector<listed_entry> entries;
    std::vector<char> text;
    walk_event end = walk_event::entry;   // entry: read to its end; else the failure (END_ERR)
    int end_err = 0;                      // that comes after the entries
    list_state state = list_state::waiting;   // under the walker's lock
    ~dir_listing() {
        if (fd >= 0)
            close(fd);
    }
};

// A directory the walk is in, with the next of its entries to hand over.
struct walk_frame {
    std::unique_ptr<dir_listing> listing;
    size_t next;
};

// Walk order of listings: a directory before those below it, and before those below the
// entries after its own.
struct met_before {
    bool operator()(const dir_listing *a, const dir_listing *b) const {
        return a->place < b->place;
    }
};

struct walker {
    const kolv_ignore *ignore;
    bool ask_read;                  // unreadable files are looked for (there is a cache)
    std::unique_ptr<dir_listing> top;   // the top, until the walk enters it
    std::vector<walk_frame> frames;   // the directories the walk is in, the innermost last
    bool ended = false;             // nothing follows the items made
    // Between the threads.
    std::mutex lock;
    std::condition_variable changed;   // parts made or taken, the walk's end
    std::condition_variable work;      // listings to make, room ahead, the listers' end
    std::condition_variable listed;    // a listing made
    std::deque<std::unique_ptr<walk_part>> parts;   // made, not yet taken
    std::set<dir_listing *, met_before> jobs;   // listings to make, in walk order
    uint32_t ahead_dirs = 0;           // listings made and not yet left by the walk
    size_t ahead_entries = 0;          // and their entries
    bool listing_over = false;         // the listers are to stop
    bool done = false;                 // the walker made its last part
    bool quit = false;                 // the recording thread wants no more
    bool threaded = false;
    pthread_t thread;
    std::vector<pthread_t> listers;
};

uint32_t add_text(std::vector<char> *text, const char *s) {
    uint32_t at = static_cast<uint32_t>(text->size());
    text->insert(text->end(), s, s + std::strlen(s) + 1);
    return at;
}

// Lists the entry NAME of the directory L is reading: what the rules say of it and its stat,
// and for a directory the walk enters, that directory's listing to come. False when the entry
// ends the walk.
bool list_entry(const walker *w, dir_listing *l, const char *name) {
    l->entries.emplace_back();
    walk_item *item = &l->entries.back().item;
    item->event = walk_event::entry;
    item->name = add_text(&l->text, name);
    size_t len = (l->path == "." ? 0 : l->path.size() + 1) + std::strlen(name);
    if (len >= KOLV_PATH_MAX) {
        item->how = look::too_long;
        return false;
    }
    char path[KOLV_PATH_MAX];
    entry_path(path, l->path.c_str(), name);   // it fits, as measured
    item->path = add_text(&l->text, path);
    item->out_file = ignore_path(w->ignore, path, false);
    item->out_dir = ignore_path(w->ignore, path, true);
    if (item->out_file && item->out_dir) {
        item->how = look::none;
        return true;
    }
    item->how = look::stat;
    int dir = l->fd;
    if (fstatat(dir, name, &item->st, AT_SYMLINK_NOFOLLOW) < 0) {
        item->err = errno;
        return item->err == ENOENT;
    }
    if (S_ISREG(item->st.st_mode) && !item->out_file && w->ask_read)
        item->unreadable = !may_read(dir, name, &item->st);
    if (!S_ISDIR(item->st.st_mode) || item->out_dir)
        return true;
    auto sub = std::make_unique<dir_listing>();
    sub->parent = l;
    sub->place = l->place;
    sub->place.push_back(static_cast<uint32_t>(l->entries.size() - 1));
    sub->path = path;
    sub->name = item->name;
    l->entries.back().sub = std::move(sub);
    return true;
}

// Reads the directory D of L to its end, listing its entries.
void read_entries(const walker *w, dir_listing *l, DIR *d) {
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            // A directory that cannot be read to its end would leave files out of the
            // snapshot, and a later merge would delete them on the other side.
            if (errno != 0) {
                l->end = walk_event::readdir_failed;
                l->end_err = errno;
            }
            return;
        }
        // Hidden names, .kolvignore among them, are never recorded.
        if (e->d_name[0] == '.')
            continue;
        if (interrupted) {
            l->end = walk_event::stopped;
            return;
        }
        if (!list_entry(w, l, e->d_name))
            return;
    }
}

// Opens and reads the directory of L, listing its entries. A directory below the top is opened
// beneath its parent, never through a link put there since. It is read through a descriptor of
// its own, closed with its reading buffer once read; L keeps the directory only while
// directories beneath it are to be opened.
void list_dir(const walker *w, dir_listing *l) {
    if (l->parent)
        l->fd = openat(l->parent->fd, &l->parent->text[l->name],
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int reading = l->fd < 0 ? -1 : fcntl(l->fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = reading < 0 ? nullptr : fdopendir(reading);
    if (!d) {
        l->end = walk_event::opendir_failed;
        l->end_err = errno;
        if (reading >= 0)
            close(reading);
        if (l->fd >= 0)
            close(l->fd);
        l->fd = -1;
        return;
    }
    read_entries(w, l, d);
    closedir(d);
    bool subs = std::any_of(l->entries.begin(), l->entries.end(),
                            [](const listed_entry &e) { return e.sub != nullptr; });
    if (!subs) {
        close(l->fd);
        l->fd = -1;
    }
}

bool room_ahead(const walker *w) {
    return w->ahead_dirs < AHEAD_DIRS && w->ahead_entries < AHEAD_ENTRIES;
}

// Under W's lock: L is listed; the directories it holds wait to be listed.
void finish_listing(walker *w, dir_listing *l) {
    l->state = list_state::listed;
    w->ahead_dirs++;
    w->ahead_entries += l->entries.size();
    for (listed_entry &e : l->entries)
        if (e.sub)
            w->jobs.insert(e.sub.get());
    w->listed.notify_all();
    w->work.notify_all();
}

void *lister_thread(void *arg) {
    walker *w = static_cast<walker *>(arg);
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->work.wait(hold, [w] { return w->listing_over || (!w->jobs.empty() && room_ahead(w)); });
        if (w->listing_over)
            break;
        // The first in walk order is the one the walk will need soonest.
        dir_listing *l = *w->jobs.begin();
        w->jobs.erase(w->jobs.begin());
        l->state = list_state::listing;
        hold.unlock();
        list_dir(w, l);
        hold.lock();
        finish_listing(w, l);
    }
    return nullptr;
}

// Makes sure that L, which the walk enters now, is listed: on this thread when no lister has
// taken it, else by waiting for the lister.
void await_listing(walker *w, dir_listing *l) {
    std::unique_lock<std::mutex> hold(w->lock);
    if (l->state == list_state::waiting) {
        w->jobs.erase(l);   // the top was never there
        l->state = list_state::listing;
        hold.unlock();
        list_dir(w, l);
        hold.lock();
        finish_listing(w, l);
        return;
    }
    w->listed.wait(hold, [l] { return l->state == list_state::listed; });
}

// Enters the directory L (taken over) as the innermost the walk is in.
void enter_listing(walker *w, std::unique_ptr<dir_listing> l) {
    await_listing(w, l.get());
    w->frames.push_back(walk_frame{std::move(l), 0});
}

// Leaves the innermost directory the walk is in, making room ahead for the listers.
void leave_listing(walker *w) {
    std::unique_ptr<dir_listing> l = std::move(w->frames.back().listing);
    w->frames.pop_back();
    std::lock_guard<std::mutex> hold(w->lock);
    w->ahead_dirs--;
    w->ahead_entries -= l->entries.size();
    w->work.notify_all();
}

// Adds an item of EVENT whose directory is ROOT, and returns it.
walk_item *add_item(walk_part *p, walk_event event, const char *root) {
    if (p->root == UINT32_MAX || std::strcmp(root, &p->text[p->root]) != 0)
        p->root = add_text(&p->text, root);
    p->items.push_back(walk_item{});
    walk_item *item = &p->items.back();
    item->event = event;
    item->root = p->root;
    return item;
}

// Hands the listed entry E of the directory L over in P. False when it ends the walk.
bool add_entry(walk_part *p, const dir_listing *l, const listed_entry *e) {
    walk_item *item = add_item(p, walk_event::entry, l->path.c_str());
    uint32_t root = item->root;
    *item = e->item;
    item->root = root;
    item->name = 0;
    if (e->item.how == look::too_long) {
        item->name = add_text(&p->text, &l->text[e->item.name]);
        return false;
    }
    item->path = add_text(&p->text, &l->text[e->item.path]);
    return e->item.how != look::stat || e->item.err == 0 || e->item.err == ENOENT;
}

// Walks on until P holds a part's items or the walk ends.
void walk_on(walker *w, walk_part *p) {
    while (!w->ended && p->items.size() < PART_ITEMS) {
        if (w->top) {
            enter_listing(w, std::move(w->top));
            continue;
        }
        if (w->frames.empty()) {
            w->ended = true;
            break;
        }
        walk_frame *top = &w->frames.back();
        const dir_listing *l = top->listing.get();
        if (top->next == l->entries.size()) {
            if (l->end != walk_event::entry) {
                add_item(p, l->end, l->path.c_str())->err = l->end_err;
                w->ended = true;
                break;
            }
            leave_listing(w);
            continue;
        }
        if (interrupted) {
            add_item(p, walk_event::stopped, l->path.c_str());
            w->ended = true;
            break;
        }
        listed_entry *e = &top->listing->entries[top->next++];
        if (!add_entry(p, l, e)) {
            w->ended = true;
            break;
        }
        if (e->sub)
            enter_listing(w, std::move(e->sub));
    }
}

// Stops the listers and waits for them.
void stop_listers(walker *w) {
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->listing_over = true;
        w->work.notify_all();
    }
    for (pthread_t t : w->listers)
        pthread_join(t, nullptr);
    w->listers.clear();
}

void *walker_thread(void *arg) {
    walker *w = static_cast<walker *>(arg);
    while (!w->ended) {
        std::unique_ptr<walk_part> p(new (std::nothrow) walk_part);
        if (p) {
            p->items.reserve(PART_ITEMS);
            walk_on(w, p.get());
        }
        std::unique_lock<std::mutex> hold(w->lock);
        w->changed.wait(hold, [w] { return w->quit || w->parts.size() < PARTS_AHEAD; });
        if (w->quit || !p)
            break;   // without memory the recording thread walks on itself
        w->parts.push_back(std::move(p));
        w->changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(w->lock);
    w->done = true;
    if (w->ended)
        w->listing_over = true;   // nothing more is listed for a walk that ended
    w->work.notify_all();
    w->changed.notify_all();
    return nullptr;
}

// The listers a walk starts: one for each core but the walker's, at most LISTERS_MAX.
unsigned listers_wanted() {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores <= 1 ? 0 : std::min<unsigned>(LISTERS_MAX, static_cast<unsigned>(cores - 1));
}

// Starts W on the directory FD (taken over), the top of the walk: its walker thread and
// listers. A failure to read the top is the walk's first item.
void walker_start(walker *w, int fd, const kolv_ignore *ignore, bool ask_read) {
    w->ignore = ignore;
    w->ask_read = ask_read;
    w->top = std::make_unique<dir_listing>();   // listed by the walk as it enters it
    w->top->path = ".";
    w->top->fd = fd;
    for (unsigned i = listers_wanted(); i > 0; i--) {
        pthread_t t;
        if (pthread_create(&t, nullptr, lister_thread, w) == 0)
            w->listers.push_back(t);
    }
    w->threaded = pthread_create(&w->thread, nullptr, walker_thread, w) == 0;
}

// The next part of the walk into *P: true, or false after the last one. Without a walker
// thread (or once it gave up for want of memory) this thread walks on itself.
bool walker_next(walker *w, std::unique_ptr<walk_part> *p) {
    if (w->threaded) {
        std::unique_lock<std::mutex> hold(w->lock);
        w->changed.wait(hold, [w] { return w->done || !w->parts.empty(); });
        if (!w->parts.empty()) {
            *p = std::move(w->parts.front());
            w->parts.pop_front();
            w->changed.notify_all();
            return true;
        }
    }
    if (w->ended)
        return false;
    (*p)->items.clear();
    (*p)->text.clear();
    (*p)->root = UINT32_MAX;
    walk_on(w, p->get());
    return true;
}

// Stops W's threads, if any, and closes the directories it holds.
void walker_stop(walker *w) {
    if (w->threaded) {
        {
            std::lock_guard<std::mutex> hold(w->lock);
            w->quit = true;
            w->changed.notify_all();
        }
        pthread_join(w->thread, nullptr);
        w->threaded = false;
    }
    stop_listers(w);
    w->top.reset();
    w->frames.clear();
    w->jobs.clear();
}

// ---- Recording what the walker found ------------------------------------------------------------

// Handles the entry ITEM of the part P. 0 or -1. Whatever it reports, it reports after the
// batch is written, so that messages come in the order of the files they concern.
int visit_entry(scan *s, const walk_part *p, const walk_item *item) {
    if (interrupted) {
        if (flush_batch(s) < 0)
            return -1;
        canceled();   // after the messages of the files already seen
        return -1;
    }
    progress_tick();
    if (item->how == look::too_long) {
        char path[KOLV_PATH_MAX];
        if (flush_batch(s) == 0)
            entry_path(path, &p->text[item->root], &p->text[item->name]);   // says it is
        return -1;
    }
    const char *path = &p->text[item->path];
    // What the rules leave out whatever its kind is not even looked at.
    if (item->how == look::none)
        return 0;
    // An entry that vanished since the directory was read is simply gone. Any other failure
    // fails the run: a snapshot that silently lacks a file would tell the other side that the
    // file was deleted.
    if (item->err != 0) {
        if (flush_batch(s) < 0)
            return -1;
        std::fprintf(stderr, "stat(%s) failed: %s\n", path, std::strerror(item->err));
        return item->err == ENOENT ? 0 : -1;
    }
    // A directory is entered by the walker, unless the rules leave it out; its entries follow.
    if (!S_ISREG(item->st.st_mode) || item->out_file)
        return 0;
    s->files++;
    progress_count();
    return record_file(s, path, &item->st, item->unreadable);
}

// Handles the item ITEM of the part P. 0, or -1 when the walk ends there.
int take_item(scan *s, const walk_part *p, const walk_item *item) {
    const char *path = &p->text[item->root];
    switch (item->event) {
    case walk_event::entry:
        return visit_entry(s, p, item);
    case walk_event::opendir_failed:
        if (flush_batch(s) == 0)
            std::fprintf(stderr, "opendir(\"%s\"): %s\n", path, std::strerror(item->err));
        return -1;
    case walk_event::readdir_failed:
        if (flush_batch(s) == 0)
            std::fprintf(stderr, "readdir(\"%s\"): %s\n", path, std::strerror(item->err));
        return -1;
    case walk_event::stopped:
        break;
    }
    if (flush_batch(s) < 0)
        return -1;
    canceled();   // after the messages of the files already seen
    return -1;
}

// Walks the directory FD (which it takes over), the top of the tree, recording what the rules
// let through. 0 or -1.
int walk_tree(scan *s, int fd) {
    walker w;
    std::unique_ptr<walk_part> p(new (std::nothrow) walk_part);
    if (!p) {
        close(fd);
        std::fputs("Out of memory\n", stderr);
        return -1;
    }
    walker_start(&w, fd, s->ignore, s->cache != nullptr);
    int r = 0;
    while (r == 0 && walker_next(&w, &p))
        for (size_t i = 0; r == 0 && i < p->items.size(); i++)
            r = take_item(s, p.get(), &p->items[i]);
    walker_stop(&w);
    return r;
}

// Walks the working directory recursively, recording every regular file as seen in VERSION
// but those the rules of its .kolvignore and of --ignore leave out, which *IGNORE gets, and
// counts them into *FILES; *ATTRS is set when their attributes were recorded. 0 or -1.
int iterate_dir(kolv_db_context *c, kolv_md_cache *cache, uint32_t version, uint64_t *files,
                kolv_ignore *ignore, bool *attrs) {
    kolv_tree tree;
    if (tree_open(&tree, ".") != 0) {
        std::fprintf(stderr, "opendir(\".\"): %s\n", std::strerror(errno));
        return -1;
    }
    if (ignore_read_file(ignore, tree.fd) < 0) {
        tree_close(&tree);
        return -1;
    }
    ignore_add_patterns(ignore, args.ignore_arg.values, args.ignore_arg.count);
    int fd = fcntl(tree.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "opendir(\".\"): %s\n", std::strerror(errno));
        tree_close(&tree);
        return -1;
    }
    kolv_pool *pool = pool_open(&tree);
    if (!pool) {
        close(fd);
        tree_close(&tree);
        return -1;
    }
    scan s;
    scan_init(&s, c, cache, pool, ignore, version);
    int r = walk_tree(&s, fd) < 0 || flush_batch(&s) < 0 ? -1 : 0;
    // After the last batch (and only then: a walk that failed may leave reads under way in the
    // batch) its room, some 20 MB, is given back before the pairs, which take the most memory
    // the run holds, are written.
    if (r == 0) {
        release_batch(&s);
        r = index_unknown_names(&s) < 0 || write_waiting(&s) < 0 ? -1 : 0;
    }
    *files = s.files;
    *attrs = s.attrs_begun;
    scan_free(&s);
    pool_close(pool);
    tree_close(&tree);
    return r;
}

}  // namespace

int update(kolv_db_context *c, kolv_md_cache *cache, uint64_t *held) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    kolv_version version = {c->version + 1};
    kolv_timestamp stamp = {now};
    uint64_t files = 0, expected = 0;
    kolv_ignore ignore;
    bool attrs = false;

    // The latest version's files are about what the walk will find: they give the estimate of
    // the time left. Counted only when the line is shown.
    if (progress_shown() && count_current_files(c, &expected) < 0)
        return -1;
    progress_begin("files examined", expected);
    int walked = iterate_dir(c, cache, version.v, &files, &ignore, &attrs);
    progress_end();
    if (walked < 0)
        return -1;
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

    if (db_context_set_ignore_rules(c, ignore.text.data(), ignore.text.size()) < 0)
        return -1;
    // The attribute table now describes the new version; without this record it is read as
    // describing none.
    kolv_nrecno valid_key = {KOLV_ATTR_VALID_RECNO};
    if (attrs && dbput(c->db_nrecno_attr, &valid_key, sizeof valid_key, &version,
                       sizeof version, 0) < 0)
        return -1;
    if (attrs)
        c->attrs = KOLV_ATTRS_VALID;
    c->version = version.v;
    c->timestamp = now;
    c->modified = 1;
    if (args.verbose_flag)
        std::fprintf(stderr, "Wrote version %u.\n", version.v);
    return 0;
}
