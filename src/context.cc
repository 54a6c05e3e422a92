// context.cc — the open snapshot: its package, its eight tables and its three header values.
// Opening unpacks the snapshot's own items in their stored order, and nothing behind them, and
// opens each table on its item file; saving flushes the tables, rewrites the text items and
// writes the whole package.
#include "context.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "anchor.h"
#include "dbutil.h"
#include "package.h"
#include "util.h"
#ifdef KOLV_FUZZ
#include <sanitizer/lsan_interface.h>
#include <string_view>
#include <vector>
#endif


namespace {

enum { HOST_MAX = 256, LINE_MAX_CHARS = 255 };

struct table_item {
    const char *item;
    int dupsort;
    int recno;
    DB *kolv_db_context::*handle;
};

// The order in which the tables are stored in a snapshot and therefore opened.
const table_item open_order[] = {
    {"id_meta", 0, 0, &kolv_db_context::db_id_meta},
    {"md_nrecno", 1, 0, &kolv_db_context::db_md_nrecno},
    {"nrecno_md", 1, 0, &kolv_db_context::db_nrecno_md},
    {"nrecno_lastmd", 0, 0, &kolv_db_context::db_nrecno_lastmd},
    {"md_lastnrecno", 0, 0, &kolv_db_context::db_md_lastnrecno},
    {"version_timestamp", 0, 0, &kolv_db_context::db_version_timestamp},
    {"nhash_nrecno", 1, 0, &kolv_db_context::db_nhash_nrecno},
    {"nrecno_name", 0, 1, &kolv_db_context::db_nrecno_name},
};

// The items of a snapshot, which every snapshot stores first: the three text items, then the
// tables in open order. Whatever follows them (a patch's contents) is not read to open it.
const char *const snapshot_items[] = {
    "timestamp",     "version",       "origin",            "id_meta",
    "md_nrecno",     "nrecno_md",     "nrecno_lastmd",     "md_lastnrecno",
    "version_timestamp", "nhash_nrecno", "nrecno_name",   nullptr,
};
constexpr unsigned long SNAPSHOT_ITEMS = sizeof snapshot_items / sizeof *snapshot_items - 1;
static_assert(SNAPSHOT_ITEMS == 3 + sizeof open_order / sizeof *open_order);

// Finds the snapshot item NAME, creating it when missing (its file is not). Unpacks only
// snapshot items: an item of another name ends the lookup, NAME then counts as missing.
int get_snapshot_item(package *p, const char *name, const char **path) {
    return package_get_leading_item(p, name, snapshot_items, 1, path);
}

// The order in which the tables are flushed and closed.
DB *kolv_db_context::*const close_order[] = {
    &kolv_db_context::db_id_meta,       &kolv_db_context::db_md_nrecno,
    &kolv_db_context::db_nrecno_md,     &kolv_db_context::db_md_lastnrecno,
    &kolv_db_context::db_nrecno_lastmd, &kolv_db_context::db_version_timestamp,
    &kolv_db_context::db_nhash_nrecno,  &kolv_db_context::db_nrecno_name,
};

// While a table is being opened the library may repeat one message many times (it retries
// reading a damaged first page); only the first of a run of equal messages is shown then.
// While a table is verified only the first finding is shown (there may be one per page).
int collapse_repeats = 0;
char last_message[512];
int first_only = 0, messages_shown = 0;

void report_db_message(const DB_ENV *, const char *prefix, const char *text) {
    char shown[1024];
    const char *msg = fd_name_message(text, shown, sizeof shown);
    if (first_only && messages_shown++ > 0)
        return;
    if (collapse_repeats) {
        if (std::strcmp(last_message, msg) == 0)
            return;
        std::snprintf(last_message, sizeof last_message, "%s", msg);
    }
    if (prefix)
        std::fprintf(stderr, "%s: %s\n", prefix, msg);
    else
        std::fprintf(stderr, "%s\n", msg);
}

// Takes the local host name into BUF (HOST_MAX bytes, always terminated). 0 or -1 (reported).
int local_host(char *buf) {
    if (gethostname(buf, HOST_MAX) != 0) {
        std::fprintf(stderr, "gethostname() failed: %s\n", std::strerror(errno));
        return -1;
    }
    buf[HOST_MAX - 1] = '\0';
    return 0;
}

// After a text item's file at PATH failed to open: 0 when the package simply lacks the item
// (its defaults apply), else -1 after a message, since defaults would then replace what the
// snapshot holds (a version number read as 0 would restart the history).
int missing_item(const package *p, const char *path) {
    if (errno == ENOENT)
        return 0;
    std::fprintf(stderr, "open(\"%s\"): %s\n", package_shown_path(p, path), std::strerror(errno));
    return -1;
}

// Reads the first unsigned decimal number of the text item NAME into *OUT; 0 when the item's
// file is missing or holds no number. -1 only when the item cannot be had from the package.
int read_number_item(package *p, const char *name, uint32_t *out) {
    const char *path = nullptr;
    char line[64];
    *out = 0;
    if (get_snapshot_item(p, name, &path) < 0)
        return -1;
    FILE *f = std::fopen(path, "r");
    if (!f)
        return missing_item(p, path);
    int ch;
    while ((ch = std::fgetc(f)) != EOF && (ch == ' ' || (ch >= '\t' && ch <= '\r'))) {
    }
    if (ch != EOF)
        std::ungetc(ch, f);
    if (std::fgets(line, sizeof line, f)) {
        char *end = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(line, &end, 10);
        if (end != line)
            *out = static_cast<uint32_t>(v);
    }
    std::fclose(f);
    return 0;
}

// Takes the first line of the "origin" item as the origin when it is not empty.
int read_origin_item(kolv_db_context *c) {
    const char *path = nullptr;
    char line[LINE_MAX_CHARS + 1];
    if (get_snapshot_item(c->package, "origin", &path) < 0)
        return -1;
    FILE *f = std::fopen(path, "r");
    if (!f)
        return missing_item(c->package, path);
    if (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = '\0';
        if (line[0] != '\0' && !(c->origin = strdup(line))) {
            std::fputs("Failed to allocate memory.\n", stderr);
            std::fclose(f);
            return -1;
        }
    }
    std::fclose(f);
    return 0;
}

int set_origin_to_local_host(kolv_db_context *c) {
    char host[HOST_MAX];
    if (local_host(host) < 0)
        return -1;
    char *copy = strdup(host);
    if (!copy) {
        std::fputs("Failed to allocate memory.\n", stderr);
        return -1;
    }
    std::free(c->origin);
    c->origin = copy;
    return 0;
}

// Refuses a table whose file the library accepted although it is of another kind: the
// library silently takes duplicates from the file, and fixed-length records would pad names.
int check_table_kind(DB *db, const char *path, int dupsort, int recno) {
    DBTYPE type;
    uint32_t flags = 0;
    int r = db->get_type(db, &type);
    if (r == 0)
        r = db->get_flags(db, &flags);
    if (r != 0) {
        db->err(db, r, "open(%s)", path);
        return -1;
    }
    if (recno) {
        uint32_t re_len = 0;
        if ((r = db->get_re_len(db, &re_len)) != 0) {
            db->err(db, r, "open(%s)", path);
            return -1;
        }
        if (type != DB_RECNO || re_len != 0) {
            db->errx(db, "open(%s): not a Recno table of variable-length records", path);
            return -1;
        }
        return 0;
    }
    bool dups = (flags & (DB_DUP | DB_DUPSORT)) != 0;
    bool sorted = (flags & DB_DUPSORT) != 0;
    if (type != DB_BTREE || (dupsort ? !sorted : dups)) {
        db->errx(db, dupsort ? "open(%s): not a B-tree table with sorted duplicates"
                             : "open(%s): not a B-tree table without duplicates",
                 path);
        return -1;
    }
    return 0;
}

// Whether a page of type TYPE (the byte at offset 25 of every page of the file format) is one
// of the B-tree family, which B-tree and Recno files share: unused, meta, overflow, internal
// and leaf pages of either method, off-page duplicates. Whether the pages fit the file's own
// method is for the library's open and verifier to judge.
bool page_type_fits(unsigned type) {
    enum { INVALID = 0, IBTREE = 3, IRECNO = 4, LBTREE = 5, LRECNO = 6, OVERFLOW = 7,
           BTREEMETA = 9, LDUP = 12 };
    switch (type) {
    case INVALID: case IBTREE: case IRECNO: case LBTREE: case LRECNO: case OVERFLOW:
    case BTREEMETA: case LDUP:
        return true;
    default:
        return false;
    }
}

// Offsets in a table file's pages (the first page is the meta page) and the magic number of
// B-tree and Recno files, which also tells the byte order the file was written in.
enum { META_MAGIC = 12, META_PAGESIZE = 20, PAGE_TYPE = 25, META_FLAGS = 26, META_MIN = 512,
       BTREE_MAGIC = 0x053162, PAGESIZE_MIN = 512, PAGESIZE_MAX = 65536,
       META_PARTITIONED = 0x02 | 0x04 };

uint32_t field32(const unsigned char *p, bool swapped) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return swapped ? __builtin_bswap32(v) : v;
}

// Reads the page size of the B-tree or Recno table file FD into *PAGESIZE, or 0 when the
// file is of another kind (the library recognises and refuses those itself). -1 after a
// message when the size is not one the library writes: it divides by it before checking it.
int table_pagesize(DB *db, int fd, const char *path, uint32_t *pagesize) {
    unsigned char meta[META_MIN];
    *pagesize = 0;
    ssize_t n = loop_read(fd, meta, sizeof meta);
    if (n < 0) {
        std::fprintf(stderr, "read(\"%s\"): %s\n", path, std::strerror(errno));
        return -1;
    }
    if (n < META_PAGESIZE + 4)
        return 0;
    bool swapped = field32(meta + META_MAGIC, false) != BTREE_MAGIC;
    if (swapped && field32(meta + META_MAGIC, true) != BTREE_MAGIC)
        return 0;
    // A table split into partitions is none this program writes, and the library divides by
    // the count of partitions the meta page gives before it checks it.
    if (n > META_FLAGS && (meta[META_FLAGS] & META_PARTITIONED)) {
        db->errx(db, "open(%s): a partitioned table is not a snapshot table", path);
        return -1;
    }
    uint32_t size = field32(meta + META_PAGESIZE, swapped);
    if (size < PAGESIZE_MIN || size > PAGESIZE_MAX || (size & (size - 1)) != 0) {
        db->errx(db, "open(%s): page size %u is not valid", path, size);
        return -1;
    }
    *pagesize = size;
    return 0;
}

// Refuses a table file whose meta page gives an impossible page size, or that holds a page of
// another access method's family (hash, queue, heap): the library divides by the page size
// unchecked, and its verifier frees memory twice on a damaged heap page.
int check_table_pages(DB *db, const char *path, const char *shown) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "open(\"%s\"): %s\n", shown, std::strerror(errno));
        return -1;
    }
    path = shown;   // from here on only messages name it
    unsigned char *page = nullptr;
    uint32_t pagesize = 0;
    int result = -1;
    if (table_pagesize(db, fd, path, &pagesize) < 0)
        goto finish;
    if (pagesize == 0) {
        result = 0;     // not a B-tree file at all: the library's open refuses it
        goto finish;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "lseek(\"%s\"): %s\n", path, std::strerror(errno));
        goto finish;
    }
    if (!(page = static_cast<unsigned char *>(std::malloc(pagesize)))) {
        std::fputs("Failed to allocate memory.\n", stderr);
        goto finish;
    }
    for (uint32_t pgno = 0;; ++pgno) {
        ssize_t n = loop_read(fd, page, pagesize);
        if (n < 0) {
            std::fprintf(stderr, "read(\"%s\"): %s\n", path, std::strerror(errno));
            goto finish;
        }
        if (n <= PAGE_TYPE)     // the end, or a partial page the verifier judges
            break;
        if (!page_type_fits(page[PAGE_TYPE])) {
            db->errx(db, "open(%s): page %u is of a kind this table cannot hold", path, pgno);
            goto finish;
        }
    }
    result = 0;
finish:
    std::free(page);
    close(fd);
    return result;
}

// The library trusts the pages of a table once its file opened: a damaged page can make it
// read out of bounds, loop, or panic the handle so that closing it no longer releases the file.
// So an existing table is also verified, on a handle of its own (verification consumes the
// handle it runs on). Runs in the child of verify_table; returns 0 (sound) or VERIFY_BAD after
// the verifier's first finding, or dies.
enum { VERIFY_BAD = 3, VERIFY_SAID_MAX = 4096 };

int run_verifier(DB *db, const char *path, const char *shown) {
    DB *v = nullptr;
    int r = db_create(&v, nullptr, 0);
    if (r != 0) {
        db->err(db, r, "db_create");
        return VERIFY_BAD;
    }
    v->set_errcall(v, report_db_message);
    first_only = 1;
    messages_shown = 0;
    r = v->verify(v, path, nullptr, nullptr, 0);
    first_only = 0;
    if (r != 0)
        db->err(db, r, "open(%s)", shown);
    return r != 0 ? VERIFY_BAD : 0;
}

#ifdef KOLV_FUZZ
// The fuzz build verifies tables in its own process: a child per table, forked from a process
// under the sanitizers, costs far more than the rest of a run. The verifier recurses without
// end through internal pages that name each other, or through a leaf whose off-page duplicate
// tree leads back to a leaf of the main tree; such a table is refused here, before the
// verifier, as the normal build refuses it when the child dies. A sound table never has that
// shape: every internal page that an internal page names is at a lower level, a duplicate tree
// leads only to duplicate pages, and a duplicate page holds no off-page duplicates itself.
// Files in the other byte order, and files too short for a meta page, are verified in a child
// as in the normal build. The last tables found sound are remembered by size and hash in a
// fixed table (no allocation for the fuzzer's leak check to explain), so that the tables a
// mutation left alone are not verified again.
uint16_t field16(const unsigned char *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// FILE is a table file in this machine's byte order.
bool verifier_descent_ends(const std::vector<unsigned char> &file) {
    enum { ENTRIES = 20, LEVEL = 24, INDEX = 26, IBTREE = 3, IRECNO = 4, LBTREE = 5, LRECNO = 6,
           LDUP = 12, B_DUPLICATE = 2, B_DELETE = 0x80 };
    uint32_t pagesize = field32(&file[META_PAGESIZE], false);
    if (pagesize < PAGESIZE_MIN || pagesize > PAGESIZE_MAX)
        return false;
    size_t pages = file.size() / pagesize;
    auto type_of = [&](uint32_t pgno) -> unsigned {   // a page beyond the file reads as empty
        return pgno < pages ? file[pgno * pagesize + PAGE_TYPE] : 0;
    };
    auto level_of = [&](uint32_t pgno) -> unsigned { return file[pgno * pagesize + LEVEL]; };
    auto internal = [&](uint32_t pgno) {
        return type_of(pgno) == IBTREE || type_of(pgno) == IRECNO;
    };
    // The pages each tree page names; false when an item lies outside its page, an internal
    // page names one at its own level or above, or a duplicate page names a duplicate tree.
    std::vector<std::vector<uint32_t>> named(pages);
    for (uint32_t pgno = 1; pgno < pages; ++pgno) {
        const unsigned char *page = &file[pgno * pagesize];
        unsigned type = type_of(pgno);
        bool leaf = type == LBTREE || type == LRECNO || type == LDUP;
        if (!leaf && !internal(pgno))
            continue;
        unsigned entries = field16(page + ENTRIES);
        if (INDEX + 2 * entries > pagesize)
            return false;
        for (unsigned i = 0; i < entries; ++i) {
            // An internal item names its child first (Recno) or 4 bytes in (B-tree); a leaf
            // item has its kind 2 bytes in, and an off-page duplicate item names the first
            // page of its tree 4 bytes in.
            unsigned item = field16(page + INDEX + 2 * i);
            if (leaf && (item + 3 > pagesize || (page[item + 2] & ~B_DELETE) != B_DUPLICATE))
                continue;
            unsigned at = item + (type == IRECNO ? 0 : 4);
            if (at + 4 > pagesize || (leaf && type == LDUP))
                return false;
            uint32_t child = field32(page + at, false);
            if (!leaf && internal(child) && level_of(child) >= level_of(pgno))
                return false;
            named[pgno].push_back(child);
        }
    }
    // Whether a leaf of the main tree lies below each internal page, lowest levels first.
    std::vector<uint32_t> by_level;
    for (uint32_t pgno = 1; pgno < pages; ++pgno)
        if (internal(pgno))
            by_level.push_back(pgno);
    std::stable_sort(by_level.begin(), by_level.end(),
                     [&](uint32_t a, uint32_t b) { return level_of(a) < level_of(b); });
    std::vector<bool> reaches_leaf(pages);
    for (uint32_t pgno : by_level)
        for (uint32_t child : named[pgno])
            if (type_of(child) == LBTREE || type_of(child) == LRECNO ||
                (internal(child) && reaches_leaf[child]))
                reaches_leaf[pgno] = true;
    for (uint32_t pgno = 1; pgno < pages; ++pgno)
        if (!internal(pgno))
            for (uint32_t tree : named[pgno])
                if (internal(tree) && reaches_leaf[tree])
                    return false;
    return true;
}

// 0 sound, -1 after a message, 1 when the table is to be verified in a child.
int verify_in_process(DB *db, const char *path, const char *shown) {
    enum { SOUND_SLOTS = 4096 };
    struct seen { size_t size, hash; };
    static seen sound[SOUND_SLOTS];
    std::vector<unsigned char> file;
    struct stat st;
    int fd = open(path, O_RDONLY);
    bool read = fd >= 0 && fstat(fd, &st) == 0;
    if (read) {
        file.resize(static_cast<size_t>(st.st_size));
        read = loop_read(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    }
    if (fd >= 0)
        close(fd);
    if (!read || file.size() < META_MIN || field32(&file[META_MAGIC], false) != BTREE_MAGIC)
        return 1;
    if (!verifier_descent_ends(file)) {
        db->errx(db, "open(%s): table damaged beyond checking", shown);
        return -1;
    }
    seen it = {file.size(), std::hash<std::string_view>()(std::string_view(
                                reinterpret_cast<const char *>(file.data()), file.size()))};
    seen &slot = sound[it.hash % SOUND_SLOTS];
    if (slot.size == it.size && slot.hash == it.hash)
        return 0;
    __lsan_disable();   // what the verifier itself loses is no leak of the program's
    int r = run_verifier(db, path, shown);
    __lsan_enable();
    if (r != 0)
        return -1;
    slot = it;
    return 0;
}
#endif

// Verifies the table file PATH in a child process: on some damaged files the verifier itself
// crashes (it recurses without end through pages that name each other as children), and such a
// crash must cost only the child. The child's messages reach standard error only when it ended
// normally. 0 sound, -1 after a message.
int verify_table(DB *db, const char *path, const char *shown) {
#ifdef KOLV_FUZZ
    if (int r = verify_in_process(db, path, shown); r <= 0)
        return r;
#endif
    int out[2];
    if (pipe(out) != 0) {
        std::fprintf(stderr, "pipe(): %s\n", std::strerror(errno));
        return -1;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "fork(): %s\n", std::strerror(errno));
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 2);
        close(out[1]);
        int r = run_verifier(db, path, shown);
        std::fflush(stderr);
        _exit(r);
    }
    close(out[1]);
    char said[VERIFY_SAID_MAX];
    size_t kept = 0;
    bool read_failed = false;
    for (;;) {
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "read(): %s\n", std::strerror(errno));
            read_failed = true;
        }
        if (n <= 0)
            break;
        size_t take = std::min(static_cast<size_t>(n), sizeof said - kept);
        std::memcpy(said + kept, buf, take);
        kept += take;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "waitpid(): %s\n", std::strerror(errno));
            return -1;
        }
    }
    if (read_failed)
        return -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == VERIFY_BAD) {
        std::fwrite(said, 1, kept, stderr);
        return -1;
    }
    db->errx(db, "open(%s): table damaged beyond checking", shown);
    return -1;
}

// An empty file is no database; the library would take it for a new one after a complaint.
// Also tells a new table from an existing one: 0 when the file does not exist, 1 when it does,
// -1 after a message when it is empty or cannot be examined.
int refuse_empty_file(DB *db, const char *path, const char *shown) {
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT)   // a new table
            return 0;
        std::fprintf(stderr, "stat(\"%s\"): %s\n", shown, std::strerror(errno));
        return -1;
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        db->errx(db, "open(%s): empty file is not a database", shown);
        return -1;
    }
    return 1;
}

int write_text_item(package *p, const char *name, const char *text) {
    const char *path = nullptr;
    int r = -1;
    if (package_get_item(p, name, 1, &path) < 0)
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    path = package_shown_path(p, path);   // from here on only messages name it
    if (fd < 0) {
        std::fprintf(stderr, "open(\"%s\"): %s\n", path, std::strerror(errno));
        return -1;
    }
    size_t len = std::strlen(text);
    if (loop_write(fd, text, len) != static_cast<ssize_t>(len)) {
        std::fprintf(stderr, "write(\"%s\"): %s\n", path, std::strerror(errno));
        goto finish;
    }
    r = 0;
finish:
    if (close(fd) != 0 && r == 0) {
        std::fprintf(stderr, "close(\"%s\"): %s\n", path, std::strerror(errno));
        r = -1;
    }
    return r;
}

}  // namespace

// Most tables are read and written at random (those keyed by digest above all), and with the
// library's default cache of 256 KiB most of those accesses would go to the file. So the cache
// is sized from the file, with room to grow, up to a cap; the library takes the memory only as
// pages come in. The cap keeps two open snapshots of a million files each, whose walks fill
// every table's cache, within about 200 MiB. A failure leaves the default cache: it costs
// speed only.
void size_table_cache(DB *db, const char *path) {
    constexpr uint64_t floor_bytes = 4u << 20, cap_bytes = 12u << 20;
    struct stat st;
    uint64_t want = floor_bytes;
    if (stat(path, &st) == 0 && st.st_size > 0)
        want = static_cast<uint64_t>(st.st_size) + static_cast<uint64_t>(st.st_size) / 4;
    want = want < floor_bytes ? floor_bytes : want > cap_bytes ? cap_bytes : want;
    db->set_cachesize(db, 0, static_cast<uint32_t>(want), 1);
}

namespace {

// The library makes a new table under a temporary name beside it ("__db." and the table's file
// name) and renames it into place; a creation that failed half way leaves that file behind in
// the package's directory.
void remove_creation_leftover(const char *path) {
    const char *slash = std::strrchr(path, '/');
    int dir = slash ? static_cast<int>(slash - path) : 0;
    char tmp[KOLV_PATH_MAX];
    int n = slash ? std::snprintf(tmp, sizeof tmp, "%.*s/__db.%s", dir, path, slash + 1)
                  : std::snprintf(tmp, sizeof tmp, "__db.%s", path);
    if (n > 0 && static_cast<size_t>(n) < sizeof tmp)
        unlink(tmp);
}

// Bounds the items the package may yield: the snapshot's own, and at most one content per name
// recorded in its snapshot (a patch carries one content per name whose content it copies).
// 0, or -1 after a message.
int limit_package_items(kolv_db_context *c) {
    DB *db = c->db_nrecno_name;
    DB_BTREE_STAT *st = nullptr;
    // Recno keeps the count in its root page, which the verifier checked: deleted records
    // included, and without reading the table.
    int r = db->stat(db, nullptr, &st, DB_FAST_STAT);
    if (r != 0) {
        db->err(db, r, "nrecno_name::stat()");
        return -1;
    }
    package_limit_items(c->package, SNAPSHOT_ITEMS + st->bt_nkeys);
    std::free(st);
    return 0;
}

}  // namespace

DB *open_db(const char *path, const char *shown, int dupsort, int recno) {
    DB *db = nullptr;
    bool existed = false;
    int r = db_create(&db, nullptr, 0);
    if (r != 0) {
        std::fprintf(stderr, "db_create: %s\n", db_strerror(r));
        return nullptr;
    }
    db->set_errcall(db, report_db_message);
    if (dupsort && !recno && (r = db->set_flags(db, DB_DUPSORT)) != 0) {
        db->err(db, r, "open(%s)", shown);
        goto fail;
    }
    if ((r = refuse_empty_file(db, path, shown)) < 0)
        goto fail;
    existed = r == 1;
    if (existed && check_table_pages(db, path, shown) < 0)
        goto fail;
    size_table_cache(db, path);
    collapse_repeats = 1;
    last_message[0] = '\0';
    // Only a new table is created: the library takes a table file whose first page it cannot
    // read for one still being made and, allowed to create, silently starts it afresh.
    r = db->open(db, nullptr, path, nullptr, recno ? DB_RECNO : DB_BTREE,
                 existed ? 0 : DB_CREATE, 0664);
    collapse_repeats = 0;
    if (r != 0) {
        db->err(db, r, "open(%s)", shown);
        goto fail;
    }
    if (check_table_kind(db, shown, dupsort, recno) < 0)
        goto fail;
    if (existed && verify_table(db, path, shown) < 0)
        goto fail;
    return db;
fail:
    db->close(db, 0);
    if (!existed)
        remove_creation_leftover(path);
    return nullptr;
}

namespace {

// Opens the snapshot whose package is P (null: it could not be opened).
kolv_db_context *open_context(package *p) {
    if (!p)
        return nullptr;
    kolv_db_context *c = static_cast<kolv_db_context *>(std::calloc(1, sizeof *c));
    if (!c) {
        std::fputs("Failed to allocate memory.\n", stderr);
        package_remove(p);
        return nullptr;
    }
    c->package = p;
    package_limit_items(c->package, SNAPSHOT_ITEMS);
    if (read_number_item(c->package, "timestamp", &c->timestamp) < 0)
        goto fail;
    if (c->timestamp == 0)
        c->timestamp = static_cast<uint32_t>(std::time(nullptr));
    if (read_number_item(c->package, "version", &c->version) < 0)
        goto fail;
    if (read_origin_item(c) < 0)
        goto fail;
    if (!c->origin && set_origin_to_local_host(c) < 0)
        goto fail;
    for (const table_item &t : open_order) {
        const char *path = nullptr;
        if (get_snapshot_item(c->package, t.item, &path) < 0)
            goto fail;
        if (!(c->*t.handle = open_db(path, package_shown_path(c->package, path), t.dupsort,
                                     t.recno)))
            goto fail;
    }
    if (limit_package_items(c) < 0)
        goto fail;
    return c;
fail:
    db_context_free(c);
    return nullptr;
}

// Writes the header items of C, ready for its package to be saved. 0 or -1.
int prepare_save(kolv_db_context *c);

}  // namespace

kolv_db_context *db_context_open(const char *filename, int force) {
    return open_context(package_open(filename, force));
}

kolv_db_context *db_context_open_at(int dir, const char *name, const char *shown, int force) {
    return open_context(package_open_at(dir, name, shown, force));
}

namespace {

int prepare_save(kolv_db_context *c) {
    assert(c && c->package);
    char text[32];
    // With a large cache most of a table's pages reach its file only here, so a failed flush
    // fails the save.
    for (DB *kolv_db_context::*h : close_order) {
        DB *db = c->*h;
        int r = db ? db->sync(db, 0) : 0;
        if (r != 0) {
            db->err(db, r, "db::sync()");
            return -1;
        }
    }
    std::snprintf(text, sizeof text, "%i\n", static_cast<int>(c->timestamp));
    if (write_text_item(c->package, "timestamp", text) < 0)
        return -1;
    std::snprintf(text, sizeof text, "%u\n", c->version);
    if (write_text_item(c->package, "version", text) < 0)
        return -1;
    const char *origin = c->origin ? c->origin : "";
    size_t len = std::strlen(origin) + 2;
    char *line = static_cast<char *>(std::malloc(len));
    if (!line) {
        std::fputs("Failed to allocate memory.\n", stderr);
        return -1;
    }
    std::snprintf(line, len, "%s\n", origin);
    int r = write_text_item(c->package, "origin", line);
    std::free(line);
    if (r < 0)
        return -1;
    return 0;
}

}  // namespace

int db_context_save(kolv_db_context *c, const char *filename) {
    return prepare_save(c) < 0 ? -1 : package_save(c->package, filename);
}

int db_context_save_at(kolv_db_context *c, int dir, const char *name, const char *shown) {
    return prepare_save(c) < 0 ? -1 : package_save_at(c->package, dir, name, shown);
}

int db_context_free(kolv_db_context *c) {
    if (!c)
        return 0;
    for (DB *kolv_db_context::*h : close_order) {
        if (DB *db = c->*h)
            db->close(db, 0);
        c->*h = nullptr;
    }
    if (c->package)
        package_remove(c->package);
    name_map_free(c);
    std::free(c->origin);
    std::free(c);
    return 0;
}

int db_context_fix_origin(kolv_db_context *c) {
    assert(c);
    return set_origin_to_local_host(c);
}

int db_context_origin_local(kolv_db_context *c) {
    assert(c);
    char host[HOST_MAX];
    if (local_host(host) < 0)
        return -1;
    return c->origin && std::strcmp(host, c->origin) == 0 ? 1 : 0;
}

int db_context_origin_warn(kolv_db_context *c) {
    int local = db_context_origin_local(c);
    if (local != 0)
        return local > 0 ? 0 : -1;
    int reply = question("WARNING: Snapshot is not from local host! Continue?", "ny");
    if (reply == 0)
        return -1;
    return reply == 'y' ? 0 : 1;
}
