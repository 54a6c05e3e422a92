// cache.cc — the per-repository digest cache: a B-tree file mapping a file's identity (device,
// inode, modification time, size) to its digest and the time it was stored. Lookups try the
// preferred key variant, then the other. A run of many large batches reads the file once, in key
// order, into a copy in memory that answers its later lookups. A run writes only new and moved
// entries; it keeps the keys of all it used in memory (for an entry of the copy, a mark), so
// that the purge after it keeps exactly what it saw. Files the cache cannot answer for are read
// on a pool's workers; their answers are taken, and reported, in the order asked.
#include "cache.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <new>
#include <pthread.h>
#include <string>
#include <vector>

#include "anchor.h"
#include "cmdline.h"
#include "md5util.h"
#include "pool.h"
#include "signals.h"
#include "table.h"

namespace {

// The key is compared as raw bytes: it is always built from a zeroed record so that the padding
// after `date` is zero.
struct kolv_cache_key {
    uint64_t dev;     // device number, or NO_DEVICE
    uint64_t inode;
    uint32_t date;    // modification time, whole seconds
    uint32_t pad;
    uint64_t size;
};
static_assert(sizeof(kolv_cache_key) == 32, "cache key layout");

struct kolv_cache_data {
    unsigned char digest[16];
    uint32_t timestamp;   // when the digest was stored (an older kolv: when it last used it)
};
static_assert(sizeof(kolv_cache_data) == 20, "cache value layout");

constexpr uint64_t NO_DEVICE = ~(uint64_t)0;

constexpr int DIR_UNSET = -2;   // a query's DIR before open_directories has seen it

// The 8 bytes at P read as one big-endian number: numbers so read compare as the bytes do, and
// keys, compared as raw bytes, compare as the numbers their words make, word after word.
uint64_t ordered_word(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

// The rest of a key the run used, after its device: its inode, modification time and size
// words (the padding is always zero), as ordered_word reads them. Keys of one device compare
// as these fields do, in the order inode, time, size.
struct __attribute__((packed)) used_tail {
    uint64_t inode, size;
    uint32_t date;
};
static_assert(sizeof(used_tail) == 20, "used key layout");

used_tail tail_of(const unsigned char *key) {
    return {ordered_word(key + 8), ordered_word(key + 24),
            static_cast<uint32_t>(ordered_word(key + 16) >> 32)};
}

bool tail_less(const used_tail &a, const used_tail &b) {
    if (a.inode != b.inode)
        return a.inode < b.inode;
    if (a.date != b.date)
        return a.date < b.date;
    return a.size < b.size;
}

// A query of a batch by its key, for the lookups in key order: the key's words as
// ordered_word reads them, and the query's index.
struct ordered_query {
    uint64_t w[4];
    uint32_t i;
};

bool before(const ordered_query &a, const ordered_query &b) {
    for (int j = 0; j < 4; j++)
        if (a.w[j] != b.w[j])
            return a.w[j] < b.w[j];
    return false;
}

// The tails of the keys a run used on one device value (or NO_DEVICE), in blocks of USED_BLOCK
// that never grow: a million files take about 20 MB, and never twice that while they come in.
constexpr uint32_t USED_BLOCK = 1u << 16;

struct used_device {
    uint64_t dev;
    std::vector<std::vector<used_tail>> blocks;
};

// An entry of the cache as read into memory: the tail of its key, its stamp and its digest.
struct __attribute__((packed)) held_entry {
    used_tail tail;
    uint32_t stamp;
    unsigned char digest[16];
};
static_assert(sizeof(held_entry) == 40, "held entry layout");

// The entries of one device value: ENTRIES[BEGIN..END) of the copy.
struct held_device {
    uint64_t dev;
    uint32_t begin, end;
};

// Batches of at least this many queries are large; the second large batch of a run has the
// cache read into memory, in one pass in key order. A batch spans the whole key range (inodes
// are scattered by the key's byte order), so that each batch looked up in the file would pass
// through all of it.
constexpr uint32_t LARGE_BATCH = 4096;

// The cache's entries as they stood when it was read, kept as the run changes them, and the
// keys the run wrote that the copy lacks, as a set of hashes (zero: an empty slot). A key the
// copy lacks is looked up in the file only when its hash is in the set.
struct held_cache {
    bool built = false;
    uint32_t large_batches = 0;
    std::vector<held_entry> entries;   // in key order
    std::vector<held_device> devices;  // in key order
    std::vector<uint64_t> added;       // open addressing; a power of two in size, or empty
    size_t added_count = 0;
    std::vector<uint8_t> used;         // per entry: the run used it (its key is not noted)
};

}  // namespace

// What the purge's read of the cache found: how it ended (GATHERED, TOO_MANY, or
// GATHER_FAILED with the library's code ERR on what TAG names), and the keys to delete.
struct stale_keys {
    int r = 0;
    int err = 0;
    const char *tag = nullptr;
    std::vector<kolv_cache_key> doomed;
};

struct kolv_cache_run {
    std::vector<used_device> used;      // one per device value met: the usual run has one
    size_t last = 0;                    // the device of the latest key noted
    std::vector<ordered_query> asked;   // scratch room: a batch's queries in key order
    std::vector<uint32_t> order;        // scratch room: a batch's writes in key order
    held_cache held;                    // the cache in memory, once a run is large
    // The purge's read, when it runs ahead on a thread of its own (md_cache_vacuum_ahead).
    bool gathering = false;
    pthread_t gatherer;
    stale_keys gathered;
};

namespace {

// Notes the key KEY as used by the run R.
void note_used(kolv_cache_run *r, const unsigned char *key) {
    uint64_t dev;
    std::memcpy(&dev, key, sizeof dev);
    if (r->used.empty() || r->used[r->last].dev != dev) {
        r->last = 0;
        while (r->last < r->used.size() && r->used[r->last].dev != dev)
            r->last++;
        if (r->last == r->used.size())
            r->used.push_back({dev, {}});
    }
    auto &blocks = r->used[r->last].blocks;
    if (blocks.empty() || blocks.back().size() == USED_BLOCK) {
        blocks.emplace_back();
        blocks.back().reserve(USED_BLOCK);
    }
    blocks.back().push_back(tail_of(key));
}

// A hash of the 32-byte key KEY, never zero (zero marks an empty slot of the added set).
uint64_t key_hash(const unsigned char *key) {
    uint64_t h = 0x9e3779b97f4a7c15u;
    for (int i = 0; i < 4; i++) {
        uint64_t w;
        std::memcpy(&w, key + 8 * i, sizeof w);
        h = (h ^ w) * 0xff51afd7ed558ccdu;
        h ^= h >> 33;
    }
    return h | 1;
}

// Where the hash H is, or would go, in the added set TABLE (a power of two in size, not full).
size_t added_slot(const std::vector<uint64_t> &table, uint64_t h) {
    size_t mask = table.size() - 1, i = h & mask;
    while (table[i] != 0 && table[i] != h)
        i = (i + 1) & mask;
    return i;
}

bool added_has(const held_cache *h, const unsigned char *key) {
    if (h->added.empty())
        return false;
    return h->added[added_slot(h->added, key_hash(key))] != 0;
}

// Puts KEY's hash into H's added set, which doubles when half full.
void added_put(held_cache *h, const unsigned char *key) {
    if (2 * (h->added_count + 1) > h->added.size()) {
        std::vector<uint64_t> grown(std::max<size_t>(1024, 2 * h->added.size()));
        for (uint64_t v : h->added)
            if (v != 0)
                grown[added_slot(grown, v)] = v;
        h->added.swap(grown);
    }
    size_t i = added_slot(h->added, key_hash(key));
    if (h->added[i] == 0)
        h->added_count++;
    h->added[i] = key_hash(key);
}

// The entry of H's copy under KEY, or null. *CURSOR is where the search starts: every entry
// before it is known to come before KEY (0 knows nothing); it is left where KEY is or would go,
// so that keys asked in key order are found by short steps from the last.
held_entry *held_find(held_cache *h, const unsigned char *key, size_t *cursor) {
    uint64_t dev;
    std::memcpy(&dev, key, sizeof dev);
    const held_device *d = nullptr;
    for (const held_device &x : h->devices)
        if (x.dev == dev)
            d = &x;
    if (!d)
        return nullptr;
    used_tail t = tail_of(key);
    held_entry *e = h->entries.data();
    size_t lo = std::clamp<size_t>(*cursor, d->begin, d->end), hi = d->end, step = 1;
    while (lo + step < hi && tail_less(e[lo + step].tail, t)) {
        lo += step;
        step *= 2;
    }
    size_t top = std::min(lo + step + 1, hi);
    held_entry *at = std::lower_bound(e + lo, e + top, t, [](const held_entry &x,
                                                             const used_tail &y) {
        return tail_less(x.tail, y);
    });
    *cursor = static_cast<size_t>(at - e);
    return at != e + top && !tail_less(t, at->tail) ? at : nullptr;
}

// Keeps H's copy as the file stands after the entry KEY was written as V.
void hold_written(held_cache *h, const unsigned char *key, const kolv_cache_data *v) {
    size_t cursor = 0;
    if (held_entry *e = held_find(h, key, &cursor)) {
        e->stamp = v->timestamp;
        std::memcpy(e->digest, v->digest, sizeof e->digest);
    } else {
        added_put(h, key);
    }
}

// The used keys of one device value in key order, for the purge: a merge of its blocks, each
// sorted first. HEADS is a heap of each block's next tail, the least on top.
struct used_walk {
    bool started = false;
    uint64_t dev = 0;
    size_t held_cursor = 0;   // where the copy in memory is passed to
    std::vector<std::pair<const used_tail *, const used_tail *>> heads;
};

bool head_after(const std::pair<const used_tail *, const used_tail *> &a,
                const std::pair<const used_tail *, const used_tail *> &b) {
    return tail_less(*b.first, *a.first);
}

// Starts W on the keys that R used on the device value DEV.
void used_walk_start(used_walk *w, kolv_cache_run *r, uint64_t dev) {
    w->started = true;
    w->dev = dev;
    w->heads.clear();
    for (used_device &d : r->used) {
        if (d.dev != dev)
            continue;
        for (auto &b : d.blocks) {
            std::sort(b.begin(), b.end(), tail_less);
            if (!b.empty())
                w->heads.push_back({b.data(), b.data() + b.size()});
        }
    }
    std::make_heap(w->heads.begin(), w->heads.end(), head_after);
}

// True when the run R used the cache entry of key KEY (KLEN bytes); W walks the used keys, and
// keys must be asked in the cache's order.
bool was_used(used_walk *w, kolv_cache_run *r, const unsigned char *key, uint32_t klen) {
    if (klen != sizeof(kolv_cache_key))
        return false;
    held_cache &h = r->held;
    if (!h.used.empty()) {
        held_entry *e = held_find(&h, key, &w->held_cursor);
        if (e && h.used[e - h.entries.data()])
            return true;
    }
    uint64_t dev;
    std::memcpy(&dev, key, sizeof dev);
    if (!w->started || w->dev != dev)
        used_walk_start(w, r, dev);
    used_tail t = tail_of(key);
    while (!w->heads.empty()) {
        if (!tail_less(*w->heads.front().first, t))
            return !tail_less(t, *w->heads.front().first);
        std::pop_heap(w->heads.begin(), w->heads.end(), head_after);
        auto &passed = w->heads.back();
        if (++passed.first == passed.second)
            w->heads.pop_back();
        else
            std::push_heap(w->heads.begin(), w->heads.end(), head_after);
    }
    return false;
}

// The library's own words on a cache file it fails to read name a made-up path and mean one
// thing here: the file is damaged. They are left unsaid; the cache's callers say it once.
void quiet(const DB_ENV *, const char *, const char *) {}

// True when the library's code RET for a file it opened or read means the file is no table of
// its own (a run killed while it wrote the file, a damaged disk). Its codes are negative;
// EINVAL is its word for a file of another format.
bool is_damage(int ret) {
    return ret < 0 || ret == EINVAL;
}

// Opens C's file as its table (FLAGS: DB_CREATE or DB_RDONLY) into C->db, or leaves C->db null.
// A failure other than damage is reported. The library's code, or 0.
int open_table(kolv_md_cache *c, uint32_t flags) {
    int ret = db_create(&c->db, nullptr, 0);
    if (ret != 0) {
        std::fprintf(stderr, "db_create: %s\n", db_strerror(ret));
        c->db = nullptr;
        return ret;
    }
    c->db->set_errcall(c->db, quiet);
    size_table_cache(c->db, c->fn);   // entries are looked up in directory order, not key order
    ret = c->db->open(c->db, nullptr, c->fn, nullptr, DB_BTREE, flags, 0664);
    if (ret != 0) {
        if (!is_damage(ret)) {
            char shown[4096];
            std::fprintf(stderr, "open(%s): %s\n", fd_name_message(c->fn, shown, sizeof shown),
                         db_strerror(ret));
        }
        c->db->close(c->db, 0);
        c->db = nullptr;
    }
    return ret;
}

// Gives up C's file, which the library failed to read (a run killed while it wrote the file, a
// damaged disk): says so, and unless the cache is read-only removes the file and starts an empty
// one in its place. Lookups then miss, so every file is read, and the run's entries go to the new
// file. Without a new file the run goes on with no cache at all.
void make_anew(kolv_md_cache *c) {
    char shown[4096];
    fd_name_message(c->fn, shown, sizeof shown);
    if (c->db)
        c->db->close(c->db, 0);
    c->db = nullptr;
    if (c->run) {   // the copy in memory, if any, now stands for the empty file
        held_cache &h = c->run->held;
        h.entries.clear();
        h.devices.clear();
        h.added.clear();
        h.added_count = 0;
        h.used.clear();
    }
    if (c->ro) {
        std::fprintf(stderr, "Digest cache <%s> is damaged; reading the files instead\n", shown);
        return;
    }
    std::fprintf(stderr, "Digest cache <%s> is damaged; reading the files instead and making it "
                         "anew\n", shown);
    if (unlink(c->fn) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "unlink(%s): %s\n", shown, std::strerror(errno));
        return;
    }
    open_table(c, DB_CREATE);
}

// Answers the library's failure RET at TAG on C's file: damage makes the file anew (0), any
// other failure is reported (-1).
int failed(kolv_md_cache *c, int ret, const char *tag) {
    if (is_damage(ret)) {
        make_anew(c);
        return 0;
    }
    std::fprintf(stderr, "%s: %s\n", tag, db_strerror(ret));
    return -1;
}

// Looks up K. 1 with the digest and the entry's stamp copied, 0 when absent (or when the cache
// fails: damage makes it anew, any other failure is reported), -1 when it fails with QUIET set,
// unreported, for the caller to ask again. A stored value of the wrong size cannot be trusted
// and counts as absent; the store after it replaces it.
int read_cache_entry(kolv_md_cache *c, kolv_cache_key *k, unsigned char *digest, uint32_t *stamp,
                     bool quiet) {
    if (!c->db)
        return 0;
    DBT key = table_dbt(k, sizeof *k), data = table_dbt(nullptr, 0);
    int ret = c->db->get(c->db, nullptr, &key, &data, 0);
    if (ret == DB_NOTFOUND)
        return 0;
    if (ret != 0) {
        if (quiet)
            return -1;
        failed(c, ret, "cache::get");   // a lookup that fails is a miss: the file is read
        return 0;
    }
    if (data.size != sizeof(kolv_cache_data))
        return 0;
    std::memcpy(digest, data.data, 16);
    std::memcpy(stamp, static_cast<unsigned char *>(data.data) + 16, sizeof *stamp);
    return 1;
}

// The key of the identity DEV/INO/MTIME/SIZE under the preferred device variant.
kolv_cache_key preferred_key(uint64_t dev, uint64_t ino, int64_t mtime, uint64_t size) {
    kolv_cache_key k;
    std::memset(&k, 0, sizeof k);
    k.dev = args.check_dev_flag ? dev : NO_DEVICE;
    k.inode = ino;
    k.date = (uint32_t)mtime;
    k.size = size;
    return k;
}

// Modification times have whole seconds: a file changed again in the second in which its entry
// was stamped, or later, can carry the same identity with other content (a rewrite of the same
// size, or a new file on a reused inode). Such an entry proves nothing. Nor does one for a file
// whose status changed since it was stamped (CTIME): a rewrite whose old modification time was
// put back (as a merge, touch -r or tar do) keeps the identity, but not the status change time,
// which no one can set.
bool trusted(uint32_t stamp, const kolv_cache_key *k, int64_t ctime) {
    return stamp > k->date && static_cast<int64_t>(stamp) > ctime;
}

// How the entry under the preferred variant of a query's identity stood (kolv_digest_query's
// PREFERRED): not looked up yet, absent (or of the wrong size), or there but not trusted.
enum { NOT_LOOKED = 0, ABSENT = 1, UNTRUSTED = 2 };

// What md_cache_store does with a query's entry (kolv_digest_query's STORE).
enum {
    STORE_NONE = 0,   // nothing: no answer, or a read-only cache
    STORE_KEEP,       // the entry is in place under KEY: only noted as used
    STORE_WRITE,      // DIGEST is written under KEY, stamped STAMP, and noted as used
};

// Marks Q, answered from an entry stamped STAMP (MOVED: found under the other variant), for
// md_cache_store: an entry in place is only noted as used; a moved one is written under the
// preferred key with its stamp. A stamp later than the run's comes from a clock that was ahead:
// it is written back as the run's time, so that it no longer vouches for changes made before
// the time that clock told.
void mark_found(const kolv_md_cache *c, kolv_digest_query *q, uint32_t stamp, bool moved) {
    q->store = c->ro ? STORE_NONE : moved || stamp > c->timestamp ? STORE_WRITE : STORE_KEEP;
    q->stamp = std::min(stamp, c->timestamp);
}

// Marks Q, whose digest was read from its file, to be written stamped with the time C was
// opened, before the read began. C may be null.
void mark_read(const kolv_md_cache *c, kolv_digest_query *q) {
    q->store = c && !c->ro ? STORE_WRITE : STORE_NONE;
    q->stamp = c ? c->timestamp : 0;
}

// Looks up the file of identity K (preferred variant; DEV is its device) for Q, trying the
// other variant when the preferred one is ABSENT; PREFERRED tells how it stood if already
// looked up. 1 with its digest in DIGEST and Q marked for md_cache_store, 0 unknown or not
// trusted, -1 after a message (QUIET: -1 with the database error unreported).
int known_digest(kolv_md_cache *c, kolv_cache_key k, uint64_t dev, int64_t ctime, int preferred,
                 unsigned char *digest, kolv_digest_query *q, bool quiet) {
    uint32_t stamp = 0;
    int found = 0;
    bool moved = false;
    if (preferred == NOT_LOOKED)
        found = read_cache_entry(c, &k, digest, &stamp, quiet);
    if (found == 0 && preferred != UNTRUSTED) {
        k.dev = args.check_dev_flag ? NO_DEVICE : dev;
        found = read_cache_entry(c, &k, digest, &stamp, quiet);
        moved = true;
    }
    if (found <= 0)
        return found;
    if (!trusted(stamp, &k, ctime))
        return 0;
    mark_found(c, q, stamp, moved);
    return 1;
}

// Reads every entry of C in key order, many per call, into the copy in memory (an entry of a
// key or value of another size is left out: it answers no lookup). A failure to read is taken
// for damage: the file is made anew, and the copy stands for it empty.
void hold_entries(kolv_md_cache *c) {
    held_cache &h = c->run->held;
    h.built = true;
    struct stat st;
    // Each entry takes more than 52 bytes of the file: room for all at once, touched as filled.
    if (stat(c->fn, &st) == 0 && st.st_size > 0)
        h.entries.reserve(static_cast<size_t>(st.st_size) / 52);
    kolv_bulk_walk w{};
    int r = bulk_walk_open(&w, c->db, 0, nullptr);
    DBT k{}, d{};
    while (r == 0 && (r = bulk_walk_next(&w, nullptr, &k, &d)) == 1) {
        r = 0;
        if (k.size != sizeof(kolv_cache_key) || d.size != sizeof(kolv_cache_data))
            continue;
        const unsigned char *kb = static_cast<const unsigned char *>(k.data);
        uint64_t dev;
        std::memcpy(&dev, kb, sizeof dev);
        uint32_t at = static_cast<uint32_t>(h.entries.size());
        if (h.devices.empty() || h.devices.back().dev != dev)
            h.devices.push_back({dev, at, at});
        held_entry e;
        e.tail = tail_of(kb);
        std::memcpy(&e.stamp, static_cast<const unsigned char *>(d.data) + 16, sizeof e.stamp);
        std::memcpy(e.digest, d.data, sizeof e.digest);
        h.entries.push_back(e);
        h.devices.back().end = at + 1;
    }
    bulk_walk_close(&w);
    h.used.assign(h.entries.size(), 0);
    if (r < 0)
        make_anew(c);
}

// Answers the queries ORDER lists (in key order) from the copy in memory, as answer_known does
// from the file: a key the copy lacks is asked of the file only when the run wrote it.
void answer_held(kolv_md_cache *c, kolv_digest_query *q, const std::vector<ordered_query> &order) {
    held_cache &h = c->run->held;
    size_t cursor = 0;
    for (const ordered_query &o : order) {
        kolv_digest_query *e = &q[o.i];
        kolv_cache_key k;
        std::memcpy(&k, e->key, sizeof k);
        uint32_t stamp = 0, at = 0;
        e->preferred = ABSENT;
        if (held_entry *held = held_find(&h, e->key, &cursor)) {
            at = static_cast<uint32_t>(held - h.entries.data()) + 1;
            stamp = held->stamp;
            std::memcpy(e->digest, held->digest, sizeof e->digest);
        } else if (!added_has(&h, e->key) ||
                   read_cache_entry(c, &k, e->digest, &stamp, false) <= 0) {
            continue;
        }
        e->found = trusted(stamp, &k, e->ctime);
        e->preferred = UNTRUSTED;
        if (e->found) {
            e->held = at;   // a file answered is not read: the key stays the entry's
            mark_found(c, e, stamp, false);
        }
    }
}

// Answers, in key order, the queries of Q[0..N) that the cache holds under the preferred variant
// with a trusted entry, and sets every query's key. 0, or -1 after a report.
int answer_known(kolv_md_cache *c, kolv_digest_query *q, uint32_t n) {
    held_cache &h = c->run->held;
    if (c->db && !h.built && n >= LARGE_BATCH && ++h.large_batches == 2)
        hold_entries(c);
    std::vector<ordered_query> &order = c->run->asked;
    order.clear();
    for (uint32_t i = 0; i < n; i++) {
        kolv_cache_key k = preferred_key(q[i].dev, q[i].ino, q[i].mtime, q[i].size);
        std::memcpy(q[i].key, &k, sizeof k);
        if (!q[i].open_first)
            order.push_back({{ordered_word(q[i].key), ordered_word(q[i].key + 8),
                              ordered_word(q[i].key + 16), ordered_word(q[i].key + 24)},
                             i});
    }
    std::sort(order.begin(), order.end(), before);
    kolv_table_reader r;
    if (!c->db)
        return 0;
    if (h.built) {
        answer_held(c, q, order);
        return 0;
    }
    if (table_reader_open(&r, c->db, 0) < 0) {
        table_reader_close(&r);
        make_anew(c);
        return 0;
    }
    for (const ordered_query &o : order) {
        kolv_digest_query *e = &q[o.i];
        int f = table_reader_find(&r, e->key, sizeof e->key, nullptr, 0, "cache::get");
        if (f < 0) {
            // The queries not answered yet are asked of the new file, which answers none.
            table_reader_close(&r);
            make_anew(c);
            return 0;
        }
        kolv_cache_data v;
        e->preferred = ABSENT;
        if (f == 0 || r.vlen != sizeof v)
            continue;
        std::memcpy(&v, r.value, sizeof v);
        kolv_cache_key k;
        std::memcpy(&k, e->key, sizeof k);
        e->found = trusted(v.timestamp, &k, e->ctime);
        e->preferred = UNTRUSTED;
        std::memcpy(e->digest, v.digest, sizeof e->digest);
        if (e->found)
            mark_found(c, e, v.timestamp, false);
    }
    table_reader_close(&r);
    return 0;
}

// How the read of a query's file went (kolv_digest_query's READ).
enum {
    READ_NONE = 0,       // not read (yet)
    READ_SKIPPED,        // nothing to read: answered by the cache, or no path
    READ_DIGESTED,       // DIGEST holds the file's digest
    READ_FAILED,         // the digest failed; its note says why
    READ_GAVE_UP,        // the run was interrupted before or during the read
    READ_OPEN_FAILED,    // the open failed with READ_ERRNO
    READ_OPENED,         // opened as another identity than the one asked about: FD is kept
                         // open for a lookup of that identity before it is read
};

// The job of a pool: reads the file of query I of the list (an array of queries) on whichever
// thread runs it. The file is opened beneath the pool's tree without following a link, as a
// regular file (in the directory the query was given, else holding its directory only when no
// other thread runs jobs), and digested unless the identity it has as opened is not the one
// the cache was asked about (or it is to be opened first); it is then kept open for the owner
// to ask the cache about that identity.
// Never prints, never touches the cache.
void read_query(void *list, uint32_t i, kolv_job_scope *scope) {
    kolv_digest_query *q = static_cast<kolv_digest_query *>(list) + i;
    if (q->found || !q->path) {
        q->read = READ_SKIPPED;
        return;
    }
    if (interrupted) {   // stops a pool's workers at their next file
        q->read = READ_GAVE_UP;
        return;
    }
    struct stat opened;
    int fd = q->dir >= 0     ? open_read_in(q->dir, q->path, &opened)
             : scope->held ? tree_open_read(scope->held, q->path, &opened)
                           : tree_open_read_alone(scope->tree, q->path, &opened);
    if (fd < 0) {
        q->read_errno = errno;
        q->read = READ_OPEN_FAILED;
        return;
    }
    bool asked = !q->open_first && (uint64_t)opened.st_dev == q->dev &&
                 (uint64_t)opened.st_ino == q->ino && (uint64_t)opened.st_size == q->size &&
                 (int64_t)opened.st_mtime == q->mtime && (int64_t)opened.st_ctime == q->ctime;
    kolv_cache_key k = preferred_key((uint64_t)opened.st_dev, (uint64_t)opened.st_ino,
                                     (int64_t)opened.st_mtime, (uint64_t)opened.st_size);
    std::memcpy(q->key, &k, sizeof k);
    q->opened_dev = (uint64_t)opened.st_dev;
    q->opened_ctime = (int64_t)opened.st_ctime;
    if (!asked) {
        q->fd = fd;
        q->read = READ_OPENED;
        return;
    }
    int r = fdmd5_opened(fd, &opened, q->digest, &scope->note, scope->stop);
    close(fd);
    q->read = r == 0 ? READ_DIGESTED : r == -1 ? READ_FAILED : READ_GAVE_UP;
}

// Says why PATH beneath T could not be opened as a regular file (errno tells): a name that
// turned into a FIFO or a directory since the walk saw it is refused, not waited on.
void report_unopened(const kolv_tree *t, const char *path) {
    int e = errno;
    char shown[4096];
    tree_path(t, path, shown, sizeof shown);
    if (e == EISDIR || e == EINVAL)
        std::fprintf(stderr, "<%s> not a regular file: %s\n", shown, std::strerror(e));
    else
        std::fprintf(stderr, "open(\"%s\"): %s\n", shown, std::strerror(e));
}

// Takes the read of query I of Q from P and answers it as reading the file on this thread
// would have: what the read had to say comes first, then its failure or the answer. A file
// opened as another identity is answered for that identity, from C when C knows it (the file
// is then not read). 0, or -1 after a message.
int take_read(kolv_md_cache *c, kolv_pool *p, kolv_digest_query *q, uint32_t i) {
    std::string note;
    pool_wait(p, i, &note);
    std::fputs(note.c_str(), stderr);
    kolv_digest_query *e = &q[i];
    int found = 1;
    switch (e->read) {
    case READ_OPEN_FAILED:
        errno = e->read_errno;
        report_unopened(pool_tree(p), e->path);
        return -1;
    case READ_FAILED:
        return -1;
    case READ_GAVE_UP:
        canceled();   // the interrupt is the only reason a waited-for read gives up
        return -1;
    case READ_OPENED: {
        kolv_cache_key k;
        std::memcpy(&k, e->key, sizeof k);
        found = c ? known_digest(c, k, e->opened_dev, e->opened_ctime, NOT_LOOKED, e->digest, e,
                                 false)
                  : 0;
        if (found == 0) {
            found = fdmd5(e->fd, (off_t)k.size, e->digest) < 0 ? -1 : 1;
            mark_read(c, e);
        }
        close(e->fd);
        e->fd = -1;
        if (found < 0)
            return -1;
        break;
    }
    default:
        mark_read(c, e);
        break;
    }
    e->found = found;
    return 0;
}

// The lookups that come before Q's file is opened, for a query answer_known did not answer:
// under either variant of its identity unless it is to be opened first. With QUIET a database
// error is left unreported (the caller asks again, reporting, when its turn comes). 0 or -1.
int look_before_opening(kolv_md_cache *c, kolv_digest_query *q, bool quiet) {
    if (q->found)
        return 0;
    kolv_cache_key k = preferred_key(q->dev, q->ino, q->mtime, q->size);
    int found = q->open_first
                    ? 0
                    : known_digest(c, k, q->dev, q->ctime, q->preferred, q->digest, q, quiet);
    if (found < 0)
        return -1;
    std::memcpy(q->key, &k, sizeof k);
    q->found = found;
    return 0;
}

// Queries looked up ahead of the one whose answer is taken, so that their files are being read
// meanwhile.
constexpr uint32_t LOOK_AHEAD = 256;

// Answers Q[0..N) in order: the lookups before each open (with C), the reads on P's workers
// (begun ahead), each read taken in turn. 0, or -1 after a message with *FAILED set.
int answer_in_order(kolv_md_cache *c, kolv_pool *p, kolv_digest_query *q, uint32_t n,
                    uint32_t *failed) {
    uint32_t looked = c ? 0 : n;   // queries before LOOKED had their lookups
    for (uint32_t i = 0; i < n; i++) {
        // Files are handed to the workers only when one of the queries just looked up needs
        // its file read: a batch the cache answers whole gives them nothing to do.
        bool to_read = false;
        // The first query, or one whose quiet lookup met an error: asked again, reporting.
        if (looked == i) {
            if (look_before_opening(c, &q[i], false) < 0) {
                *failed = i;
                return -1;
            }
            to_read = !q[looked].found && q[looked].path;
            looked++;
        }
        for (; looked < n && looked < i + LOOK_AHEAD; looked++) {
            if (look_before_opening(c, &q[looked], true) < 0)
                break;
            to_read = to_read || (!q[looked].found && q[looked].path);
        }
        if (p && to_read)
            pool_ready(p, looked);
        if (!q[i].found && q[i].path) {
            assert(p);   // only a query without a path can do without a pool
            if (take_read(c, p, q, i) < 0) {
                *failed = i;
                return -1;
            }
        }
    }
    return 0;
}

// Ends the reads of Q[0..N) under way on P and closes the files kept open for a lookup that
// will not come.
void end_reads(kolv_pool *p, kolv_digest_query *q, uint32_t n) {
    pool_end(p);
    for (uint32_t i = 0; i < n; i++) {
        if (q[i].read == READ_OPENED && q[i].fd >= 0) {
            close(q[i].fd);
            q[i].fd = -1;
        }
        if (q[i].dir_owned)
            close(q[i].dir);
        q[i].dir_owned = 0;
        q[i].dir = -1;
    }
}

// Whether the files A and B lie in one directory.
bool same_directory(const char *a, const char *b) {
    const char *sa = std::strrchr(a, '/'), *sb = std::strrchr(b, '/');
    return sa && sb && sa - a == sb - b && std::memcmp(a, b, static_cast<size_t>(sa - a)) == 0;
}

// Descriptors left for everything else the process holds open, and directories that queries
// own at most in one list: enough for the rows of files of a full batch in any ordinary tree.
constexpr rlim_t FDS_KEPT = 512;
constexpr uint32_t DIRS_OWNED_MAX = 4096;

// How many directories the queries of one list may own: half of what the limit on open files
// leaves once FDS_KEPT are set aside, none under a small limit.
uint32_t dirs_owned_allowed() {
    static const uint32_t allowed = [] {
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur <= 2 * FDS_KEPT)
            return 0u;
        rlim_t half = (rl.rlim_cur - FDS_KEPT) / 2;
        return static_cast<uint32_t>(std::min<rlim_t>(half, DIRS_OWNED_MAX));
    }();
    return allowed;
}

// Gives the queries among Q[0..N) that have none yet the directory of their file, opened in
// their order, a row of queries in one directory sharing one: the workers then open the files
// alone, and every query costs the same calls however the workers share them out. A directory
// that cannot be opened here (or one past dirs_owned_allowed) is left to the read, which
// resolves the whole path and says what went wrong.
void open_directories(const kolv_tree *t, kolv_digest_query *q, uint32_t n) {
    uint32_t from = n;
    while (from > 0 && q[from - 1].dir == DIR_UNSET)
        from--;
    for (uint32_t i = from; i < n; i++) {
        kolv_digest_query *e = &q[i];
        const kolv_digest_query *before = i > 0 ? &q[i - 1] : nullptr;
        uint32_t owned = before ? before->dirs_owned : 0;
        e->dir = -1;
        e->dirs_owned = owned;
        if (!e->path)
            continue;
        if (before && before->dir >= 0 && before->path && same_directory(before->path, e->path)) {
            e->dir = before->dir;
            continue;
        }
        if (!t || owned >= dirs_owned_allowed() || !std::strchr(e->path, '/'))
            continue;
        int d = tree_open_dir_alone(t, e->path);
        if (d < 0)
            continue;
        e->dir = d;
        e->dir_owned = d != t->fd;
        e->dirs_owned = owned + (e->dir_owned ? 1 : 0);
    }
}

// True when the purge after the run R, whose cache was opened at T, deletes the entry KEY/DATA:
// one of the wrong size (never used by a lookup), or one R did not use, unless it was stored
// since the run began (by another run sharing the file, in the same second): it stays for that
// run's files. W walks R's used keys; entries must come in the cache's order.
bool is_stale(used_walk *w, kolv_cache_run *r, uint32_t t, const DBT &key, const DBT &data) {
    if (data.size != sizeof(kolv_cache_data))
        return true;
    uint32_t stamp;
    std::memcpy(&stamp, static_cast<const unsigned char *>(data.data) + 16, sizeof stamp);
    return stamp < t && !was_used(w, r, static_cast<const unsigned char *>(key.data), key.size);
}

// The most stale keys gathered before deleting.
constexpr size_t GATHER_MAX = 1u << 16;

// How gather_stale ended.
enum { GATHERED = 1, TOO_MANY = 2, GATHER_FAILED = 3 };

// Reads C in key order, many entries per call, gathering into K's DOOMED the keys of the
// entries the purge deletes; K's R tells how it ended: GATHERED, TOO_MANY when there are more
// than GATHER_MAX (or one of a key of another size), GATHER_FAILED. It reports nothing and
// changes nothing but K and the order of the run's used keys, so that it may run on a thread
// of its own while the caller does work that leaves C alone.
void gather_stale(kolv_md_cache *c, stale_keys *k) {
    kolv_bulk_walk w{};
    k->r = GATHER_FAILED;
    k->tag = "cache::vacuum";
    if (bulk_walk_open(&w, c->db, 0, nullptr) < 0) {
        k->err = w.err;
        return;
    }
    used_walk walk;
    int r = GATHERED, got = 0;
    DBT key{}, d{};
    while (r == GATHERED && (got = bulk_walk_next(&w, nullptr, &key, &d)) == 1) {
        if (!is_stale(&walk, c->run, c->timestamp, key, d))
            continue;
        if (k->doomed.size() == GATHER_MAX || key.size != sizeof(kolv_cache_key)) {
            r = TOO_MANY;   // a key of another size is left to the walk that deletes as it goes
            break;
        }
        k->doomed.emplace_back();
        std::memcpy(&k->doomed.back(), key.data, key.size);
    }
    bulk_walk_close(&w);
    k->err = w.err;
    k->tag = "cache::vacuum()";
    k->r = r == GATHERED && got < 0 ? GATHER_FAILED : r;
}

void *gather_on_thread(void *arg) {
    auto *c = static_cast<kolv_md_cache *>(arg);
    gather_stale(c, &c->run->gathered);
    return nullptr;
}

// Waits for the purge's read when it runs ahead. True when it ran, with its findings in the
// run's GATHERED.
bool await_gathered(kolv_md_cache *c) {
    if (!c->run || !c->run->gathering)
        return false;
    pthread_join(c->run->gatherer, nullptr);
    c->run->gathering = false;
    return true;
}

// Deletes the entries of C under the keys DOOMED (in key order). 0, or the result of failed().
int delete_entries(kolv_md_cache *c, const std::vector<kolv_cache_key> &doomed) {
    if (doomed.empty())
        return 0;
    DBC *cur = nullptr;
    int ret = c->db->cursor(c->db, nullptr, &cur, 0);
    if (ret != 0)
        return failed(c, ret, "cache::vacuum");
    for (const kolv_cache_key &k : doomed) {
        DBT key = table_dbt(&k, sizeof k), data = table_dbt(nullptr, 0);
        ret = cur->c_get(cur, &key, &data, DB_SET);
        if (ret == DB_NOTFOUND)
            continue;
        if (ret != 0)
            break;
        cur->c_del(cur, 0);
    }
    cur->c_close(cur);
    return ret == 0 || ret == DB_NOTFOUND ? 0 : failed(c, ret, "cache::vacuum()");
}

// Walks C in key order deleting every entry the purge deletes. 0, or the result of failed().
int purge_walking(kolv_md_cache *c) {
    DBC *cur = nullptr;
    int ret = c->db->cursor(c->db, nullptr, &cur, 0);
    if (ret != 0)
        return failed(c, ret, "cache::vacuum");
    used_walk walk;
    DBT key = table_dbt(nullptr, 0), data = table_dbt(nullptr, 0);
    while ((ret = cur->c_get(cur, &key, &data, DB_NEXT)) == 0)
        if (is_stale(&walk, c->run, c->timestamp, key, data))
            cur->c_del(cur, 0);
    cur->c_close(cur);
    return ret == DB_NOTFOUND ? 0 : failed(c, ret, "cache::vacuum()");
}

// True when Q's entry is written stamped at or after the time the run began (a digest read
// from its file, or a stamp brought back from a clock that was ahead): the purge keeps such an
// entry for its stamp, and the run need not note its key. A run that reads every file again
// (after each file's status changed) so keeps nothing for the purge that grows with the files.
bool stamped_by_run(const kolv_md_cache *c, const kolv_digest_query *q) {
    return q->store == STORE_WRITE && q->stamp >= c->timestamp;
}

// Notes as used the keys of the queries ORDER[FROM..) lists, whose entries were to be written
// stamped by the run and were not: the entries under those keys stay as they were, and the
// purge keeps them as it would had they been written.
void note_unwritten(kolv_md_cache *c, const kolv_digest_query *q,
                    const std::vector<uint32_t> &order, size_t from) {
    for (size_t j = from; j < order.size(); j++)
        if (stamped_by_run(c, &q[order[j]]))
            note_used(c->run, q[order[j]].key);
}

}  // namespace

kolv_md_cache *md_cache_open(const char *fn, int ro) {
    kolv_md_cache *c = static_cast<kolv_md_cache *>(std::calloc(1, sizeof *c));
    if (!c)
        return nullptr;
    c->timestamp = (uint32_t)time(nullptr);
    c->ro = ro;
    c->run = new (std::nothrow) kolv_cache_run;
    if (!c->run || !(c->fn = strdup(fn))) {
        md_cache_close(c);
        return nullptr;
    }
    if (is_damage(open_table(c, ro ? DB_RDONLY : DB_CREATE)))
        make_anew(c);
    if (!c->db) {
        md_cache_close(c);
        return nullptr;
    }
    return c;
}

void md_cache_close(kolv_md_cache *c) {
    if (!c)
        return;
    await_gathered(c);   // a purge that never came: what its read found is dropped
    if (c->db)
        c->db->close(c->db, 0);
    delete c->run;
    std::free(c->fn);
    std::free(c);
}

void md_cache_query(kolv_digest_query *q, const struct stat *st, const char *path,
                    int open_first) {
    std::memset(q, 0, sizeof *q);
    q->path = path;
    q->dev = (uint64_t)st->st_dev;
    q->ino = (uint64_t)st->st_ino;
    q->size = (uint64_t)st->st_size;
    q->mtime = (int64_t)st->st_mtime;
    q->ctime = (int64_t)st->st_ctime;
    q->open_first = open_first;
    q->fd = -1;
    q->dir = DIR_UNSET;
}

int md_cache_digests(kolv_md_cache *c, kolv_pool *p, kolv_digest_query *q, uint32_t n,
                     uint32_t *failed) {
    uint32_t at = 0;
    int r = -1;
    if (c && answer_known(c, q, n) < 0)
        goto finish;
    if (p && pool_list(p) != q) {
        assert(!pool_list(p));
        pool_begin(p, read_query, q);
    }
    if (p && !c) {
        open_directories(pool_tree(p), q, n);
        pool_ready(p, n);   // every file with a path is read
    }
    r = answer_in_order(c, p, q, n, &at);
finish:
    if (p)
        end_reads(p, q, n);
    if (r < 0 && failed)
        *failed = at;
    return r;
}

void md_cache_read_ahead(kolv_md_cache *c, kolv_pool *p, kolv_digest_query *q, uint32_t n) {
    if (c || !p)
        return;
    if (pool_list(p) != q) {
        assert(!pool_list(p));
        pool_begin(p, read_query, q);
    }
    open_directories(pool_tree(p), q, n);
    pool_ready(p, n);
}

void md_cache_abandon(kolv_pool *p, kolv_digest_query *q, uint32_t n) {
    if (p && pool_list(p) == q)
        end_reads(p, q, n);
}

void md_cache_store(kolv_md_cache *c, const kolv_digest_query *q, uint32_t n) {
    if (!c || c->ro || !c->db)
        return;
    // Written in key order, and of one key the last query's answer last.
    std::vector<uint32_t> &order = c->run->order;
    order.clear();
    held_cache &h = c->run->held;
    for (uint32_t i = 0; i < n; i++) {
        if (q[i].store != STORE_NONE && q[i].held > 0 && q[i].held <= h.used.size())
            h.used[q[i].held - 1] = 1;   // the copy's entry stands for the key
        else if (q[i].store != STORE_NONE && !stamped_by_run(c, &q[i]))
            note_used(c->run, q[i].key);
        if (q[i].store == STORE_WRITE)
            order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [q](uint32_t a, uint32_t b) {
        int d = std::memcmp(q[a].key, q[b].key, sizeof q[a].key);
        return d < 0 || (d == 0 && a < b);
    });
    for (size_t j = 0; j < order.size(); j++) {
        uint32_t i = order[j];
        kolv_cache_data v;
        std::memcpy(v.digest, q[i].digest, sizeof v.digest);
        v.timestamp = q[i].stamp;
        DBT key = table_dbt(const_cast<unsigned char *>(q[i].key), sizeof q[i].key);
        DBT data = table_dbt(&v, sizeof v);
        int ret = c->db->put(c->db, nullptr, &key, &data, 0);
        if (ret != 0) {
            failed(c, ret, "cache::put");   // the rest of the batch waits for the next run
            note_unwritten(c, q, order, j);
            return;
        }
        if (c->run->held.built)
            hold_written(&c->run->held, q[i].key, &v);
    }
}

void md_cache_vacuum_ahead(kolv_md_cache *c) {
    if (c->ro || !c->db || !c->run || c->run->gathering)
        return;
    c->run->gathered = stale_keys{};
    c->run->gathering = pthread_create(&c->run->gatherer, nullptr, gather_on_thread, c) == 0;
}

int md_cache_vacuum(kolv_md_cache *c) {
    stale_keys found;
    if (await_gathered(c))
        found = std::move(c->run->gathered);
    else if (c->ro || !c->db)
        return 0;
    else
        gather_stale(c, &found);
    if (found.r == GATHERED)
        return delete_entries(c, found.doomed);
    if (found.r == TOO_MANY)
        return purge_walking(c);   // deleted as they are met
    return failed(c, found.err, found.tag);
}
