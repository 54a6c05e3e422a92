// util.cc — utilities: whole transfers, mapped and buffered copies between descriptors, path
// clean-up and bounded path building, questions, names shown on a terminal, size and count
// rendering and table counts.
#include "util.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmdline.h"
#include "signals.h"

namespace {

// Copies of this size or less never map; larger ones map at most WINDOW bytes per side per step.
constexpr off_t MAP_THRESHOLD = 0x10000;
constexpr off_t WINDOW = 20 * 1024 * 1024;
constexpr size_t COPY_BUFFER = 65536;
constexpr off_t OFF_MAX = static_cast<off_t>(~static_cast<unsigned long long>(0) >> 1);

size_t psize;   // the page size, set on the first copy that may map

// Reports a read or write (WHAT) that moved fewer bytes than asked: with the error E of the
// call that ended it, or as "Short read"/"Short write" when the file simply ended.
void short_transfer(const char *what, int e) {
    if (e != 0)
        fprintf(stderr, "%s(): %s\n", what, strerror(e));
    else
        fprintf(stderr, what[0] == 'r' ? "Short read\n" : "Short write\n");
    errno = e ? e : EIO;
}

}  // namespace

// Both loops clear errno first: after a short count it then tells whether a call failed (and
// why) or the file simply ended.
ssize_t loop_read(int fd, void *d, size_t l) {
    char *p = static_cast<char *>(d);
    size_t done = 0;
    errno = 0;
    while (done < l) {
        ssize_t n = read(fd, p + done, l - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? static_cast<ssize_t>(done) : n;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(l);
}

ssize_t loop_write(int fd, const void *d, size_t l) {
    const char *p = static_cast<const char *>(d);
    size_t done = 0;
    errno = 0;
    while (done < l) {
        ssize_t n = write(fd, p + done, l - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? static_cast<ssize_t>(done) : n;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(l);
}

// ---------------------------------------------------------------------------------------------
// Guarded access to mapped memory

namespace {

// The jump target of the innermost guarded call on this thread, else null: a fault on a mapped
// page is delivered to the thread that touched it.
thread_local sigjmp_buf *volatile guard_env;

void guard_sigbus(int) {
    if (guard_env)
        siglongjmp(*guard_env, 1);
    // Not inside a guarded call: die of the signal as if no handler had been installed.
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
}

// Guarded calls under way on every thread, and the disposition of SIGBUS found by the first of
// them, which the last one puts back. Threads that map files at the same time share the one
// handler: one that put back what it found while another's mapping is still touched would leave
// that mapping unguarded.
std::mutex guard_lock;
int guards;
struct sigaction guard_old;

// Installs guard_sigbus for the first guarded call under way. 0, or -1 with errno set.
int enter_guard() {
    std::lock_guard<std::mutex> hold(guard_lock);
    if (guards == 0) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = guard_sigbus;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGBUS, &sa, &guard_old) != 0)
            return -1;
    }
    guards++;
    return 0;
}

void leave_guard() {
    std::lock_guard<std::mutex> hold(guard_lock);
    if (--guards == 0)
        sigaction(SIGBUS, &guard_old, nullptr);
}

}  // namespace

int guard_mapped_access(void (*fn)(void *), void *ctx) {
    // sigaction() fails only for an invalid signal or address; the caller's message follows.
    // Nothing is printed here, since workers of a pool call this too.
    if (enter_guard() != 0)
        return -1;
    sigjmp_buf env;
    sigjmp_buf *const outer = guard_env;
    volatile int r = -1;
    if (sigsetjmp(env, 1) == 0) {
        guard_env = &env;
        fn(ctx);
        r = 0;
    }
    guard_env = outer;
    leave_guard();
    return r;
}

// ---------------------------------------------------------------------------------------------
// copy_fd

namespace {

// One side of a mapped copy: the descriptor, the file offset of the next byte to copy and the
// window mapped for it (base is page-aligned; data starts delta bytes into it).
struct map_side {
    int fd;
    off_t off;
    int prot;
    char *base;
    size_t len;
    size_t delta;
};

int map_window(map_side *s, off_t m) {
    off_t start = s->off - static_cast<off_t>(s->off % static_cast<off_t>(psize));
    s->delta = static_cast<size_t>(s->off - start);
    s->len = s->delta + static_cast<size_t>(m);
    void *p = mmap(nullptr, s->len, s->prot, MAP_SHARED, s->fd, start);
    if (p == MAP_FAILED) {
        s->base = nullptr;
        return -1;
    }
    s->base = static_cast<char *>(p);
    return 0;
}

void unmap_window(map_side *s) {
    if (!s->base)
        return;
    munmap(s->base, s->len);
    s->base = nullptr;
}


// Maps the next window of S unless it is mapped already. 0 or -1 after a message.
int next_window(map_side *s, off_t m) {
    if (s->base)
        return 0;
    if (map_window(s, m) == 0)
        return 0;
    fprintf(stderr, "mmap(): %s\n", strerror(errno));
    return -1;
}

struct window_copy {
    char *dst;
    const char *src;
    size_t n;
};

void copy_window(void *ctx) {
    window_copy *w = static_cast<window_copy *>(ctx);
    std::memcpy(w->dst, w->src, w->n);
}

int copy_buffered(int sfd, int dfd, off_t l) {
    int r = -1;
    char *buf = static_cast<char *>(malloc(COPY_BUFFER));
    if (!buf) {
        fprintf(stderr, "malloc(): %s\n", strerror(errno));
        return -1;
    }
    while (l > 0) {
        size_t n = l < static_cast<off_t>(COPY_BUFFER) ? static_cast<size_t>(l) : COPY_BUFFER;
        ssize_t got = loop_read(sfd, buf, n);
        if (got < 0) {
            fprintf(stderr, "read(): %s\n", strerror(errno));
            goto finish;
        }
        if (static_cast<size_t>(got) != n) {
            short_transfer("read", errno);
            goto finish;
        }
        ssize_t written = loop_write(dfd, buf, n);
        if (written < 0) {
            fprintf(stderr, "write(): %s\n", strerror(errno));
            goto finish;
        }
        if (static_cast<size_t>(written) != n) {
            short_transfer("write", errno);
            goto finish;
        }
        l -= static_cast<off_t>(n);
    }
    r = 0;
finish:
    free(buf);
    return r;
}

// Both sides mapped: one memory copy per window, guarded against a file that shrinks.
int copy_both_mapped(map_side *src, map_side *dst, off_t l) {
    int r = -1;
    while (l > 0) {
        off_t m = l < WINDOW ? l : WINDOW;
        if (next_window(src, m) < 0 || next_window(dst, m) < 0)
            goto finish;
        window_copy w = {dst->base + dst->delta, src->base + src->delta, static_cast<size_t>(m)};
        if (guard_mapped_access(copy_window, &w) < 0) {
            fprintf(stderr, "File shrank while being copied\n");
            errno = EIO;
            goto finish;
        }
        unmap_window(src);
        unmap_window(dst);
        l -= m;
        src->off += m;
        dst->off += m;
    }
    r = 0;
finish:
    unmap_window(src);
    unmap_window(dst);
    return r;
}

// Only the destination mapped: read the source straight into each window.
int copy_into_mapped(int sfd, map_side *dst, off_t l) {
    while (l > 0) {
        off_t m = l < WINDOW ? l : WINDOW;
        if (next_window(dst, m) < 0)
            return -1;
        ssize_t got = loop_read(sfd, dst->base + dst->delta, static_cast<size_t>(m));
        int e = errno;
        unmap_window(dst);
        if (got < 0) {
            fprintf(stderr, "read(): %s\n", strerror(e));
            return -1;
        }
        if (got != m) {
            short_transfer("read", e);
            return -1;
        }
        l -= m;
        dst->off += m;
    }
    return 0;
}

// Only the source mapped: write each window to the destination.
int copy_from_mapped(map_side *src, int dfd, off_t l) {
    while (l > 0) {
        off_t m = l < WINDOW ? l : WINDOW;
        if (next_window(src, m) < 0)
            return -1;
        ssize_t written = loop_write(dfd, src->base + src->delta, static_cast<size_t>(m));
        int e = errno;
        unmap_window(src);
        if (written < 0) {
            fprintf(stderr, "write(): %s\n", strerror(e));
            return -1;
        }
        if (written != m) {
            short_transfer("write", e);
            return -1;
        }
        l -= m;
        src->off += m;
    }
    return 0;
}

// Maps the first window of each side that can be positioned and mapped; a side that cannot
// is left to plain reads or writes. -1 when the source is too short (after a message), its size
// is unknown or the destination cannot be extended.
int map_first_windows(map_side *src, map_side *dst, off_t l) {
    off_t m = l < WINDOW ? l : WINDOW;
    if ((src->off = lseek(src->fd, 0, SEEK_CUR)) >= 0) {
        off_t size = filesize(src->fd);
        if (size < 0) {
            fprintf(stderr, "fstat(): %s\n", strerror(errno));
            return -1;
        }
        if (l > size - src->off) {
            fprintf(stderr, "File too short\n");
            return -1;
        }
        map_window(src, m);
    }
    // An end offset past the largest file offset cannot be mapped; the plain writes then fail
    // on their own.
    if ((dst->off = lseek(dst->fd, 0, SEEK_CUR)) >= 0 && dst->off <= OFF_MAX - l) {
        if (expand_file(dst->fd, dst->off + l) < 0)
            return -1;
        // A page of the mapping that the file system cannot store is a fault, not an error
        // code: the space is asked for first, where the file system can say so.
        if (fallocate(dst->fd, FALLOC_FL_KEEP_SIZE, dst->off, l) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS && errno != EINVAL && errno != ENODEV) {
            fprintf(stderr, "fallocate(): %s\n", strerror(errno));
            return -1;
        }
        map_window(dst, m);
    }
    return 0;
}

}  // namespace

int copy_fd(int sfd, int dfd, off_t l) {
    assert(l >= 0);
    if (l == 0)
        return 0;
    if (psize == 0) {
        long p = sysconf(_SC_PAGESIZE);
        assert(p > 0);
        psize = static_cast<size_t>(p);
    }
    map_side src = {sfd, -1, PROT_READ, nullptr, 0, 0};
    map_side dst = {dfd, -1, PROT_READ | PROT_WRITE, nullptr, 0, 0};
    int r = -1;

    if (l > MAP_THRESHOLD && map_first_windows(&src, &dst, l) < 0)
        goto finish;
    {
        const off_t sfo = src.off, dfo = dst.off;
        const bool src_mapped = src.base != nullptr, dst_mapped = dst.base != nullptr;
        if (src_mapped && dst_mapped)
            r = copy_both_mapped(&src, &dst, l);
        else if (dst_mapped)
            r = copy_into_mapped(sfd, &dst, l);
        else if (src_mapped)
            r = copy_from_mapped(&src, dfd, l);
        else
            r = copy_buffered(sfd, dfd, l);
        if (r < 0)
            goto finish;
        // The mapped sides did not move their descriptors: put them where a plain copy would.
        r = -1;
        if (src_mapped && lseek(sfd, sfo + l, SEEK_SET) < 0)
            goto finish;
        if (dst_mapped && lseek(dfd, dfo + l, SEEK_SET) < 0)
            goto finish;
        r = 0;
    }
finish:
    unmap_window(&src);
    unmap_window(&dst);
    return r;
}

int copy_range(int sfd, int dfd, off_t l) {
    while (l > 0) {
        size_t want = l > (off_t)(1 << 30) ? (size_t)1 << 30 : (size_t)l;
        ssize_t n = copy_file_range(sfd, nullptr, dfd, nullptr, want, 0);
        if (n > 0) {
            l -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Not offered between these files (other file systems, special files), or a fault: the
        // rest goes through memory, which finishes the copy or meets the fault again and says
        // what it is as every other copy does (a source that ended is a short read there too).
        return copy_fd(sfd, dfd, l);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Paths and directories

bool join_path(char *dst, size_t size, const char *dir, const char *name) {
    size_t dl = strlen(dir), nl = strlen(name);
    if (dl + 1 + nl >= size) {
        fprintf(stderr, "Path too long: %s/%s\n", show_name(dir), show_name(name));
        if (size > 0)
            dst[0] = '\0';
        return false;
    }
    std::memmove(dst, dir, dl);
    dst[dl] = '/';
    std::memmove(dst + dl + 1, name, nl + 1);
    return true;
}

bool copy_path(char *dst, size_t size, const char *src) {
    size_t sl = strlen(src);
    if (sl >= size) {
        fprintf(stderr, "Path too long: %s\n", show_name(src));
        if (size > 0)
            dst[0] = '\0';
        return false;
    }
    std::memmove(dst, src, sl + 1);
    return true;
}

char *normalize_path(char *s) {
    char *r = s, *w = s;
    if (*r == '/')
        r++, w++;
    for (;;) {
        char *slash = strchr(r, '/');
        if (!slash) {
            std::memmove(w, r, strlen(r) + 1);
            break;
        }
        size_t len = static_cast<size_t>(slash - r);
        if (len != 0 && !(len == 1 && r[0] == '.')) {
            std::memmove(w, r, len + 1);
            w += len + 1;
        }
        r = slash + 1;
    }
    return s;
}

int isdirectory(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

off_t filesize(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    return st.st_size;
}

int expand_file(int fd, off_t l) {
    off_t size = filesize(fd);
    if (size < 0) {
        fprintf(stderr, "fstat(): %s\n", strerror(errno));
        return -1;
    }
    if (l <= size)
        return 0;
    if (ftruncate(fd, l) != 0) {
        fprintf(stderr, "ftruncate(): %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

void set_tmp_dir(const char *s) {
    setenv("TMPDIR", s, 1);
}

// ---------------------------------------------------------------------------------------------
// Console

namespace {

int lower(int c) {
    return isupper(c) ? tolower(c) : c;
}

// Reads one answer line into BUF; the rest of a line longer than the buffer is discarded so
// that it is not taken for the next answer. 1 read; 0 at end of input; -1 on a read error or
// when a signal ended the wait (errno tells which). The stream's state is cleared, so that a
// later question reads on.
int read_answer(FILE *in, char *buf, int size) {
    if (!fgets(buf, size, in)) {
        int end = feof(in);
        clearerr(in);
        return end ? 0 : -1;
    }
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] != '\n') {
        int ch;
        while ((ch = getc(in)) != EOF && ch != '\n') {
        }
    }
    return 1;
}

// Writes TEXT and its replies as a prompt shows them: the default reply in upper case, the
// others in lower case.
void print_question(const char *text, const char *replies) {
    fprintf(stderr, "%s [", text);
    for (const char *p = replies; *p; p++) {
        int ch = static_cast<unsigned char>(*p);
        if (p == replies)
            fprintf(stderr, "%c", islower(ch) ? toupper(ch) : ch);
        else
            fprintf(stderr, "|%c", lower(ch));
    }
    fprintf(stderr, "]");
}

void print_prompt(const char *text, const char *replies) {
    fprintf(stderr, "\r");
    print_question(text, replies);
    fprintf(stderr, " ");
}

// A dry run waits for no one: it shows the question it would ask and goes on as its default
// answer would, so that what it shows next is what a run answered with the defaults does.
int show_unasked(const char *text, const char *replies) {
    fprintf(stderr, "Would ask: ");
    print_question(text, replies);
    int answer = static_cast<unsigned char>(replies[0]);
    fprintf(stderr, " (dry run: taking the default, %c)\n", lower(answer));
    return answer;
}

// The reply of REPLIES that answer line LINE selects, or 0 when it selects none.
int match_reply(const char *line, const char *replies) {
    int a = static_cast<unsigned char>(line[0]);
    if (a == '\r' || a == '\n')
        a = static_cast<unsigned char>(replies[0]);
    a = lower(a);
    for (const char *p = replies; *p; p++)
        if (lower(static_cast<unsigned char>(*p)) == a)
            return static_cast<unsigned char>(*p);
    return 0;
}

}  // namespace

int question(const char *text, const char *replies) {
    assert(text && replies && replies[0]);
    if (args.dry_run_flag)
        return show_unasked(text, replies);
    FILE *in = fopen("/dev/tty", "r");
    if (!in)
        in = stdin;
    int result = 0;
    for (;;) {
        if (canceled())
            break;
        print_prompt(text, replies);
        char line[256];
        errno = 0;
        int got = read_answer(in, line, sizeof line);
        if (canceled())
            break;
        if (got < 0 && errno == EINTR)   // a signal that does not cancel: ask again
            continue;
        // Said, so that a run without input shows why nothing was done.
        if (got == 0)
            fprintf(stderr, "no answer: standard input is closed\n");
        else if (got < 0)
            fprintf(stderr, "no answer: cannot read standard input: %s\n", strerror(errno));
        if (got <= 0)
            break;
        if ((result = match_reply(line, replies)) != 0)
            break;
    }
    fprintf(stderr, "\r");
    if (in != stdin)
        fclose(in);
    return result;
}

void end_record(void) {
    putchar(args.null_flag ? '\0' : '\n');
}

char *snprint_count(char *s, size_t l, uint64_t n) {
    assert(s && l > 0);
    char digits[24], grouped[32];
    int len = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    size_t at = 0;
    for (int i = 0; i < len; i++) {
        if (i > 0 && (len - i) % 3 == 0)
            grouped[at++] = ',';
        grouped[at++] = digits[i];
    }
    grouped[at] = '\0';
    snprintf(s, l, "%s", grouped);
    return s;
}

char *snprint_off(char *s, size_t l, off_t off) {
    assert(s && l > 0);
    const off_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
    if (!args.human_readable_flag || off < KB)
        snprintf(s, l, "%llu", static_cast<unsigned long long>(off));
    else if (off >= GB)
        snprintf(s, l, "%0.1f GB", static_cast<double>(off) / static_cast<double>(GB));
    else if (off >= MB)
        snprintf(s, l, "%0.1f MB", static_cast<double>(off) / static_cast<double>(MB));
    else
        snprintf(s, l, "%0.1f KB", static_cast<double>(off) / static_cast<double>(KB));
    return s;
}

// ---------------------------------------------------------------------------------------------
// Names in messages

namespace {

// The bytes that a name on a terminal shows escaped: the control characters and backslash.
const char needs_escape[] = "\001\002\003\004\005\006\a\b\t\n\v\f\r\016\017\020\021\022\023"
                            "\024\025\026\027\030\031\032\033\034\035\036\037\177\\";

// Writes the form in which `ls -b` shows the byte C into OUT.
void escape_byte(unsigned char c, char out[5]) {
    static const char letters[] = "\aa\bb\ff\nn\rr\tt\vv\\\\";
    for (const char *l = letters; *l; l += 2) {
        if (static_cast<unsigned char>(l[0]) == c) {
            out[0] = '\\';
            out[1] = l[1];
            out[2] = '\0';
            return;
        }
    }
    if (c < 0x20 || c == 0x7f) {
        snprintf(out, 5, "\\%03o", c);
        return;
    }
    out[0] = static_cast<char>(c);
    out[1] = '\0';
}

}  // namespace

const char *show_name(const char *name, name_buffer &&buf) {
    if (!name[strcspn(name, needs_escape)] || isatty(STDERR_FILENO) != 1)
        return name;
    const size_t room = sizeof buf.text - 4;   // what "..." and the terminator leave
    size_t used = 0;
    for (const char *p = name; *p; p++) {
        char piece[5];
        escape_byte(static_cast<unsigned char>(*p), piece);
        size_t n = strlen(piece);
        if (used + n > room) {
            std::memcpy(buf.text + used, "...", 4);
            return buf.text;
        }
        std::memcpy(buf.text + used, piece, n);
        used += n;
    }
    buf.text[used] = '\0';
    return buf.text;
}

// ---------------------------------------------------------------------------------------------
// Table statistics

void statistics(DB *db) {
    assert(db);
    DB_BTREE_STAT *sp = nullptr;
    int ret = db->stat(db, nullptr, &sp, 0);
    if (ret != 0) {
        db->err(db, ret, "DB->stat");
        return;
    }
    printf("Database contains %lu records\n", static_cast<unsigned long>(sp->bt_ndata));
    free(sp);
}
