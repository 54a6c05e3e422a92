// md5util.cc — digests of files and their hexadecimal text.
// Small files are read through one buffer; large ones are mapped in bounded windows, with the
// interrupt flag tested between windows and a file that changes underneath refused. A digest
// made on a worker thread keeps its messages for the thread that reports.
#include "md5util.h"

#include <cassert>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "md5.h"
#include "progress.h"
#include "signals.h"
#include "util.h"

namespace {

constexpr off_t READ_LIMIT = 1048576;     // up to this length the file is read, above it mapped
constexpr size_t READ_BUFFER = 1048576;
constexpr off_t WINDOW = 104857600;       // bytes mapped at a time

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

// Where a digest's messages go: to standard error as they come, or (NOTE set) appended to
// *NOTE; and, with NOTE set, the flag that asks it to give up early besides the interrupt.
// With COUNTED set, what the digest reads is added to *COUNTED instead of the run's counts.
struct digest_sink {
    std::string *note;
    const std::atomic<bool> *stop;
    uint64_t *counted = nullptr;
};

// Counts BYTES read (and FILES digested) as SINK says.
void count_digested(const digest_sink *sink, uint64_t bytes, uint64_t files = 0) {
    if (sink->counted)
        *sink->counted += bytes;
    else
        progress_digested(bytes, files);
}

void say(const digest_sink *sink, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    if (!sink->note) {
        std::vfprintf(stderr, format, ap);
    } else {
        char text[256];
        std::vsnprintf(text, sizeof text, format, ap);
        sink->note->append(text);
    }
    va_end(ap);
}

// Between windows: true when the digest is to give up. Printing, "Canceled." is said here;
// noting, the caller reports the interrupt.
bool give_up(const digest_sink *sink) {
    if (!sink->note)
        return canceled();
    return interrupted || (sink->stop && sink->stop->load(std::memory_order_relaxed));
}

// One mapped window to feed to MD5 under guard_mapped_access.
struct window_feed {
    md5_state_t *state;
    const md5_byte_t *data;
    size_t len;
};

void feed_window(void *ctx) {
    window_feed *w = static_cast<window_feed *>(ctx);
    // A window never exceeds WINDOW bytes, which fits md5_append's count.
    md5_append(w->state, w->data, (int)w->len);
}

// Digests [*off, l) through mapped windows. 0 when all was fed, 1 when a mapping failed (the
// caller reads the rest from *off), -1 after a message, -2 when it gave up.
int digest_windows(int fd, off_t l, md5_state_t *state, off_t *off, const digest_sink *sink) {
    while (*off < l) {
        off_t rest = l - *off;
        size_t len = (size_t)(rest < WINDOW ? rest : WINDOW);
        void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, *off);
        if (map == MAP_FAILED) {
            say(sink, "mmap() failed: %s\n", std::strerror(errno));
            return 1;
        }
        madvise(map, len, MADV_SEQUENTIAL);   // a hint only: its failure changes nothing
        window_feed w = {state, static_cast<const md5_byte_t *>(map), len};
        int cut = guard_mapped_access(feed_window, &w);
        munmap(map, len);

        // A page past the end of a shrunken file faults (cut short); a shrink that ends inside
        // the window's last page does not, but reads zeros, so the size is checked as well.
        struct stat st;
        if (cut != 0) {
            say(sink, "File shrank while calculating digest.\n");
            return -1;
        }
        if (fstat(fd, &st) != 0) {
            say(sink, "fstat(): %s\n", std::strerror(errno));
            return -1;
        }
        if (st.st_size < *off + (off_t)len) {
            say(sink, "File shrank while calculating digest.\n");
            return -1;
        }
        count_digested(sink, len);
        if (give_up(sink))
            return sink->note ? -2 : -1;
        *off += (off_t)len;
    }
    return 0;
}

// Reads [off, l) with read(2) and feeds it to MD5; an early end of file ends the digest there.
// 0, or -1 after a message.
int digest_reads(int fd, off_t off, off_t l, md5_state_t *state, const digest_sink *sink) {
    // No larger than the file: a small file is not worth a large buffer on every thread.
    const size_t room = l - off < (off_t)READ_BUFFER ? (size_t)(l - off) + 1 : READ_BUFFER;
    std::unique_ptr<md5_byte_t, free_deleter> buf(static_cast<md5_byte_t *>(std::malloc(room)));
    if (!buf) {
        say(sink, "malloc(): %s\n", std::strerror(errno));
        return -1;
    }
    // Read at their offsets, wherever the descriptor stands (windows do not move it); a
    // descriptor that cannot seek (a pipe) is read as it comes.
    bool at_offsets = true;
    while (off < l) {
        off_t rest = l - off;
        size_t want = rest < (off_t)room ? (size_t)rest : room;
        ssize_t n = at_offsets ? pread(fd, buf.get(), want, off) : read(fd, buf.get(), want);
        if (n < 0 && errno == ESPIPE && at_offsets) {
            at_offsets = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            say(sink, "read(): %s\n", std::strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        md5_append(state, buf.get(), (int)n);
        count_digested(sink, (uint64_t)n);
        off += n;
    }
    return 0;
}

}  // namespace

void fhex(const unsigned char *bin, size_t len, char *txt) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        txt[2 * i] = digits[bin[i] >> 4];
        txt[2 * i + 1] = digits[bin[i] & 15];
    }
}

namespace {

// The digest of fdmd5, its messages going where SINK says. OPENED (may be null) is what fstat
// said of FD once it was opened, and stands for its state before the digest. 0, -1 after a
// message, -2 when it gave up (noting only).
int digest_fd(int fd, off_t l, unsigned char *md, const digest_sink *sink,
              const struct stat *opened = nullptr) {
    md5_state_t state;
    struct stat before, after;
    off_t off = 0;

    md5_init(&state);
    if (opened) {
        before = *opened;
    } else if (fstat(fd, &before) != 0) {
        say(sink, "fstat(): %s\n", std::strerror(errno));
        return -1;
    }
    if (l == -1)
        l = before.st_size;
    assert(l >= 0);   // callers pass a size or -1
    int w = l > READ_LIMIT ? digest_windows(fd, l, &state, &off, sink) : 0;
    if (w < 0)
        return w;
    if (off < l && digest_reads(fd, off, l, &state, sink) < 0)
        return -1;

    if (fstat(fd, &after) != 0) {
        say(sink, "fstat(): %s\n", std::strerror(errno));
        return -1;
    }
    if (after.st_mtime != before.st_mtime) {
        say(sink, "File modified while calculating digest.\n");
        return -1;
    }
    md5_finish(&state, md);
    count_digested(sink, 0, 1);
    return 0;
}

}  // namespace

int fdmd5(int fd, off_t l, unsigned char *md) {
    const digest_sink printing = {nullptr, nullptr};
    return digest_fd(fd, l, md, &printing);
}

int fdmd5_noted(int fd, off_t l, unsigned char *md, std::string *note,
                const std::atomic<bool> *stop) {
    const digest_sink noting = {note, stop};
    return digest_fd(fd, l, md, &noting);
}

int fdmd5_opened(int fd, const struct stat *opened, unsigned char *md, std::string *note,
                 const std::atomic<bool> *stop) {
    const digest_sink noting = {note, stop};
    return digest_fd(fd, opened->st_size, md, &noting, opened);
}

int fdmd5_ahead(int fd, unsigned char *md, uint64_t *counted, std::string *note,
                const std::atomic<bool> *stop) {
    *counted = 0;
    const digest_sink noting = {note, stop, counted};
    return digest_fd(fd, -1, md, &noting);
}

int fmd5(const char *fn, unsigned char *md) {
    int fd = open(fn, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "open(\"%s\"): %s\n", fn, std::strerror(errno));
        return -1;
    }
    int r = fdmd5(fd, -1, md);
    close(fd);
    return r;
}

namespace {

// The copy of copy_digesting, its messages going where SINK says. 0, -1 after a message, -2
// when it gave up (noting only).
int copy_digesting_to(int src, int dst, off_t size, unsigned char *md, const digest_sink *sink) {
    md5_state_t state;
    std::unique_ptr<md5_byte_t, free_deleter> buf(
        static_cast<md5_byte_t *>(std::malloc(READ_BUFFER)));
    if (!buf) {
        say(sink, "malloc(): %s\n", std::strerror(errno));
        return -1;
    }
    md5_init(&state);
    while (size > 0) {
        size_t want = size < (off_t)READ_BUFFER ? (size_t)size : READ_BUFFER;
        ssize_t n = loop_read(src, buf.get(), want);
        if (n != (ssize_t)want) {
            say(sink, n < 0 ? "read(): %s\n" : "Short read\n", std::strerror(errno));
            return -1;
        }
        md5_append(&state, buf.get(), (int)n);
        progress_digested((uint64_t)n);
        ssize_t w = loop_write(dst, buf.get(), want);
        if (w != (ssize_t)want) {
            say(sink, "write(): %s\n", w < 0 || errno ? std::strerror(errno) : "EOF");
            return -1;
        }
        if (give_up(sink))
            return sink->note ? -2 : -1;
        size -= n;
    }
    md5_finish(&state, md);
    progress_digested(0, 1);
    return 0;
}

}  // namespace

int copy_digesting(int src, int dst, off_t size, unsigned char *md) {
    const digest_sink printing = {nullptr, nullptr};
    return copy_digesting_to(src, dst, size, md, &printing);
}

int copy_digesting_noted(int src, int dst, off_t size, unsigned char *md, std::string *note,
                         const std::atomic<bool> *stop) {
    const digest_sink noting = {note, stop};
    return copy_digesting_to(src, dst, size, md, &noting);
}
