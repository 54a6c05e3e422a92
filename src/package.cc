// package.cc — the package container: the byte layout of package files (plain or zlib-compressed,
// in either byte order), items unpacked one at a time into the package's private temporary
// directory, and saving every item into a new file that replaces its target only when complete.
#include "package.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <string>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "anchor.h"
#include "cmdline.h"
#include "md5.h"
#include "progress.h"
#include "signals.h"
#include "util.h"

constexpr size_t ZBUF_SIZE = 65536;    // compressed stream buffers, chunks of content
constexpr size_t NAME_FIELD = 32;      // bytes of the name field of an item record
constexpr size_t SIZE_FIELD = 8;       // bytes of the size field of an item record

// Internal preconditions: a failure is a programming error, so it stops the process, also in
// builds without assert().
[[noreturn]] static void check_failed(const char *what) {
    fprintf(stderr, "Assertion failed: %s\n", what);
    abort();
}
#define PACKAGE_CHECK(c) ((c) ? (void)0 : check_failed(#c))

// The reason a whole transfer (loop_read, loop_write, which clear errno first) returned R
// instead of the full count: the error of the call that ended it, or "EOF".
static const char *error_text(ssize_t r) {
    return r < 0 || errno != 0 ? strerror(errno) : "EOF";
}

// Reports a write that came up short, with its error when a call failed.
static void short_write(void) {
    if (errno != 0)
        fprintf(stderr, "write(): %s\n", strerror(errno));
    else
        fprintf(stderr, "Short write\n");
}

// ---- item list ----

static void item_free(package_item *i) {
    free(i->name);
    free(i->path);
    free(i->shown);
    free(i);
}

// An item NAME whose content is the file PATH (named SHOWN in messages).
static package_item *item_new(const char *name, const char *path, const char *shown,
                              int remove) {
    package_item *i = static_cast<package_item *>(calloc(1, sizeof *i));
    if (!i) {
        fprintf(stderr, "malloc() failed: %s\n", strerror(errno));
        return nullptr;
    }
    if (!(i->name = strdup(name)) || !(i->path = strdup(path)) || !(i->shown = strdup(shown))) {
        fprintf(stderr, "strdup() failed: %s\n", strerror(errno));
        item_free(i);
        return nullptr;
    }
    i->remove = remove;
    return i;
}

// Where the items are found by name (its first NAME_FIELD characters count) and by path: under
// each, the first item of the list that has it, as a walk of the list from its head finds it.
// A package may carry as many items as its snapshot records names; a lookup must not walk them.
struct package_index {
    std::unordered_map<std::string_view, package_item *> by_name, by_path;
};

static std::string_view name_key(const char *name) {
    return {name, strnlen(name, NAME_FIELD)};
}

// Indexes the item I, which was just appended: an item before it under the same name or path
// stays the one found.
static void index_item(package *p, package_item *i) {
    p->index->by_name.emplace(name_key(i->name), i);
    p->index->by_path.emplace(std::string_view(i->path), i);
}

// Finds again the first item of the list under the name and the path of I (which may have left
// the list or moved in it), or none.
static void reindex_item(package *p, const package_item *i) {
    std::string_view name = name_key(i->name), path(i->path);
    p->index->by_name.erase(name);
    p->index->by_path.erase(path);
    for (package_item *j = p->items; j; j = j->next) {
        if (name_key(j->name) == name)
            p->index->by_name.emplace(name_key(j->name), j);   // keys are the items' own
        if (std::string_view(j->path) == path)
            p->index->by_path.emplace(std::string_view(j->path), j);
    }
}

static package_item *indexed(const std::unordered_map<std::string_view, package_item *> &by,
                             std::string_view key) {
    auto at = by.find(key);
    return at == by.end() ? nullptr : at->second;
}

static void append_item(package *p, package_item *i) {
    PACKAGE_CHECK(p && i && !!p->last == !!p->items);
    i->next = nullptr;
    if (p->last)
        p->last->next = i;
    else
        p->items = i;
    p->last = i;
    index_item(p, i);
}

// The next item file of the package: its name in the package's directory (LEAF, 16 bytes),
// the name it is opened under (PATH) and the one messages give (SHOWN, "BASE/COUNT"); advances
// COUNT. False when the path would not fit (join_path has said so).
static bool next_item_path(package *p, char *leaf, char path[KOLV_PATH_MAX],
                           char shown[KOLV_PATH_MAX]) {
    snprintf(leaf, 16, "%i", p->count);
    if (!join_path(shown, KOLV_PATH_MAX, p->base, leaf) ||
        !join_path(path, KOLV_PATH_MAX, p->open_base, leaf))
        return false;
    p->count++;
    return true;
}

// The name of the item file PATH within the package's directory.
static const char *item_leaf(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static bool have_buffer(unsigned char **b) {
    if (!*b && !(*b = static_cast<unsigned char *>(malloc(ZBUF_SIZE)))) {
        fprintf(stderr, "malloc(): %s\n", strerror(errno));
        return false;
    }
    return true;
}

// ---- input stream ----

// read_fd after a failed unpack: the input is closed and is not read again.
enum { READ_FAILED = -2 };

static void close_read_fd(package *p) {
    PACKAGE_CHECK(p);
    if (p->read_fd < 0)
        return;
    if (p->compressed)
        inflateEnd(&p->read_z);
    if (p->read_fd != 0)
        close(p->read_fd);
    p->read_fd = -1;
}

// Reads up to L (at most ZBUF_SIZE) bytes of the uncompressed item stream: L, fewer at the end
// of the input, or -1 after a message.
static ssize_t package_read(package *p, void *d, size_t l) {
    PACKAGE_CHECK(p);
    if (!p->compressed) {
        ssize_t r = loop_read(p->read_fd, d, l);
        if (r < 0)
            fprintf(stderr, "read(): %s\n", strerror(errno));
        return r;
    }
    if (!have_buffer(&p->read_zbuf))
        return -1;
    p->read_z.next_out = static_cast<Bytef *>(d);
    p->read_z.avail_out = static_cast<uInt>(l);
    if (l == 0)
        return 0;
    for (;;) {
        if (p->read_z.avail_in == 0) {
            ssize_t n = read(p->read_fd, p->read_zbuf, ZBUF_SIZE);
            if (n < 0) {
                fprintf(stderr, "read(): %s\n", strerror(errno));
                return -1;
            }
            if (n == 0)
                return static_cast<ssize_t>(l - p->read_z.avail_out);
            p->read_z.next_in = p->read_zbuf;
            p->read_z.avail_in = static_cast<uInt>(n);
        }
        int z = inflate(&p->read_z, Z_NO_FLUSH);
        if (z == Z_STREAM_END)
            return static_cast<ssize_t>(l - p->read_z.avail_out);
        if (z != Z_OK) {
            fprintf(stderr, "XXX inflate() failed %i\n", z);
            return -1;
        }
        if (p->read_z.avail_out == 0)
            return static_cast<ssize_t>(l);
    }
}

// The bytes a plain input that is a regular file still holds behind its position; UINT64_MAX
// for other inputs (pipes), whose length is not known.
static uint64_t plain_input_left(const package *p) {
    struct stat st;
    off_t pos = lseek(p->read_fd, 0, SEEK_CUR);
    if (pos < 0 || fstat(p->read_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return UINT64_MAX;
    return st.st_size > pos ? static_cast<uint64_t>(st.st_size - pos) : 0;
}

// Copies SIZE content bytes of a plain input into FD: from a regular file at once (its length
// was checked before), from other inputs (pipes) in bounded pieces, so that the item file only
// grows by what actually arrives.
static int copy_plain_content(package *p, int fd, uint64_t size) {
    if (plain_input_left(p) != UINT64_MAX)
        return copy_range(p->read_fd, fd, static_cast<off_t>(size));
    while (size > 0) {
        off_t n = static_cast<off_t>(size < ZBUF_SIZE ? size : ZBUF_SIZE);
        if (copy_fd(p->read_fd, fd, n) < 0)
            return -1;
        size -= static_cast<uint64_t>(n);
    }
    return 0;
}

static int copy_compressed_content(package *p, int fd, uint64_t size) {
    int r = -1;
    unsigned char *buf = static_cast<unsigned char *>(malloc(ZBUF_SIZE));
    if (!buf) {
        fprintf(stderr, "malloc(): %s\n", strerror(errno));
        return -1;
    }
    while (size > 0) {
        size_t n = static_cast<size_t>(size < ZBUF_SIZE ? size : ZBUF_SIZE);
        ssize_t got = package_read(p, buf, n);
        if (got != static_cast<ssize_t>(n)) {
            if (got >= 0)               // the stream ended inside the content
                fprintf(stderr, "Short read\n");
            goto finish;
        }
        ssize_t w = loop_write(fd, buf, n);
        if (w != static_cast<ssize_t>(n)) {
            fprintf(stderr, "write() : %s\n", error_text(w));
            goto finish;
        }
        size -= n;
    }
    r = 0;
finish:
    free(buf);
    return r;
}

// Reads a name field and a size field. 1 with both read, 0 at the clean end of the input,
// -1 after a message.
static int read_header(package *p, char name[NAME_FIELD + 1], uint64_t *size) {
    unsigned char field[SIZE_FIELD];
    ssize_t n = package_read(p, name, NAME_FIELD);
    if (n == 0)
        return 0;
    if (n < 0)
        return -1;
    if (n < static_cast<ssize_t>(NAME_FIELD)) {
        fprintf(stderr, "Short read\n");
        return -1;
    }
    n = package_read(p, field, SIZE_FIELD);
    if (n != static_cast<ssize_t>(SIZE_FIELD)) {
        if (n >= 0)
            fprintf(stderr, "Short read\n");
        return -1;
    }
    memcpy(size, field, SIZE_FIELD);
    if (p->x_endianess)
        *size = __builtin_bswap64(*size);
    return 1;
}

// Reads the header of the next record into the look-ahead, unless it holds one already. 1 when
// it does, 0 at the end of the input (which is then closed), -1 after a message.
static int peek_header(package *p) {
    if (p->ahead)
        return 1;
    if (p->read_fd < 0)
        return 0;
    int h = read_header(p, p->ahead_name, &p->ahead_size);
    if (h == 0)
        close_read_fd(p);
    p->ahead = h == 1;
    return h;
}

// Refuses the item NAME of SIZE bytes when it counts (COUNTED) and the input has yielded as
// many items as it may, or when the package's directory has no room for it. 0, or -1 after a
// message.
static int check_item_room(package *p, const char *name, uint64_t size, bool counted) {
    struct statvfs fs;
    if (counted && p->unpacked >= p->item_limit) {
        fprintf(stderr, "Package holds more items than the %lu it can use; stopped at <%s>\n",
                p->item_limit, show_name(name));
        return -1;
    }
    if (size == 0)
        return 0;
    if (statvfs(p->base, &fs) != 0) {
        fprintf(stderr, "statvfs(\"%s\"): %s\n", p->base, strerror(errno));
        return -1;
    }
    uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (size > room) {
        fprintf(stderr, "Package item <%s> needs %llu bytes, only %llu free in %s\n",
                show_name(name), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(room), p->base);
        return -1;
    }
    return 0;
}

// Unpacks the next item record into a new file in BASE and appends its item. 1 when an item was
// unpacked, 0 at the end of the input, -1 after a message, leaving no item file behind.
static int unpack_next_item(package *p) {
    char name[NAME_FIELD + 1] = {};
    char leaf[16], path[KOLV_PATH_MAX], shown[KOLV_PATH_MAX];
    uint64_t size = 0;
    int r = -1, fd = -1, h;
    package_item *i;

    PACKAGE_CHECK(p);
    if ((h = peek_header(p)) <= 0)
        return h;
    memcpy(name, p->ahead_name, sizeof name);
    size = p->ahead_size;
    p->ahead = 0;           // the record is unpacked now, or the input fails for good
    // A regular input file that cannot hold the content is simply cut short.
    if (!p->compressed && size > plain_input_left(p)) {
        fprintf(stderr, "Short read\n");
        return -1;
    }
    // The trailing item, once, is not among the items the limit counts.
    bool counted = !p->trailing || p->trailing_seen || strncmp(name, p->trailing, NAME_FIELD);
    if (check_item_room(p, name, size, counted) < 0)
        return -1;
    if (args.verbose_flag)
        fprintf(stderr, "Reading %s (%llu) from package.\n", show_name(name),
                static_cast<unsigned long long>(size));
    if (!next_item_path(p, leaf, path, shown))
        return -1;
    if ((fd = openat(p->base_fd, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0666)) < 0) {
        fprintf(stderr, "open(\"%s\"): %s\n", shown, strerror(errno));
        return -1;
    }
    if ((p->compressed ? copy_compressed_content(p, fd, size)
                       : copy_plain_content(p, fd, size)) < 0)
        goto finish;
    if (close(fd) != 0) {
        fd = -1;
        fprintf(stderr, "close(\"%s\"): %s\n", shown, strerror(errno));
        goto finish;
    }
    fd = -1;
    if (!(i = item_new(name, path, shown, 1)))
        goto finish;
    append_item(p, i);
    if (counted)
        p->unpacked++;
    else
        p->trailing_seen = 1;
    r = 1;
finish:
    if (r < 0) {
        if (fd >= 0)
            close(fd);
        unlinkat(p->base_fd, leaf, 0);   // made above by this call, so never somebody else's
    }
    return r;
}

// Unpacks the next item: 1, 0 at the end, -1 on failure. A failure is final: the input stands
// somewhere inside a broken record, so every later call fails too instead of reading on and
// letting a save write a shortened package as if it were complete.
static int read_item(package *p) {
    if (p->read_fd == READ_FAILED)
        return -1;
    int r = unpack_next_item(p);
    if (r < 0) {
        close_read_fd(p);
        p->read_fd = READ_FAILED;
    }
    return r;
}

// Reads the magic of the open input and starts the decompressor for a compressed one.
static int recognise_input(package *p, const char *fn) {
    char magic[4];
    ssize_t n = loop_read(p->read_fd, magic, sizeof magic);
    if (n != static_cast<ssize_t>(sizeof magic)) {
        fprintf(stderr, "read(): %s\n", error_text(n));
        return -1;
    }
    if (!memcmp(magic, "KOLV", 4) || !memcmp(magic, "VLOK", 4)) {
        p->x_endianess = magic[0] == 'V';
        return 0;
    }
    if (memcmp(magic, "KOLZ", 4) != 0 && memcmp(magic, "ZLOK", 4) != 0) {
        fprintf(stderr, "%s is not a kolv snapshot or patch\n", fn);
        return -1;
    }
    p->x_endianess = magic[0] == 'Z';
    if (inflateInit(&p->read_z) != Z_OK) {
        fprintf(stderr, "zlib initialisation failure\n");
        return -1;
    }
    p->compressed = 1;      // set only once the decompressor runs: close_read_fd ends it
    return 0;
}

// ---- output stream ----

// The compressor runs between a successful deflateInit and deflateEnd, which resets the state.
static bool write_compressed(const package *p) {
    return p->write_z.state != Z_NULL;
}

// Appends L bytes of item-stream data to the output: L, a smaller count when the output could
// not take it all, or -1 after a message.
static ssize_t package_write(package *p, const void *d, size_t l) {
    PACKAGE_CHECK(p);
    if (!write_compressed(p)) {
        ssize_t w = loop_write(p->write_fd, d, l);
        if (w < 0)
            fprintf(stderr, "write(): %s\n", strerror(errno));
        return w;
    }
    if (!have_buffer(&p->write_zbuf))
        return -1;
    p->write_z.next_in = static_cast<Bytef *>(const_cast<void *>(d));
    p->write_z.avail_in = static_cast<uInt>(l);
    if (l == 0)
        return 0;
    while (p->write_z.avail_in > 0) {
        p->write_z.next_out = p->write_zbuf;
        p->write_z.avail_out = ZBUF_SIZE;
        if (deflate(&p->write_z, Z_NO_FLUSH) != Z_OK) {
            fprintf(stderr, "deflate() failed\n");
            return -1;
        }
        size_t n = ZBUF_SIZE - p->write_z.avail_out;
        if (n == 0)
            continue;
        ssize_t w = loop_write(p->write_fd, p->write_zbuf, n);
        if (w < 0) {
            fprintf(stderr, "loop_write(): %s\n", strerror(errno));
            return -1;
        }
        if (static_cast<size_t>(w) != n) {
            size_t used = l - p->write_z.avail_in;
            return static_cast<ssize_t>(used > 0 ? used - 1 : 0);
        }
    }
    return static_cast<ssize_t>(l);
}

static int close_output(package *p) {
    int r = 0;
    if (p->write_fd != 1 && close(p->write_fd) != 0) {
        fprintf(stderr, "close(): %s\n", strerror(errno));
        r = -1;
    }
    p->write_fd = -1;
    return r;
}

// Ends writing: finishes the compressed stream and closes the output. 0, or -1 after a message.
static int close_write_fd(package *p) {
    int r = 0, z = Z_OK;
    PACKAGE_CHECK(p);
    if (p->write_fd < 0)
        return 0;
    if (write_compressed(p)) {
        do {
            p->write_z.next_out = p->write_zbuf;
            p->write_z.avail_out = ZBUF_SIZE;
            z = deflate(&p->write_z, Z_FINISH);
            size_t n = ZBUF_SIZE - p->write_z.avail_out;
            ssize_t w = n ? loop_write(p->write_fd, p->write_zbuf, n) : 0;
            if (w != static_cast<ssize_t>(n)) {
                fprintf(stderr, "loop_write(): %s\n", error_text(w));
                r = -1;
                break;
            }
        } while (z == Z_OK);
        if (r == 0 && z != Z_STREAM_END) {
            fprintf(stderr, "Final deflate() failure\n");
            r = -1;
        }
        deflateEnd(&p->write_z);
    }
    if (close_output(p) < 0)
        r = -1;
    return r;
}

// Gives up a write that already failed: no final flush (that would only report again).
static void abandon_write_fd(package *p) {
    if (p->write_fd < 0)
        return;
    if (write_compressed(p))
        deflateEnd(&p->write_z);
    if (p->write_fd != 1)
        close(p->write_fd);
    p->write_fd = -1;
}

static int write_field(package *p, const void *d, size_t l) {
    ssize_t w = package_write(p, d, l);
    if (w == static_cast<ssize_t>(l))
        return 0;
    if (w >= 0)
        short_write();
    return -1;
}

// Copies SIZE bytes of the item file FD through the compressor, in chunks of BUF.
static int write_compressed_content(package *p, int fd, off_t size, unsigned char *buf) {
    while (size > 0) {
        size_t n = size < static_cast<off_t>(ZBUF_SIZE) ? static_cast<size_t>(size) : ZBUF_SIZE;
        ssize_t got = loop_read(fd, buf, n);
        if (got != static_cast<ssize_t>(n)) {
            fprintf(stderr, "read() : %s\n", error_text(got));
            return -1;
        }
        if (write_field(p, buf, n) < 0)
            return -1;
        size -= static_cast<off_t>(n);
    }
    return 0;
}

// Opens the file of item I for the save, with *ST its fstat: by its path, or beneath its tree
// without following a link. The descriptor; -2 when the file is gone (the item is then left
// out); -1 after a message.
static int open_item(const package_item *i, struct stat *st) {
    if (!i->tree) {
        int fd = open(i->path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                return -2;
            fprintf(stderr, "open(\"%s\"): %s\n", i->shown, strerror(errno));
            return -1;
        }
        if (fstat(fd, st) != 0) {
            fprintf(stderr, "fstat(\"%s\"): %s\n", i->shown, strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    }
    int fd = tree_open_read(i->tree, i->path, st);
    if (fd >= 0)
        return fd;
    if (errno == ENOENT)
        return -2;
    char shown[4096], link[4096];
    tree_path(i->tree, i->path, shown, sizeof shown);
    if (errno == ELOOP)
        fprintf(stderr, "Refusing to carry <%s> through symbolic link <%s>\n", shown,
                tree_path(i->tree, i->tree->met, link, sizeof link));
    else if (errno == EISDIR || errno == EINVAL)
        fprintf(stderr, "Refusing to carry <%s>: not a regular file\n", shown);
    else
        fprintf(stderr, "open(\"%s\"): %s\n", shown, strerror(errno));
    return -1;
}

// Copies SIZE content bytes of the item I from FD into the output, digesting them on the way;
// the last chunk is held back until the digest is known, so a content other than the one the
// item is carried under never reaches the output whole. 0, or -1 after a message.
static int write_checked_content(package *p, const package_item *i, int fd, off_t size) {
    int r = -1;
    md5_state_t state;
    unsigned char md[16];
    unsigned char *buf = static_cast<unsigned char *>(malloc(ZBUF_SIZE));
    if (!buf) {
        fprintf(stderr, "malloc(): %s\n", strerror(errno));
        return -1;
    }
    md5_init(&state);
    // At least one round, so that an empty content is checked too.
    for (bool first = true; size > 0 || first; first = false) {
        size_t n = size < static_cast<off_t>(ZBUF_SIZE) ? static_cast<size_t>(size) : ZBUF_SIZE;
        ssize_t got = n ? loop_read(fd, buf, n) : 0;
        if (got != static_cast<ssize_t>(n)) {
            fprintf(stderr, "read() : %s\n", error_text(got));
            goto finish;
        }
        md5_append(&state, buf, static_cast<int>(n));
        progress_digested(n, size == static_cast<off_t>(n) ? 1 : 0);
        progress_copied(n);
        size -= static_cast<off_t>(n);
        if (size == 0) {
            md5_finish(&state, md);
            if (memcmp(md, i->md, sizeof md) != 0) {
                char shown[4096];
                fprintf(stderr, "Refusing to carry <%s>: it changed since the last update\n",
                        i->tree ? tree_path(i->tree, i->path, shown, sizeof shown) : i->shown);
                goto finish;
            }
        }
        if (n > 0 && write_field(p, buf, n) < 0)
            goto finish;
    }
    r = 0;
finish:
    free(buf);
    return r;
}

// Writes the record of item I, with *WRITTEN set to the bytes of its content; an item whose
// file no longer exists is left out silently.
static int write_item(package *p, const package_item *i, unsigned char *buf, off_t *written) {
    char name[NAME_FIELD + 1] = {};
    unsigned char field[SIZE_FIELD];
    uint64_t size64;
    off_t size;
    struct stat st;
    int r = -1;
    int fd = open_item(i, &st);

    if (fd < 0)
        return fd == -2 ? 0 : -1;
    size = st.st_size;
    strncpy(name, i->name, NAME_FIELD);
    if (args.verbose_flag)
        fprintf(stderr, "Writing %s (%llu bytes) to package.\n", show_name(i->name),
                static_cast<unsigned long long>(size));
    size64 = static_cast<uint64_t>(size);
    memcpy(field, &size64, SIZE_FIELD);
    if (write_field(p, name, NAME_FIELD) < 0 || write_field(p, field, SIZE_FIELD) < 0)
        goto finish;
    if (i->check_md) {
        if (write_checked_content(p, i, fd, size) < 0)
            goto finish;
    } else if (size > 0 && (buf ? write_compressed_content(p, fd, size, buf)
                                : copy_range(fd, p->write_fd, size)) < 0) {
        goto finish;
    }
    *written = size;
    r = 0;
finish:
    close(fd);
    return r;
}

// Bytes of items written to a file that is synced at the end, after which its writeback is
// started: the disk writes while the rest is copied, and the sync has less to wait for.
static constexpr off_t WRITEBACK_BYTES = 4 << 20;

// Asks the kernel to start writing the output's dirty pages to disk, without waiting. Only a
// head start for the sync that follows, which reports any failure: a refusal changes nothing.
static void start_writeback(int fd) {
    (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Writes the magic, starts the compressor with --compress, then one record per item. With
// SYNCED set the output is a file that is synced once written, whose writeback is started as
// the items are written. The caller finishes or abandons the output.
static int write_package(package *p, bool synced) {
    off_t unsynced = 0;
    int r = -1;
    unsigned char *buf = nullptr;
    ssize_t w = loop_write(p->write_fd, args.compress_flag ? "KOLZ" : "KOLV", 4);

    if (w != 4) {
        if (w < 0)
            fprintf(stderr, "write(): %s\n", strerror(errno));
        else
            short_write();
        return -1;
    }
    memset(&p->write_z, 0, sizeof p->write_z);
    if (args.compress_flag) {
        if (!have_buffer(&p->write_zbuf))
            return -1;
        if (deflateInit(&p->write_z, Z_DEFAULT_COMPRESSION) != Z_OK) {
            fprintf(stderr, "zlib initialisation failure\n");
            memset(&p->write_z, 0, sizeof p->write_z);
            return -1;
        }
        if (!(buf = static_cast<unsigned char *>(malloc(ZBUF_SIZE)))) {
            fprintf(stderr, "malloc(): %s\n", strerror(errno));
            return -1;
        }
    }
    // Two rounds: every item but the trailing one, then that one.
    for (int last = 0; last < 2; last++) {
        for (const package_item *i = p->items; i; i = i->next) {
            bool trailing = p->trailing && !strncmp(i->name, p->trailing, NAME_FIELD);
            if (trailing != (last == 1))
                continue;
            off_t written = 0;
            if (write_item(p, i, buf, &written) < 0)
                goto finish;
            if (synced && (unsynced += written) >= WRITEBACK_BYTES) {
                start_writeback(p->write_fd);
                unsynced = 0;
            }
            progress_count();
            if (canceled())
                goto finish;
        }
    }
    r = 0;
finish:
    free(buf);
    return r;
}

// Unpacks whatever is still in the input.
static int pull_input(package *p) {
    int r = 0;
    while (p->read_fd != -1) {
        if ((r = read_item(p)) <= 0)
            break;
        progress_count();
        if (canceled())
            return -1;
    }
    return r < 0 ? -1 : 0;
}

// The target of a save: the file LEAF in the directory DIR, named SHOWN in messages, and the
// name of its temporary output beside it, "LEAF.HOST.PID".
struct save_target {
    int dir;
    const char *leaf;
    const char *shown;
    char tmp[KOLV_PATH_MAX];
};

// Forms the temporary output's name. The whole path it stands for must fit a path buffer as
// the target's does. 0, or -1 after a message.
static int temporary_output_name(save_target *t) {
    char host[256], shown[KOLV_PATH_MAX];
    unsigned pid = static_cast<unsigned>(getpid());
    if (gethostname(host, sizeof host) != 0) {
        fprintf(stderr, "gethostname(): %s\n", strerror(errno));
        return -1;
    }
    host[sizeof host - 1] = '\0';
    int n = snprintf(nullptr, 0, "%s.%s.%u", t->shown, host, pid);
    char *s = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!s) {
        fprintf(stderr, "malloc(): %s\n", strerror(errno));
        return -1;
    }
    snprintf(s, static_cast<size_t>(n) + 1, "%s.%s.%u", t->shown, host, pid);
    bool fits = copy_path(shown, KOLV_PATH_MAX, s);
    free(s);
    if (!fits)
        return -1;
    snprintf(t->tmp, sizeof t->tmp, "%s.%s.%u", t->leaf, host, pid);
    return 0;
}

// Removes what killed saves to the same target on this host left behind: the files named like
// the temporary output ("LEAF.HOST.PID") whose process no longer exists. Nothing here is
// reported.
static void remove_stale_outputs(const save_target *t) {
    size_t prefix = static_cast<size_t>(strrchr(t->tmp, '.') - t->tmp) + 1;
    DIR *d = tree_read_dir(t->dir);
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        const char *pid = e->d_name + prefix;
        if (strncmp(e->d_name, t->tmp, prefix) != 0 || !*pid || strlen(pid) > 9 ||
            strspn(pid, "0123456789") != strlen(pid))
            continue;
        long v = strtol(pid, nullptr, 10);
        if (v <= 0 || v == getpid() || kill(static_cast<pid_t>(v), 0) == 0 || errno != ESRCH)
            continue;
        unlinkat(t->dir, e->d_name, 0);
    }
    closedir(d);
}

// Creates the temporary output in the target's directory, never through a link and never
// taking over a file that exists. A regular file of that name can only be the leftover of a
// killed earlier process of this number on this host (remove_stale_outputs spares this
// process's own number), so it is removed once; anything else there (a link, a directory) is
// refused with EEXIST.
static int create_temporary_output(const save_target *t) {
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    struct stat st;
    int fd = openat(t->dir, t->tmp, flags, 0666);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    if (fstatat(t->dir, t->tmp, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        unlinkat(t->dir, t->tmp, 0) != 0) {
        errno = EEXIST;
        return -1;
    }
    return openat(t->dir, t->tmp, flags, 0666);
}

// Opens the output for the target: where the system offers it, an unnamed file in the target's
// directory that gets a name only once it is complete, so that a save cut short leaves nothing
// behind; else the temporary output. *UNNAMED tells which. The descriptor, or -1 after a
// message.
static int open_output(const save_target *t, bool *unnamed) {
    *unnamed = false;
    if (access("/proc/self/fd", X_OK) == 0) {
        int fd = openat(t->dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *unnamed = true;
            return fd;
        }
    }
    int fd = create_temporary_output(t);
    if (fd < 0)
        fprintf(stderr, "open(\"%s\"): %s\n", t->shown, strerror(errno));
    return fd;
}

// Gives the complete unnamed output FD the temporary output's name. 0, or -1 after a message.
static int name_output(int fd, const save_target *t) {
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 2; attempt++) {
        if (linkat(AT_FDCWD, proc, t->dir, t->tmp, AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST)
            break;
        unlinkat(t->dir, t->tmp, 0);   // left by an earlier process of the same number
    }
    fprintf(stderr, "link(): %s\n", strerror(errno));
    return -1;
}

// ---- package object ----

namespace {

int temp_parent = -1;             // where packages make their directories, when set
char *temp_parent_shown;

// Fills the six X of NAME with random letters and digits.
void fill_random(char *name) {
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        unsigned long x = static_cast<unsigned long>(getpid()) * 2654435761u ^
                          static_cast<unsigned long>(time(nullptr)) ^ reinterpret_cast<uintptr_t>(name);
        for (auto &b : r)
            b = static_cast<unsigned char>(x >>= 5);
    }
    char *x = strstr(name, "XXXXXX");
    for (size_t i = 0; i < sizeof r; i++)
        x[i] = chars[r[i] % (sizeof chars - 1)];
}

// Makes a new private directory "pkgXXXXXX" in DIR (named SHOWN) and opens it. 0, or -1 with
// errno set; *LEAF then names the last name tried.
int make_private_dir(package *p, int dir, char *leaf) {
    for (int attempt = 0; attempt < 100; attempt++) {
        strcpy(leaf, "pkgXXXXXX");
        fill_random(leaf);
        if (mkdirat(dir, leaf, 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        if ((p->base_fd = openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
            int e = errno;
            unlinkat(dir, leaf, AT_REMOVEDIR);
            errno = e;
            return -1;
        }
        return 0;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

void package_set_temp_dir(int dir, const char *shown) {
    if (temp_parent >= 0)
        close(temp_parent);
    free(temp_parent_shown);
    temp_parent = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    temp_parent_shown = strdup(shown);
}

// Makes the package's private directory below the chosen temporary directory.
static int make_base(package *p) {
    const char *dir = temp_parent_shown;
    char tmpl[KOLV_PATH_MAX], leaf[16];
    if (temp_parent < 0) {
        dir = getenv("TMPDIR");
        if (!dir)
            dir = getenv("TEMP");
        if (!dir)
            dir = getenv("TMP");
        if (!dir)
            dir = "/tmp";
    }
    if (!dir || !join_path(tmpl, sizeof tmpl, dir, "pkgXXXXXX"))
        return -1;
    // A directory named by the environment is the user's own: a link in its path is followed.
    int parent = temp_parent >= 0 ? fcntl(temp_parent, F_DUPFD_CLOEXEC, 0)
                                  : open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0 || make_private_dir(p, parent, leaf) < 0) {
        // The template still names the directory and its place, which the reason is about.
        fprintf(stderr, "mkdtemp(\"%s\"): %s\n", tmpl, strerror(errno));
        fprintf(stderr, "Failed to create temporary directory.\n");
        if (parent >= 0)
            close(parent);
        return -1;
    }
    p->base_parent = parent;
    join_path(tmpl, sizeof tmpl, dir, leaf);   // as long as the template, so it fits
    fd_name_register(p->base_fd, tmpl);
    char open_base[KOLV_PATH_MAX + 32];
    fd_name(p->base_fd, "", open_base, sizeof open_base);
    open_base[strlen(open_base) - 1] = '\0';   // without the slash before the empty name
    if (!(p->base = strdup(tmpl)) || !(p->base_leaf = strdup(leaf)) ||
        !(p->open_base = strdup(open_base))) {
        fprintf(stderr, "Failed to allocate memory.\n");
        return -1;
    }
    return 0;
}

// Opens the package; the input is FN in DIR (with FOLLOW, a path as the user gave it).
static package *open_package(int dir, const char *fn, const char *shown, int force,
                             bool follow) {
    package *p = static_cast<package *>(calloc(1, sizeof *p));
    if (!p) {
        fprintf(stderr, "Failed to allocate package structure.\n");
        return nullptr;
    }
    p->read_fd = -1;
    p->write_fd = -1;
    p->base_fd = -1;
    p->base_parent = -1;
    p->item_limit = ULONG_MAX;
    if (!(p->index = new (std::nothrow) package_index)) {
        fprintf(stderr, "Failed to allocate package structure.\n");
        free(p);
        return nullptr;
    }
    if (make_base(p) < 0)
        goto fail;
    if (fn) {
        if (!strcmp(fn, "-") && follow) {
            p->read_fd = 0;
        } else if ((p->read_fd = openat(dir, fn, O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW))) <
                   0) {
            if (errno != ENOENT || !force) {
                fprintf(stderr, "Failed to open <%s>: %s\n", shown, strerror(errno));
                goto fail;
            }
        }
        if (p->read_fd >= 0 && recognise_input(p, shown) < 0)
            goto fail;
    }
    return p;
fail:
    package_remove(p);
    return nullptr;
}

package *package_open(const char *fn, int force) {
    return open_package(AT_FDCWD, fn, fn, force, true);
}

package *package_open_at(int dir, const char *name, const char *shown, int force) {
    return open_package(dir, name, shown, force, false);
}

static bool name_among(const char *name, const char *const *names) {
    for (; *names; names++)
        if (!strncmp(*names, name, NAME_FIELD))
            return true;
    return false;
}

// The name of the next record of the input, read ahead without unpacking it. 1 with *NAME set
// (until the record is unpacked), 0 at the end, -1 on failure, which is final as in read_item.
static int peek_item(package *p, const char **name) {
    if (p->read_fd == READ_FAILED)
        return -1;
    int h = peek_header(p);
    if (h < 0) {
        close_read_fd(p);
        p->read_fd = READ_FAILED;
    }
    *name = p->ahead_name;
    return h;
}

// Finds the item NAME among the known items, else unpacks the input until it arrives; with
// LEADING set, only while the next record's name is among LEADING. 1 with *FOUND set, 0 when
// missing, -1 on failure.
static int find_item(package *p, const char *name, const char *const *leading,
                     package_item **found) {
    if ((*found = indexed(p->index->by_name, name_key(name))))
        return 1;
    for (;;) {
        const char *next;
        int r = leading ? peek_item(p, &next) : 1;
        if (r <= 0)
            return r;
        if (leading && !name_among(next, leading))
            return 0;
        if ((r = read_item(p)) <= 0)
            return r;
        PACKAGE_CHECK(p->last);
        if (!strncmp(p->last->name, name, NAME_FIELD)) {
            *found = p->last;
            return 1;
        }
        // A missing name unpacks the whole input, which may hold many items.
        if (canceled())
            return -1;
    }
}

// package_get_item and package_get_leading_item: the lookup, then the creation of a missing
// item when C is set.
static int get_item(package *p, const char *name, const char *const *leading, int c,
                    const char **fn) {
    char leaf[16], path[KOLV_PATH_MAX], shown[KOLV_PATH_MAX];
    package_item *i = nullptr;

    PACKAGE_CHECK(p && name);
    int r = find_item(p, name, leading, &i);
    if (r < 0)
        return -1;
    if (r == 0) {
        if (!c)
            return 0;
        PACKAGE_CHECK(fn);
        if (!next_item_path(p, leaf, path, shown) || !(i = item_new(name, path, shown, 1)))
            return -1;
        append_item(p, i);
    }
    if (fn)
        *fn = i->path;
    return 1;
}

int package_get_item(package *p, const char *name, int c, const char **fn) {
    return get_item(p, name, nullptr, c, fn);
}

int package_get_leading_item(package *p, const char *name, const char *const *leading, int c,
                             const char **fn) {
    PACKAGE_CHECK(leading);
    return get_item(p, name, leading, c, fn);
}

void package_set_trailing(package *p, const char *name) {
    PACKAGE_CHECK(p);
    p->trailing = name;
}

void package_lead_item(package *p, const char *name, const char *const *leading) {
    PACKAGE_CHECK(p && name && leading);
    package_item *item = indexed(p->index->by_name, name_key(name)), *prev = nullptr;
    if (!item)
        return;
    for (package_item *i = p->items; i != item; i = i->next)
        prev = i;
    (prev ? prev->next : p->items) = item->next;
    if (p->last == item)
        p->last = prev;
    package_item *behind = nullptr;   // the last item of the head whose names are among LEADING
    for (package_item *i = p->items; i && name_among(i->name, leading); i = i->next)
        behind = i;
    item->next = behind ? behind->next : p->items;
    (behind ? behind->next : p->items) = item;
    if (!item->next)
        p->last = item;
    reindex_item(p, item);   // another item of its name or path may now follow it
}

void package_limit_items(package *p, unsigned long max) {
    PACKAGE_CHECK(p);
    p->item_limit = max;
}

void package_drop_item(package *p, const char *name) {
    PACKAGE_CHECK(p && name);
    package_item *i = indexed(p->index->by_name, name_key(name)), *prev = nullptr;
    if (!i)
        return;
    for (package_item *j = p->items; j != i; j = j->next)
        prev = j;
    (prev ? prev->next : p->items) = i->next;
    if (p->last == i)
        p->last = prev;
    reindex_item(p, i);
    if (i->remove)
        unlinkat(p->base_fd, item_leaf(i->path), 0);   // made in the package's directory
    item_free(i);
}

unsigned long package_count_items(const package *p) {
    unsigned long n = 0;
    for (const package_item *i = p->items; i; i = i->next)
        n++;
    return n;
}

int package_add_file(package *p, const char *name, const char *fn) {
    PACKAGE_CHECK(p && name && fn);
    package_item *i = item_new(name, fn, fn, 0);
    if (!i)
        return -1;
    append_item(p, i);
    return 0;
}

int package_add_tree_file(package *p, const char *name, kolv_tree *t, const char *rel,
                          const unsigned char md[16]) {
    PACKAGE_CHECK(p && name && t && rel && md);
    char shown[4096];
    package_item *i = item_new(name, rel, tree_path(t, rel, shown, sizeof shown), 0);
    if (!i)
        return -1;
    i->tree = t;
    i->check_md = 1;
    memcpy(i->md, md, sizeof i->md);
    append_item(p, i);
    return 0;
}

const char *package_shown_path(const package *p, const char *path) {
    const package_item *i = indexed(p->index->by_path, path);
    return i ? i->shown : path;
}

int package_foreach(package *p, int (*visit)(package *, const char *, const char *, void *),
                    void *u) {
    package_item *seen = nullptr;
    PACKAGE_CHECK(p && visit);
    for (;;) {
        // Every item not yet shown: the known ones, then each one just unpacked.
        for (package_item *i = seen ? seen->next : p->items; i; i = i->next) {
            char name[NAME_FIELD + 1] = {};
            strncpy(name, i->name, NAME_FIELD);
            if (visit(p, name, i->path, u) < 0)
                return -1;
            seen = i;
        }
        int r = read_item(p);
        if (r < 0)
            return -1;
        if (canceled())
            return -1;
        if (r == 0)
            return 0;
    }
}

// Saves the package to the target T, or to standard output when T is null. With SAVED set,
// *SAVED gets a descriptor of the file that took T's name, or -1.
static int save_package(package *p, save_target *t, int *saved) {
    bool have_tmp = false, unnamed = false;
    int r = -1, keep = -1;   // keep: the named target's output, to flush and name it at the end
    PACKAGE_CHECK(p && p->write_fd < 0);
    if (saved)
        *saved = -1;

    progress_begin("items saved");
    if (pull_input(p) < 0) {
        progress_end();
        return -1;
    }
    if (!t) {
        p->write_fd = 1;
    } else {
        if (temporary_output_name(t) < 0)
            goto finish;
        remove_stale_outputs(t);
        if ((p->write_fd = open_output(t, &unnamed)) < 0)
            goto finish;
        have_tmp = !unnamed;
        if ((keep = dup(p->write_fd)) < 0) {
            fprintf(stderr, "dup(): %s\n", strerror(errno));
            abandon_write_fd(p);
            goto finish;
        }
    }
    if (write_package(p, t != nullptr) < 0) {
        abandon_write_fd(p);
        goto finish;
    }
    if (close_write_fd(p) < 0)
        goto finish;
    // The new file is on the disk before it takes the target's name, and rename() replaces the
    // target in one step: whatever happens, the target is the old file or the complete new one.
    if (t) {
        if (fsync(keep) != 0 && errno != EINVAL && errno != ENOTSUP) {
            fprintf(stderr, "fsync(\"%s\"): %s\n", t->shown, strerror(errno));
            goto finish;
        }
        // An interrupt that came while the output was finished still saves nothing.
        if (canceled())
            goto finish;
        if (unnamed) {
            if (name_output(keep, t) < 0)
                goto finish;
            have_tmp = true;
        }
        if (renameat(t->dir, t->tmp, t->dir, t->leaf) != 0) {
            fprintf(stderr, "rename(): %s\n", strerror(errno));
            goto finish;
        }
        have_tmp = false;
        if (saved) {
            *saved = keep;
            keep = -1;
        }
    }
    r = 0;
finish:
    if (keep >= 0)
        close(keep);
    if (have_tmp)
        unlinkat(t->dir, t->tmp, 0);
    progress_end();
    return r;
}

int package_save(package *p, const char *fn) {
    if (!fn || !strcmp(fn, "-"))
        return save_package(p, nullptr, nullptr);
    // The target is a path as the user gave it: its directory is reached as the user named it.
    std::string dir = ".";
    const char *slash = strrchr(fn, '/');
    if (slash)
        dir.assign(fn, slash == fn ? 1 : static_cast<size_t>(slash - fn));
    save_target t = {open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), slash ? slash + 1 : fn, fn,
                     ""};
    if (t.dir < 0) {
        fprintf(stderr, "open(\"%s\"): %s\n", fn, strerror(errno));
        return -1;
    }
    int r = save_package(p, &t, nullptr);
    close(t.dir);
    return r;
}

int package_save_at(package *p, int dir, const char *name, const char *shown, int *saved) {
    save_target t = {dir, name, shown, ""};
    return save_package(p, &t, saved);
}

int package_input_fd(const package *p) {
    return p->read_fd > 0 ? p->read_fd : -1;
}

// The item files of a package being removed, each with the errno of its removal (0: removed or
// already gone). Removing a large file frees its cached pages, the larger part of the cost, and
// that runs on several threads at once; removals in one directory wait for each other in the
// kernel, so only packages of few items (a snapshot's tables) are removed on threads.
struct removal {
    int dir;
    std::vector<const char *> leaves;
    std::vector<int> errs;
    std::atomic<size_t> next{0};
};

static constexpr size_t REMOVE_THREADS = 4, REMOVE_ON_THREADS_MAX = 32;

static void *remove_items(void *arg) {
    auto *r = static_cast<removal *>(arg);
    for (size_t k; (k = r->next.fetch_add(1)) < r->leaves.size();)
        r->errs[k] = unlinkat(r->dir, r->leaves[k], 0) != 0 && errno != ENOENT ? errno : 0;
    return nullptr;
}

// Removes the item files of P that lie in its directory, and reports those that could not be
// removed, in the order of the items.
static void remove_item_files(package *p) {
    removal r;
    r.dir = p->base_fd;
    for (const package_item *i = p->items; i; i = i->next)
        if (i->remove)
            r.leaves.push_back(item_leaf(i->path));
    r.errs.assign(r.leaves.size(), 0);
    pthread_t threads[REMOVE_THREADS];
    size_t started = 0;
    if (r.leaves.size() > 1 && r.leaves.size() <= REMOVE_ON_THREADS_MAX)
        while (started < REMOVE_THREADS - 1 &&
               pthread_create(&threads[started], nullptr, remove_items, &r) == 0)
            started++;
    remove_items(&r);
    for (size_t k = 0; k < started; k++)
        pthread_join(threads[k], nullptr);
    size_t k = 0;
    for (const package_item *i = p->items; i; i = i->next)
        if (i->remove && r.errs[k++] != 0)
            fprintf(stderr, "Failed to remove <%s>: %s\n", i->shown, strerror(r.errs[k - 1]));
}

void package_remove(package *p) {
    PACKAGE_CHECK(p);
    remove_item_files(p);
    for (package_item *i = p->items, *next; i; i = next) {
        next = i->next;
        item_free(i);
    }
    if (p->base_leaf && unlinkat(p->base_parent, p->base_leaf, AT_REMOVEDIR) != 0 &&
        errno != ENOENT)
        fprintf(stderr, "Failed to remove <%s>: %s\n", p->base, strerror(errno));
    if (p->base_fd >= 0) {
        fd_name_register(p->base_fd, nullptr);
        close(p->base_fd);
    }
    if (p->base_parent >= 0)
        close(p->base_parent);
    free(p->base);
    free(p->base_leaf);
    free(p->open_base);
    close_read_fd(p);
    abandon_write_fd(p);
    free(p->read_zbuf);
    free(p->write_zbuf);
    delete p->index;
    free(p);
}
