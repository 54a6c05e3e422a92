// verify.cc — checks of an existing table file before and after the database library opens it:
// the meta page and every page's kind read directly, then the library's verifier in a child
// process (in the fuzz build, in this process behind a check of the shapes it cannot survive).
#include "verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util.h"
#ifdef KOLV_FUZZ
#include <sanitizer/lsan_interface.h>
#include <string_view>
#include <vector>
#endif

namespace {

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
       META_PARTITIONED = 0x02 | 0x04, PAGES_PER_READ = 64 };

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

}  // namespace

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
    // The pages are read many at a time: one call per page would cost more than looking at them.
    if (!(page = static_cast<unsigned char *>(std::malloc(pagesize * PAGES_PER_READ)))) {
        std::fputs("Failed to allocate memory.\n", stderr);
        goto finish;
    }
    for (uint32_t pgno = 0;;) {
        const size_t want = pagesize * PAGES_PER_READ;
        ssize_t n = loop_read(fd, page, want);
        // A short count is the end of the file unless a call failed (loop_read cleared errno).
        if (n < 0 || (static_cast<size_t>(n) < want && errno != 0)) {
            std::fprintf(stderr, "read(\"%s\"): %s\n", path, std::strerror(errno));
            goto finish;
        }
        for (size_t at = 0; at < static_cast<size_t>(n); at += pagesize, ++pgno) {
            if (static_cast<size_t>(n) - at <= PAGE_TYPE)   // a partial page the verifier judges
                break;
            if (!page_type_fits(page[at + PAGE_TYPE])) {
                db->errx(db, "open(%s): page %u is of a kind this table cannot hold", path, pgno);
                goto finish;
            }
        }
        if (static_cast<size_t>(n) < want)   // the end of the file
            break;
    }
    result = 0;
finish:
    std::free(page);
    close(fd);
    return result;
}

namespace {

// The library trusts the pages of a table once its file opened: a damaged page can make it
// read out of bounds, loop, or panic the handle so that closing it no longer releases the file.
// So an existing table is also verified, on a handle of its own (verification consumes the
// handle it runs on). Runs in the child of verify_table; returns 0 (sound) or VERIFY_BAD after
// the verifier's first finding, or dies.
enum { VERIFY_BAD = 3, VERIFY_SAID_MAX = 4096 };

// The handle whose error call shows the verifier's findings, and how many it has made so far:
// there may be one per page, and only the first is shown.
DB *reporting_db = nullptr;
int findings = 0;

void report_first_finding(const DB_ENV *, const char *prefix, const char *text) {
    if (findings++ > 0)
        return;
    if (prefix)
        reporting_db->errx(reporting_db, "%s: %s", prefix, text);
    else
        reporting_db->errx(reporting_db, "%s", text);
}

int run_verifier(DB *db, const char *path, const char *shown) {
    DB *v = nullptr;
    int r = db_create(&v, nullptr, 0);
    if (r != 0) {
        db->err(db, r, "db_create");
        return VERIFY_BAD;
    }
    v->set_errcall(v, report_first_finding);
    reporting_db = db;
    findings = 0;
    r = v->verify(v, path, nullptr, nullptr, 0);
    reporting_db = nullptr;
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

}  // namespace

// Starts the library's verifier over the table file PATH in a child process: on some damaged
// files the verifier itself crashes (it recurses without end through pages that name each other
// as children), and such a crash must cost only the child. The child's standard error goes to a
// pipe that verify_table_finish reads.
void verify_table_start(kolv_verifier *v, DB *db, const char *path, const char *shown) {
    v->db = db;
    v->shown = shown;
    v->pid = -1;
    v->fd = -1;
    v->result = 0;
    if (v->trusted)
        return;
#ifdef KOLV_FUZZ
    if ((v->result = verify_in_process(db, path, shown)) <= 0)
        return;
    v->result = 0;
#endif
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "pipe(): %s\n", std::strerror(errno));
        v->result = -1;
        return;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "fork(): %s\n", std::strerror(errno));
        close(out[0]);
        close(out[1]);
        v->result = -1;
        return;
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
    v->pid = pid;
    v->fd = out[0];
}

// Waits for V's child, its status into *STATUS; what it said, up to SIZE bytes, into SAID and
// its length into *KEPT. 0, or -1 after a message.
static int collect(kolv_verifier *v, char *said, size_t size, size_t *kept, int *status) {
    bool read_failed = false;
    *kept = 0;
    for (;;) {
        char buf[4096];
        ssize_t n = read(v->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "read(): %s\n", std::strerror(errno));
            read_failed = true;
        }
        if (n <= 0)
            break;
        size_t take = std::min(static_cast<size_t>(n), size - *kept);
        std::memcpy(said + *kept, buf, take);
        *kept += take;
    }
    close(v->fd);
    v->fd = -1;
    while (waitpid(v->pid, status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "waitpid(): %s\n", std::strerror(errno));
            v->pid = -1;
            return -1;
        }
    }
    v->pid = -1;
    return read_failed ? -1 : 0;
}

int verify_table_finish(kolv_verifier *v) {
    if (v->pid < 0)
        return v->result;
    char said[VERIFY_SAID_MAX];
    size_t kept = 0;
    int status = 0;
    if (collect(v, said, sizeof said, &kept, &status) < 0)
        return -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    // The child's messages reach standard error only when it ended normally.
    if (WIFEXITED(status) && WEXITSTATUS(status) == VERIFY_BAD) {
        std::fwrite(said, 1, kept, stderr);
        return -1;
    }
    v->db->errx(v->db, "open(%s): table damaged beyond checking", v->shown);
    return -1;
}

void verify_table_stop(kolv_verifier *v) {
    if (v->pid < 0)
        return;
    kill(v->pid, SIGKILL);
    char said[VERIFY_SAID_MAX];
    size_t kept = 0;
    int status = 0;
    collect(v, said, sizeof said, &kept, &status);
}
