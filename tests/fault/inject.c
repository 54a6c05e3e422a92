// inject.c — fault injection for the end-to-end fault tests, loaded into kolv with LD_PRELOAD.
// Wraps the file system calls that the program and its libraries make through libc, counts
// them, and at the Nth counted call kills the process, makes the call fail or raises a signal.
//
// Driven by the environment:
//   KOLV_FAULT_AT=N        act on the Nth counted call (1-based); unset or 0: only count
//   KOLV_FAULT_MODE=M      kill (SIGKILL, the default), fail (the call fails), or sigint,
//                          sigterm or sighup (the process raises that signal)
//   KOLV_FAULT_ERRNO=E     the error of a failing call: ENOSPC, EIO, EACCES, ... (default EIO)
//   KOLV_FAULT_CALLS=K,..  count only these kinds of call (default: every kind, see below)
//   KOLV_FAULT_PATH=TEXT   count only calls on a path that contains TEXT (default: any call)
//   KOLV_FAULT_STICKY=1    with fail: every counted call from the Nth on fails (a full disk)
//   KOLV_FAULT_REPORT=F    at exit, write to F the number of counted calls, the call that was
//                          made to fail and every descriptor opened during the run and not closed
//   KOLV_FAULT_TRACE=F     append one line per counted call to F: "N kind function@caller what",
//                          where the caller is the program or library that made the call, an
//                          open function carries ":read", ":write" or ":unnamed", and a close
//                          ":written" when the descriptor was written through
//
// Kinds: open (open, openat, creat, fopen, opendir), read (read, pread, readv), write (write,
// pwrite, writev, copy_file_range; never descriptor 2, where diagnostics go), link, unlink,
// rename, mkdir (mkdir, mkdtemp), rmdir, truncate (ftruncate), fallocate, mmap, msync, sync
// (fsync, fdatasync), close, stat (stat, lstat, fstat, fstatat, access) and readdir. The *at
// calls show their paths joined to the directory of their descriptor, relative to the working
// directory below it.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { MODE_KILL, MODE_FAIL, MODE_SIGNAL };
enum { MAX_FDS = 1024, DETAIL = 600 };

static long fault_at;             // the call to act on; 0: none
static int fault_mode = MODE_KILL;
static int fault_signal;          // with MODE_SIGNAL: the signal raised
static int fault_errno = EIO;
static int sticky;
static char calls[256];           // ",kind,kind," or empty for every kind
static const char *path_part;     // counted calls' paths contain this; null: any call
static const char *report_path;
static int trace_fd = -1;
// The program may run threads: the count is taken atomically, so that every call has a number
// of its own, and each thread says for itself whether the library is at work in it.
static long counted;              // calls counted so far
static char fault_detail[DETAIL]; // the call that was made to fail first
static int fault_claimed;         // set by the thread that fills fault_detail
static __thread int busy;         // set while the library itself works in this thread, so
                                  // nothing is counted
static unsigned char open_at_start[MAX_FDS];
static unsigned char written[MAX_FDS];  // descriptors written through since they were opened

static void mark_written(int fd) {
    if (fd >= 0 && fd < MAX_FDS)
        written[fd] = 1;
}

// The name of an open call with what it opens for: "open64:read", "open64:write" (writing,
// creating or truncating) or "open64:unnamed" (an unnamed file in a directory).
static const char *open_fn(const char *fn, int flags) {
    static __thread char buf[64];
    const char *how = (flags & O_TMPFILE) == O_TMPFILE                   ? "unnamed"
                      : (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) ? "write"
                                                                          : "read";
    snprintf(buf, sizeof buf, "%s:%s", fn, how);
    return buf;
}

#define REAL(ret, name, params)                                                                \
    static ret(*real_##name) params;                                                           \
    static void load_##name(void) {                                                            \
        if (!real_##name)                                                                      \
            *(void **)&real_##name = dlsym(RTLD_NEXT, #name);                                  \
    }

REAL(int, open, (const char *, int, ...))
REAL(int, open64, (const char *, int, ...))
REAL(int, openat, (int, const char *, int, ...))
REAL(int, openat64, (int, const char *, int, ...))
REAL(int, creat, (const char *, mode_t))
REAL(int, creat64, (const char *, mode_t))
REAL(FILE *, fopen, (const char *, const char *))
REAL(FILE *, fopen64, (const char *, const char *))
REAL(DIR *, opendir, (const char *))
REAL(ssize_t, read, (int, void *, size_t))
REAL(ssize_t, pread, (int, void *, size_t, off_t))
REAL(ssize_t, pread64, (int, void *, size_t, off64_t))
REAL(ssize_t, readv, (int, const struct iovec *, int))
REAL(ssize_t, write, (int, const void *, size_t))
REAL(ssize_t, pwrite, (int, const void *, size_t, off_t))
REAL(ssize_t, pwrite64, (int, const void *, size_t, off64_t))
REAL(ssize_t, writev, (int, const struct iovec *, int))
REAL(ssize_t, copy_file_range, (int, off64_t *, int, off64_t *, size_t, unsigned))
REAL(int, link, (const char *, const char *))
REAL(int, linkat, (int, const char *, int, const char *, int))
REAL(int, unlink, (const char *))
REAL(int, unlinkat, (int, const char *, int))
REAL(int, rename, (const char *, const char *))
REAL(int, renameat, (int, const char *, int, const char *))
REAL(int, mkdir, (const char *, mode_t))
REAL(int, mkdirat, (int, const char *, mode_t))
REAL(char *, mkdtemp, (char *))
REAL(int, rmdir, (const char *))
REAL(int, ftruncate, (int, off_t))
REAL(int, ftruncate64, (int, off64_t))
REAL(int, fallocate, (int, int, off_t, off_t))
REAL(int, fallocate64, (int, int, off64_t, off64_t))
REAL(int, posix_fallocate, (int, off_t, off_t))
REAL(int, posix_fallocate64, (int, off64_t, off64_t))
REAL(void *, mmap, (void *, size_t, int, int, int, off_t))
REAL(void *, mmap64, (void *, size_t, int, int, int, off64_t))
REAL(int, msync, (void *, size_t, int))
REAL(int, fsync, (int))
REAL(int, fdatasync, (int))
REAL(int, close, (int))
REAL(int, stat, (const char *, struct stat *))
REAL(int, stat64, (const char *, struct stat64 *))
REAL(int, lstat, (const char *, struct stat *))
REAL(int, lstat64, (const char *, struct stat64 *))
REAL(int, fstat, (int, struct stat *))
REAL(int, fstat64, (int, struct stat64 *))
REAL(int, fstatat, (int, const char *, struct stat *, int))
REAL(int, fstatat64, (int, const char *, struct stat64 *, int))
REAL(int, renameat2, (int, const char *, int, const char *, unsigned))
REAL(int, access, (const char *, int))
REAL(struct dirent *, readdir, (DIR *))
REAL(struct dirent64 *, readdir64, (DIR *))

// ---- set-up and report ----

static int errno_by_name(const char *s) {
    static const struct {
        const char *name;
        int value;
    } names[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES}, {"EPERM", EPERM},
                 {"EDQUOT", EDQUOT}, {"EROFS", EROFS},   {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE},
                 {"EXDEV", EXDEV},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EFBIG", EFBIG}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (!strcmp(s, names[i].name))
            return names[i].value;
    return atoi(s) > 0 ? atoi(s) : EIO;
}

// Marks in MAP every descriptor that is open now.
static void open_descriptors(unsigned char *map) {
    load_opendir();
    load_readdir();
    DIR *d = real_opendir("/proc/self/fd");
    if (!d)
        return;
    int own = dirfd(d);
    struct dirent *e;
    while ((e = real_readdir(d))) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && fd != own && fd < MAX_FDS)
            map[fd] = 1;
    }
    closedir(d);
}

// Writes all of S to FD through the real write.
static void put(int fd, const char *s) {
    load_write();
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = real_write(fd, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= (size_t)w;
    }
}

static void fd_path(int fd, char *out, size_t size) {
    char link_name[64];
    snprintf(link_name, sizeof link_name, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link_name, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

// A child of the program (it verifies table files in one) is not the run under test: nothing
// it does is counted, traced or made to fail.
static void fault_child(void) {
    busy = 1;
}

__attribute__((constructor)) static void fault_init(void) {
    busy = 1;
    pthread_atfork(NULL, NULL, fault_child);
    const char *s;
    if ((s = getenv("KOLV_FAULT_AT")))
        fault_at = atol(s);
    if ((s = getenv("KOLV_FAULT_MODE"))) {
        fault_signal = !strcmp(s, "sigint")    ? SIGINT
                       : !strcmp(s, "sigterm") ? SIGTERM
                       : !strcmp(s, "sighup")  ? SIGHUP
                                               : 0;
        fault_mode = fault_signal ? MODE_SIGNAL : !strcmp(s, "fail") ? MODE_FAIL : MODE_KILL;
    }
    if ((s = getenv("KOLV_FAULT_PATH")) && *s)
        path_part = s;
    if ((s = getenv("KOLV_FAULT_ERRNO")))
        fault_errno = errno_by_name(s);
    if ((s = getenv("KOLV_FAULT_STICKY")))
        sticky = atoi(s) != 0;
    if ((s = getenv("KOLV_FAULT_CALLS")) && *s)
        snprintf(calls, sizeof calls, ",%s,", s);
    report_path = getenv("KOLV_FAULT_REPORT");
    if ((s = getenv("KOLV_FAULT_TRACE"))) {
        load_open();
        trace_fd = real_open(s, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
    open_descriptors(open_at_start);
    busy = 0;
}

__attribute__((destructor)) static void fault_report(void) {
    if (!report_path)
        return;
    busy = 1;
    unsigned char now[MAX_FDS] = {0};
    char line[DETAIL + 64];
    open_descriptors(now);
    load_open();
    int fd = real_open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    snprintf(line, sizeof line, "calls %ld\n", counted);
    put(fd, line);
    if (fault_detail[0]) {
        snprintf(line, sizeof line, "fault %s\n", fault_detail);
        put(fd, line);
    }
    for (int i = 0; i < MAX_FDS; i++) {
        if (!now[i] || open_at_start[i] || i == fd || i == trace_fd)
            continue;
        char path[DETAIL];
        fd_path(i, path, sizeof path);
        snprintf(line, sizeof line, "leak %d %s\n", i, path);
        put(fd, line);
    }
    load_close();
    real_close(fd);
}

// ---- counting and acting ----

// The file name of the object (program or library) that holds the code at ADDR.
static const char *caller_name(void *addr) {
    Dl_info info;
    if (!dladdr(addr, &info) || !info.dli_fname)
        return "?";
    const char *slash = strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

// Counts a call of KIND made by the function FN, crediting it to the caller of the wrapper.
// The *at calls name their paths relative to directory descriptors (HIT_AT).
#define HIT(kind, fn, fd, path, path2) \
    hit(kind, fn, __builtin_return_address(0), fd, AT_FDCWD, path, AT_FDCWD, path2)
#define HIT_AT(kind, fn, dir, path, dir2, path2) \
    hit(kind, fn, __builtin_return_address(0), -1, dir, path, dir2, path2)

static int selected(const char *kind, const char *path, const char *path2) {
    if (path_part && !(path && strstr(path, path_part)) && !(path2 && strstr(path2, path_part)))
        return 0;
    if (!calls[0])
        return 1;
    char key[32];
    snprintf(key, sizeof key, ",%s,", kind);
    return strstr(calls, key) != NULL;
}

// Shows PATH, relative to the directory descriptor DIR, as a path the test can compare: the
// directory's own path joined with PATH, and a name reached through a "/proc/self/fd/N"
// directory shown through that directory's path; either relative to the working directory
// when it lies below it.
static void show_path(int dir, const char *path, char *out, size_t size) {
    char where[DETAIL / 4], cwd[DETAIL / 4];
    const char *rest = path;
    where[0] = '\0';
    if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        char *end;
        long fd = strtol(path + 14, &end, 10);
        if (*end == '/' || *end == '\0') {
            fd_path((int)fd, where, sizeof where);
            rest = *end ? end + 1 : end;
        }
    } else if (dir != AT_FDCWD && path[0] != '/') {
        fd_path(dir, where, sizeof where);
    }
    if (!where[0]) {
        snprintf(out, size, "%s", path);
        return;
    }
    size_t n = getcwd(cwd, sizeof cwd) ? strlen(cwd) : 0;
    const char *shown = where;
    if (n > 0 && strncmp(where, cwd, n) == 0 && where[n] == '/')
        shown = where + n + 1;
    else if (n > 0 && strcmp(where, cwd) == 0)
        shown = "";
    if (!*rest || (rest[0] == '.' && !rest[1]))
        snprintf(out, size, "%s", *shown ? shown : ".");
    else
        snprintf(out, size, "%s%s%s", shown, *shown ? "/" : "", rest);
}

// Describes a call as "kind function path", "kind function path -> path2" or
// "kind function fd path-of-fd".
static void describe(char *out, size_t size, const char *kind, const char *fn, int fd, int dir,
                     const char *path, int dir2, const char *path2) {
    char where[DETAIL / 2], a[DETAIL / 2], b[DETAIL / 2];
    if (path)
        show_path(dir, path, a, sizeof a);
    if (path2)
        show_path(dir2, path2, b, sizeof b);
    // Details are cut to the size of the line they go into.
    if (path && path2)
        snprintf(out, size, "%s %s %.250s -> %.250s", kind, fn, a, b);
    else if (path)
        snprintf(out, size, "%s %s %.500s", kind, fn, a);
    else {
        fd_path(fd, where, sizeof where);
        snprintf(out, size, "%s %s %d %s", kind, fn, fd, where);
    }
}

// Counts one call of KIND. Returns 1 when the call is to fail (errno is then set), else 0.
static int hit(const char *kind, const char *fn, void *caller, int fd, int dir,
               const char *path, int dir2, const char *path2) {
    if (busy || !selected(kind, path, path2))
        return 0;
    int saved = errno;
    busy = 1;
    long n = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
    int act = fault_at > 0 &&
              (n == fault_at || (sticky && fault_mode == MODE_FAIL && n > fault_at));
    char detail[DETAIL] = "";
    if (trace_fd >= 0 || act) {
        char who[64];
        snprintf(who, sizeof who, "%s@%s", fn, caller_name(caller));
        describe(detail, sizeof detail, kind, who, fd, dir, path, dir2, path2);
    }
    if (trace_fd >= 0) {
        char line[DETAIL + 32];
        snprintf(line, sizeof line, "%ld %s\n", n, detail);
        put(trace_fd, line);
    }
    int fail = 0;
    if (act) {
        if (fault_mode == MODE_KILL) {
            kill(getpid(), SIGKILL);
            for (;;)
                pause();
        }
        if (fault_mode == MODE_SIGNAL) {
            raise(fault_signal);
        } else {
            if (!__atomic_exchange_n(&fault_claimed, 1, __ATOMIC_SEQ_CST))
                snprintf(fault_detail, sizeof fault_detail, "%ld %s", n, detail);
            fail = 1;
        }
    }
    busy = 0;
    errno = fail ? fault_errno : saved;
    return fail;
}

static mode_t mode_arg(int flags, va_list ap) {
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        return (mode_t)va_arg(ap, int);
    return 0;
}

// ---- the wrappers ----

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    load_open();
    if (HIT("open", open_fn("open", flags), -1, path, NULL))
        return -1;
    int fd = real_open(path, flags, m);
    if (fd >= 0 && fd < MAX_FDS)
        written[fd] = 0;
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    load_open64();
    if (HIT("open", open_fn("open64", flags), -1, path, NULL))
        return -1;
    int fd = real_open64(path, flags, m);
    if (fd >= 0 && fd < MAX_FDS)
        written[fd] = 0;
    return fd;
}

int openat(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    load_openat();
    if (HIT_AT("open", open_fn("openat", flags), dir, path, AT_FDCWD, NULL))
        return -1;
    int fd = real_openat(dir, path, flags, m);
    if (fd >= 0 && fd < MAX_FDS)
        written[fd] = 0;
    return fd;
}

int openat64(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    load_openat64();
    if (HIT_AT("open", open_fn("openat64", flags), dir, path, AT_FDCWD, NULL))
        return -1;
    int fd = real_openat64(dir, path, flags, m);
    if (fd >= 0 && fd < MAX_FDS)
        written[fd] = 0;
    return fd;
}

int creat(const char *path, mode_t m) {
    load_creat();
    return HIT("open", "creat", -1, path, NULL) ? -1 : real_creat(path, m);
}

int creat64(const char *path, mode_t m) {
    load_creat64();
    return HIT("open", "creat64", -1, path, NULL) ? -1 : real_creat64(path, m);
}

FILE *fopen(const char *path, const char *mode) {
    load_fopen();
    return HIT("open", "fopen", -1, path, NULL) ? NULL : real_fopen(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
    load_fopen64();
    return HIT("open", "fopen64", -1, path, NULL) ? NULL : real_fopen64(path, mode);
}

DIR *opendir(const char *path) {
    load_opendir();
    return HIT("open", "opendir", -1, path, NULL) ? NULL : real_opendir(path);
}

ssize_t read(int fd, void *d, size_t l) {
    load_read();
    return HIT("read", "read", fd, NULL, NULL) ? -1 : real_read(fd, d, l);
}

ssize_t pread(int fd, void *d, size_t l, off_t o) {
    load_pread();
    return HIT("read", "pread", fd, NULL, NULL) ? -1 : real_pread(fd, d, l, o);
}

ssize_t pread64(int fd, void *d, size_t l, off64_t o) {
    load_pread64();
    return HIT("read", "pread64", fd, NULL, NULL) ? -1 : real_pread64(fd, d, l, o);
}

ssize_t readv(int fd, const struct iovec *v, int n) {
    load_readv();
    return HIT("read", "readv", fd, NULL, NULL) ? -1 : real_readv(fd, v, n);
}

ssize_t write(int fd, const void *d, size_t l) {
    load_write();
    if (fd != 2 && HIT("write", "write", fd, NULL, NULL))
        return -1;
    mark_written(fd);
    return real_write(fd, d, l);
}

ssize_t pwrite(int fd, const void *d, size_t l, off_t o) {
    load_pwrite();
    if (HIT("write", "pwrite", fd, NULL, NULL))
        return -1;
    mark_written(fd);
    return real_pwrite(fd, d, l, o);
}

ssize_t pwrite64(int fd, const void *d, size_t l, off64_t o) {
    load_pwrite64();
    if (HIT("write", "pwrite64", fd, NULL, NULL))
        return -1;
    mark_written(fd);
    return real_pwrite64(fd, d, l, o);
}

ssize_t writev(int fd, const struct iovec *v, int n) {
    load_writev();
    if (fd != 2 && HIT("write", "writev", fd, NULL, NULL))
        return -1;
    mark_written(fd);
    return real_writev(fd, v, n);
}

// A copy within the kernel writes its destination: it counts as a write to it.
ssize_t copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t l,
                        unsigned flags) {
    load_copy_file_range();
    if (HIT("write", "copy_file_range", out, NULL, NULL))
        return -1;
    mark_written(out);
    return real_copy_file_range(in, in_off, out, out_off, l, flags);
}

int link(const char *a, const char *b) {
    load_link();
    return HIT("link", "link", -1, a, b) ? -1 : real_link(a, b);
}

int linkat(int da, const char *a, int db, const char *b, int f) {
    load_linkat();
    return HIT_AT("link", "linkat", da, a, db, b) ? -1 : real_linkat(da, a, db, b, f);
}

int unlink(const char *path) {
    load_unlink();
    return HIT("unlink", "unlink", -1, path, NULL) ? -1 : real_unlink(path);
}

int unlinkat(int dir, const char *path, int f) {
    load_unlinkat();
    if (HIT_AT(f & AT_REMOVEDIR ? "rmdir" : "unlink", "unlinkat", dir, path, AT_FDCWD, NULL))
        return -1;
    return real_unlinkat(dir, path, f);
}

int rename(const char *a, const char *b) {
    load_rename();
    return HIT("rename", "rename", -1, a, b) ? -1 : real_rename(a, b);
}

int renameat(int da, const char *a, int db, const char *b) {
    load_renameat();
    return HIT_AT("rename", "renameat", da, a, db, b) ? -1 : real_renameat(da, a, db, b);
}

int mkdir(const char *path, mode_t m) {
    load_mkdir();
    return HIT("mkdir", "mkdir", -1, path, NULL) ? -1 : real_mkdir(path, m);
}

int mkdirat(int dir, const char *path, mode_t m) {
    load_mkdirat();
    return HIT_AT("mkdir", "mkdirat", dir, path, AT_FDCWD, NULL) ? -1
                                                                 : real_mkdirat(dir, path, m);
}

char *mkdtemp(char *tmpl) {
    load_mkdtemp();
    return HIT("mkdir", "mkdtemp", -1, tmpl, NULL) ? NULL : real_mkdtemp(tmpl);
}

int rmdir(const char *path) {
    load_rmdir();
    return HIT("rmdir", "rmdir", -1, path, NULL) ? -1 : real_rmdir(path);
}

int ftruncate(int fd, off_t l) {
    load_ftruncate();
    if (HIT("truncate", "ftruncate", fd, NULL, NULL))
        return -1;
    mark_written(fd);
    return real_ftruncate(fd, l);
}

int ftruncate64(int fd, off64_t l) {
    load_ftruncate64();
    if (HIT("truncate", "ftruncate64", fd, NULL, NULL))
        return -1;
    mark_written(fd);
    return real_ftruncate64(fd, l);
}

int fallocate(int fd, int mode, off_t o, off_t l) {
    load_fallocate();
    if (HIT("fallocate", "fallocate", fd, NULL, NULL))
        return -1;
    mark_written(fd);
    return real_fallocate(fd, mode, o, l);
}

int fallocate64(int fd, int mode, off64_t o, off64_t l) {
    load_fallocate64();
    if (HIT("fallocate", "fallocate64", fd, NULL, NULL))
        return -1;
    mark_written(fd);
    return real_fallocate64(fd, mode, o, l);
}

// posix_fallocate reports its error as the result instead of through errno.
int posix_fallocate(int fd, off_t o, off_t l) {
    load_posix_fallocate();
    if (HIT("fallocate", "posix_fallocate", fd, NULL, NULL))
        return fault_errno;
    return real_posix_fallocate(fd, o, l);
}

int posix_fallocate64(int fd, off64_t o, off64_t l) {
    load_posix_fallocate64();
    if (HIT("fallocate", "posix_fallocate64", fd, NULL, NULL))
        return fault_errno;
    return real_posix_fallocate64(fd, o, l);
}

void *mmap(void *a, size_t l, int prot, int flags, int fd, off_t o) {
    load_mmap();
    if (fd >= 0 && HIT("mmap", "mmap", fd, NULL, NULL))
        return MAP_FAILED;
    if (prot & PROT_WRITE)
        mark_written(fd);
    return real_mmap(a, l, prot, flags, fd, o);
}

void *mmap64(void *a, size_t l, int prot, int flags, int fd, off64_t o) {
    load_mmap64();
    if (fd >= 0 && HIT("mmap", "mmap64", fd, NULL, NULL))
        return MAP_FAILED;
    if (prot & PROT_WRITE)
        mark_written(fd);
    return real_mmap64(a, l, prot, flags, fd, o);
}

int msync(void *a, size_t l, int f) {
    load_msync();
    return HIT("msync", "msync", -1, "(mapping)", NULL) ? -1 : real_msync(a, l, f);
}

int fsync(int fd) {
    load_fsync();
    return HIT("sync", "fsync", fd, NULL, NULL) ? -1 : real_fsync(fd);
}

int fdatasync(int fd) {
    load_fdatasync();
    return HIT("sync", "fdatasync", fd, NULL, NULL) ? -1 : real_fdatasync(fd);
}

// A failing close still releases the descriptor, as the system does.
int close(int fd) {
    load_close();
    int was_written = fd >= 0 && fd < MAX_FDS && written[fd];
    if (fd >= 0 && fd < MAX_FDS)
        written[fd] = 0;
    if (HIT("close", was_written ? "close:written" : "close:read", fd, NULL, NULL)) {
        int e = errno;
        real_close(fd);
        errno = e;
        return -1;
    }
    return real_close(fd);
}

int stat(const char *path, struct stat *st) {
    load_stat();
    return HIT("stat", "stat", -1, path, NULL) ? -1 : real_stat(path, st);
}

int stat64(const char *path, struct stat64 *st) {
    load_stat64();
    return HIT("stat", "stat64", -1, path, NULL) ? -1 : real_stat64(path, st);
}

int lstat(const char *path, struct stat *st) {
    load_lstat();
    return HIT("stat", "lstat", -1, path, NULL) ? -1 : real_lstat(path, st);
}

int lstat64(const char *path, struct stat64 *st) {
    load_lstat64();
    return HIT("stat", "lstat64", -1, path, NULL) ? -1 : real_lstat64(path, st);
}

int fstat(int fd, struct stat *st) {
    load_fstat();
    return HIT("stat", "fstat", fd, NULL, NULL) ? -1 : real_fstat(fd, st);
}

int fstat64(int fd, struct stat64 *st) {
    load_fstat64();
    return HIT("stat", "fstat64", fd, NULL, NULL) ? -1 : real_fstat64(fd, st);
}

int fstatat(int dir, const char *path, struct stat *st, int f) {
    load_fstatat();
    if (HIT_AT("stat", "fstatat", dir, path, AT_FDCWD, NULL))
        return -1;
    return real_fstatat(dir, path, st, f);
}

int fstatat64(int dir, const char *path, struct stat64 *st, int f) {
    load_fstatat64();
    if (HIT_AT("stat", "fstatat64", dir, path, AT_FDCWD, NULL))
        return -1;
    return real_fstatat64(dir, path, st, f);
}

int renameat2(int da, const char *a, int db, const char *b, unsigned f) {
    load_renameat2();
    return HIT_AT("rename", "renameat2", da, a, db, b) ? -1 : real_renameat2(da, a, db, b, f);
}

int access(const char *path, int m) {
    load_access();
    return HIT("stat", "access", -1, path, NULL) ? -1 : real_access(path, m);
}

struct dirent *readdir(DIR *d) {
    load_readdir();
    return HIT("readdir", "readdir", dirfd(d), NULL, NULL) ? NULL : real_readdir(d);
}

struct dirent64 *readdir64(DIR *d) {
    load_readdir64();
    return HIT("readdir", "readdir64", dirfd(d), NULL, NULL) ? NULL : real_readdir64(d);
}
