// anchor.cc — file operations anchored at directory descriptors: names resolved beneath a
// tree's descriptor (in one call where the kernel resolves a whole path without links, else
// one component at a time with O_NOFOLLOW), directories held open for the names that follow,
// exclusive creation of new files, links of open files, and tree removal that never follows.
#include "anchor.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <vector>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int REMOVE_DEPTH_MAX = 512;   // directories below a removed one, at most

// The kernel (or a filter in front of it) has no openat2. Trees of several threads share it.
std::atomic<bool> no_openat2;

// True when /proc/self/fd names this process's descriptors; asked once, by whichever thread
// asks first.
bool have_proc_fd() {
    static const bool known = access("/proc/self/fd", X_OK) == 0;
    return known;
}

void proc_fd_path(int fd, char *buf, size_t size) {
    std::snprintf(buf, size, "/proc/self/fd/%d", fd);
}

void close_keep_errno(int fd) {
    if (fd < 0)
        return;
    int e = errno;
    close(fd);
    errno = e;
}

// True when REL is a name beneath a tree: not empty, not absolute, and no component that is
// empty, "." or "..", so that nothing can lead above the tree.
bool plain_relative(const char *rel) {
    if (!*rel || *rel == '/')
        return false;
    for (const char *s = rel;;) {
        const char *e = std::strchr(s, '/');
        size_t n = e ? static_cast<size_t>(e - s) : std::strlen(s);
        if (n == 0 || (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.'))
            return false;
        if (!e)
            return true;
        s = e + 1;
    }
}

// Opens the directory REL beneath DIR in one call, refusing every link: the descriptor, -1 with
// errno set, or -2 when the kernel cannot do it (the caller walks component by component).
int open_beneath_at_once(int dir, const char *rel) {
    if (no_openat2.load(std::memory_order_relaxed))
        return -2;
    open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = DIR_FLAGS;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, dir, rel, &how, sizeof how);
    if (fd >= 0)
        return static_cast<int>(fd);
    if (errno == ENOSYS || errno == EPERM) {
        no_openat2.store(true, std::memory_order_relaxed);
        return -2;
    }
    return -1;
}

// Drops T's held directories down to DEPTH.
void drop_held(kolv_tree *t, int depth) {
    if (depth < 0)
        depth = 0;
    while (t->depth > depth) {
        t->depth--;
        close(t->held[t->depth]);
    }
    t->dir[depth > 0 ? t->ends[depth - 1] : 0] = '\0';
}

void hold(kolv_tree *t, int fd, const char *rel, size_t end, bool made) {
    if (t->depth == KOLV_TREE_DEPTH)
        drop_held(t, t->depth - 1);
    size_t start = t->depth ? t->ends[t->depth - 1] : 0;
    std::memcpy(t->dir + start, rel + start, end - start);
    t->dir[end] = '\0';
    t->held[t->depth] = fd;
    t->ends[t->depth] = end;
    t->made[t->depth] = made;
    t->depth++;
}

void note_met(kolv_tree *t, const char *rel, size_t end) {
    size_t n = end < sizeof t->met - 1 ? end : sizeof t->met - 1;
    std::memcpy(t->met, rel, n);
    t->met[n] = '\0';
}

// Descends from the directory CUR, which is REL's first AT bytes (0: the top), to REL's first
// END bytes one component at a time; with CREATE a missing directory is made. With HOLDER
// every directory is held by it (and HOLDER->met names a component that was met); without,
// each one below CUR is closed once the next is open. The last descriptor (HOLDER's, or else
// the caller's to close unless it is CUR), or -1 with errno set.
int descend(kolv_tree *holder, int cur, const char *rel, size_t at, size_t end, int create) {
    const int from = cur;
    int r = -1;
    while (at < end) {
        const char *slash = static_cast<const char *>(std::memchr(rel + at, '/', end - at));
        size_t stop = slash ? static_cast<size_t>(slash - rel) : end;
        char name[NAME_MAX + 1];
        size_t n = stop - at;
        if (n > NAME_MAX) {
            errno = ENAMETOOLONG;
            goto finish;
        }
        std::memcpy(name, rel + at, n);
        name[n] = '\0';
        int fd = openat(cur, name, DIR_FLAGS);
        bool made = false;
        if (fd < 0 && errno == ENOENT && create) {
            made = mkdirat(cur, name, 0777) == 0;
            if (!made && errno != EEXIST)
                goto finish;
            fd = openat(cur, name, DIR_FLAGS);
        }
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                // Both come for a link and for a file: tell which it is.
                struct stat st;
                bool link = fstatat(cur, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
                if (holder)
                    note_met(holder, rel, stop);
                errno = link ? ELOOP : ENOTDIR;
            }
            goto finish;
        }
        if (holder)
            hold(holder, fd, rel, stop, made);
        else if (cur != from)
            close(cur);
        cur = fd;
        at = stop + 1;
    }
    return cur;
finish:
    if (!holder && cur != from)
        close_keep_errno(cur);
    return r;
}

// Descends from the deepest held directory to REL's first END bytes one component at a time,
// holding each; with CREATE a missing directory is made. The last descriptor, or -1.
int walk_down(kolv_tree *t, const char *rel, size_t end, int create) {
    size_t at = t->depth ? t->ends[t->depth - 1] + 1 : 0;
    int cur = t->depth ? t->held[t->depth - 1] : t->fd;
    return descend(t, cur, rel, at, end, create);
}

// The descriptor of REL's first END bytes (a directory), resolved beneath T. -1 with errno.
int resolve_dir(kolv_tree *t, const char *rel, size_t end, int create) {
    // Keep the held directories that lead towards REL's directory, drop the others.
    while (t->depth > 0) {
        size_t e = t->ends[t->depth - 1];
        if (e <= end && std::memcmp(t->dir, rel, e) == 0 && (e == end || rel[e] == '/'))
            break;
        drop_held(t, t->depth - 1);
    }
    if (t->depth && t->ends[t->depth - 1] == end)
        return t->held[t->depth - 1];
    size_t at = t->depth ? t->ends[t->depth - 1] + 1 : 0;
    if (!create) {
        char rest[sizeof t->dir];
        std::memcpy(rest, rel + at, end - at);
        rest[end - at] = '\0';
        int fd = open_beneath_at_once(t->depth ? t->held[t->depth - 1] : t->fd, rest);
        if (fd >= 0) {
            hold(t, fd, rel, end, false);
            return fd;
        }
        // A missing directory needs no walk to be named; anything else is looked at again
        // component by component, which tells which one was a link.
        if (fd == -1 && errno == ENOENT)
            return -1;
    }
    return walk_down(t, rel, end, create);
}

// Opens LEAF in the directory DIR for reading, as the file REL of a tree; it must be a regular
// file (not even a link to one). Non-blocking, so that a FIFO put in a file's place is refused
// instead of waited on. HOLDER (may be null) notes a link met. The descriptor with *ST its
// fstat, or -1 with errno set (ELOOP, EISDIR, EINVAL for another kind of file).
int open_regular_in(int dir, const char *leaf, kolv_tree *holder, const char *rel,
                    struct stat *st) {
    int fd = openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP && holder)
            note_met(holder, rel, std::strlen(rel));
        return -1;
    }
    if (fstat(fd, st) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

int tree_open(kolv_tree *t, const char *path) {
    std::memset(t, 0, sizeof *t);
    t->fd = -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!(t->shown = strdup(path))) {
        close_keep_errno(fd);
        return -1;
    }
    t->fd = fd;
    return 0;
}

int tree_open_below(kolv_tree *t, kolv_tree *parent, const char *rel, int create,
                    const char *shown) {
    std::memset(t, 0, sizeof *t);
    t->fd = -1;
    size_t n = std::strlen(rel);
    if (!plain_relative(rel) || n >= sizeof parent->dir) {
        errno = n >= sizeof parent->dir ? ENAMETOOLONG : EINVAL;
        return -1;
    }
    int d = resolve_dir(parent, rel, n, create);
    if (d < 0)
        return -1;
    // The tree's own descriptor: the parent's held one may be closed by its next call.
    int fd = fcntl(d, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (!(t->shown = strdup(shown))) {
        close_keep_errno(fd);
        return -1;
    }
    t->fd = fd;
    return 0;
}

void tree_close(kolv_tree *t) {
    drop_held(t, 0);
    if (t->fd >= 0)
        close(t->fd);
    t->fd = -1;
    std::free(t->shown);
    t->shown = nullptr;
}

int tree_parent(kolv_tree *t, const char *rel, int create, const char **leaf) {
    size_t n = std::strlen(rel);
    if (!plain_relative(rel) || n >= sizeof t->dir) {
        errno = n >= sizeof t->dir ? ENAMETOOLONG : EINVAL;
        return -1;
    }
    const char *slash = std::strrchr(rel, '/');
    *leaf = slash ? slash + 1 : rel;
    if (!slash)
        return t->fd;
    return resolve_dir(t, rel, static_cast<size_t>(slash - rel), create);
}

const char *tree_path(const kolv_tree *t, const char *rel, char *buf, size_t size) {
    const char *top = t->shown ? t->shown : "";
    if (*rel && !std::strcmp(top, "."))
        std::snprintf(buf, size, "%s", rel);   // the working directory names its entries alone
    else if (*rel)
        std::snprintf(buf, size, "%s/%s", top, rel);
    else
        std::snprintf(buf, size, "%s", top);
    return buf;
}

int tree_lstat(kolv_tree *t, const char *rel, struct stat *st) {
    const char *leaf;
    int dir = tree_parent(t, rel, 0, &leaf);
    if (dir < 0)
        return -1;
    return fstatat(dir, leaf, st, AT_SYMLINK_NOFOLLOW);
}

int tree_open_read(kolv_tree *t, const char *rel, struct stat *st) {
    const char *leaf;
    int dir = tree_parent(t, rel, 0, &leaf);
    if (dir < 0)
        return -1;
    return open_regular_in(dir, leaf, t, rel, st);
}

int tree_open_dir_alone(const kolv_tree *t, const char *rel) {
    size_t n = std::strlen(rel);
    if (!plain_relative(rel) || n >= sizeof t->dir) {
        errno = n >= sizeof t->dir ? ENAMETOOLONG : EINVAL;
        return -1;
    }
    const char *slash = std::strrchr(rel, '/');
    if (!slash)
        return t->fd;
    size_t end = static_cast<size_t>(slash - rel);
    char parent[sizeof t->dir];
    std::memcpy(parent, rel, end);
    parent[end] = '\0';
    int dir = open_beneath_at_once(t->fd, parent);
    // As resolve_dir does: a missing directory needs no walk; anything else is looked at again
    // component by component, which tells a link from a file.
    if (dir == -2 || (dir == -1 && errno != ENOENT))
        dir = descend(nullptr, t->fd, rel, 0, end, 0);
    return dir;
}

int open_read_in(int dir, const char *rel, struct stat *st) {
    const char *slash = std::strrchr(rel, '/');
    return open_regular_in(dir, slash ? slash + 1 : rel, nullptr, rel, st);
}

int tree_open_read_alone(const kolv_tree *t, const char *rel, struct stat *st) {
    int dir = tree_open_dir_alone(t, rel);
    if (dir < 0)
        return -1;
    int fd = open_read_in(dir, rel, st);
    if (dir != t->fd)
        close_keep_errno(dir);
    return fd;
}

int tree_mkdir(kolv_tree *t, const char *rel) {
    const char *leaf;
    int dir = tree_parent(t, rel, 0, &leaf);
    if (dir < 0)
        return -1;
    if (mkdirat(dir, leaf, 0777) == 0)
        return 0;
    struct stat st;
    if (errno == EEXIST && fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
        return 1;
    errno = EEXIST;
    return -1;
}

int tree_unlink(kolv_tree *t, const char *rel) {
    const char *leaf;
    int dir = tree_parent(t, rel, 0, &leaf);
    return dir < 0 ? -1 : unlinkat(dir, leaf, 0);
}

int tree_rmdir(kolv_tree *t, const char *rel) {
    const char *leaf;
    int dir = tree_parent(t, rel, 0, &leaf);
    return dir < 0 ? -1 : unlinkat(dir, leaf, AT_REMOVEDIR);
}

int tree_rename(kolv_tree *from, const char *rel, kolv_tree *to, const char *trel) {
    const char *leaf, *tleaf;
    int dir = tree_parent(from, rel, 0, &leaf);
    if (dir < 0)
        return -1;
    // Within one tree the second resolution may close the first one's directory.
    int own = from == to ? fcntl(dir, F_DUPFD_CLOEXEC, 0) : -1;
    if (from == to && own < 0)
        return -1;
    int r = -1, tdir = tree_parent(to, trel, 0, &tleaf);
    if (tdir >= 0)
        r = renameat(own >= 0 ? own : dir, leaf, tdir, tleaf);
    close_keep_errno(own);
    return r;
}

DIR *tree_read_dir(int dir) {
    // A duplicate shares the position of the directory's descriptor: the stream starts over.
    int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        close_keep_errno(fd);
        return nullptr;
    }
    rewinddir(d);
    return d;
}

namespace {

// Opens the directory REL beneath T ("" for the top) for reading its entries. The descriptor,
// or -1 after a message.
int open_dir_at(kolv_tree *t, const char *rel) {
    int fd = -1;
    if (!*rel) {
        fd = fcntl(t->fd, F_DUPFD_CLOEXEC, 0);
    } else {
        const char *leaf;
        int dir = tree_parent(t, rel, 0, &leaf);
        if (dir >= 0)
            fd = openat(dir, leaf, DIR_FLAGS);
    }
    if (fd < 0) {
        char shown[4096];
        std::fprintf(stderr, "opendir(\"%s\"): %s\n", tree_path(t, rel, shown, sizeof shown),
                     std::strerror(errno));
    }
    return fd;
}

// The entries of the open directory FD (consumed, named SHOWN) into *NAMES. 0 or -1 after a
// message.
int read_names(int fd, const std::string &shown, std::vector<std::string> *names) {
    DIR *d = fdopendir(fd);
    if (!d) {
        close_keep_errno(fd);
        std::fprintf(stderr, "opendir(\"%s\"): %s\n", shown.c_str(), std::strerror(errno));
        return -1;
    }
    rewinddir(d);   // a duplicate may share a position already moved
    int r = 0;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            if (errno != 0) {
                std::fprintf(stderr, "readdir(\"%s\"): %s\n", shown.c_str(), std::strerror(errno));
                r = -1;
            }
            break;
        }
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names->push_back(e->d_name);
    }
    closedir(d);
    return r;
}

int walk_files(kolv_tree *t, const std::string &rel, int depth,
               int (*fn)(const char *, const struct stat *, void *), void *u) {
    char shown[4096];
    std::vector<std::string> names;
    int fd = open_dir_at(t, rel.c_str());
    if (fd < 0 || read_names(fd, tree_path(t, rel.c_str(), shown, sizeof shown), &names) < 0)
        return -1;
    for (const std::string &n : names) {
        if (n[0] == '.')
            continue;
        std::string name = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (tree_lstat(t, name.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            std::fprintf(stderr, "stat(\"%s\"): %s\n",
                         tree_path(t, name.c_str(), shown, sizeof shown), std::strerror(errno));
            return -1;
        }
        int r = 0;
        if (S_ISDIR(st.st_mode) && depth < REMOVE_DEPTH_MAX)
            r = walk_files(t, name, depth + 1, fn, u);
        else if (S_ISREG(st.st_mode))
            r = fn(name.c_str(), &st, u);
        if (r < 0)
            return r;
    }
    return 0;
}

}  // namespace

int tree_list(kolv_tree *t, const char *rel, std::vector<std::string> *names) {
    char shown[4096];
    int fd = open_dir_at(t, rel);
    return fd < 0 ? -1 : read_names(fd, tree_path(t, rel, shown, sizeof shown), names);
}

int tree_walk_files(kolv_tree *t, const char *rel,
                    int (*fn)(const char *name, const struct stat *st, void *u), void *u) {
    return walk_files(t, rel, 0, fn, u);
}

namespace {

// Reports a failed removal step WHAT on the entry SHOWN: on standard error, or into *NOTE when
// NOTE is set.
int removal_failed(const char *what, const std::string &shown, std::string *note) {
    if (!note) {
        std::fprintf(stderr, "%s(\"%s\"): %s\n", what, shown.c_str(), std::strerror(errno));
        return -1;
    }
    note->append(what).append("(\"").append(shown).append("\"): ");
    note->append(std::strerror(errno)).append("\n");
    return -1;
}

// Empties the open directory DIR (named SHOWN in messages), DEPTH levels below the removal's
// start. DIR is consumed. 0 or -1 after a message (into *NOTE when NOTE is set).
int remove_contents(int dir, const std::string &shown, int depth, std::string *note) {
    if (depth > REMOVE_DEPTH_MAX) {
        close(dir);
        errno = ELOOP;
        return removal_failed("rmdir", shown, note);
    }
    DIR *d = fdopendir(dir);
    if (!d) {
        close_keep_errno(dir);
        return removal_failed("opendir", shown, note);
    }
    int r = 0;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            if (errno != 0)
                r = removal_failed("readdir", shown, note);
            break;
        }
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        std::string entry = shown + "/" + e->d_name;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            r = removal_failed("stat", entry, note);
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d), e->d_name, DIR_FLAGS);
            if (sub < 0 || remove_contents(sub, entry, depth + 1, note) < 0) {
                r = sub < 0 ? removal_failed("opendir", entry, note) : -1;
                break;
            }
            if (unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0) {
                r = removal_failed("rmdir", entry, note);
                break;
            }
        } else if (unlinkat(dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
            r = removal_failed("unlink", entry, note);
            break;
        }
    }
    closedir(d);
    return r;
}

// Drops the directories T holds at or below REL.
void drop_inside(kolv_tree *t, const char *rel) {
    size_t n = std::strlen(rel);
    for (int i = 0; i < t->depth; i++) {
        size_t e = t->ends[i];
        if (e >= n && std::memcmp(t->dir, rel, n) == 0 && (e == n || t->dir[n] == '/')) {
            drop_held(t, i);
            return;
        }
    }
}

}  // namespace

int tree_remove_all(kolv_tree *t, const char *rel) {
    char shown[4096];
    tree_path(t, rel, shown, sizeof shown);
    const char *leaf;
    struct stat st;
    int dir = tree_parent(t, rel, 0, &leaf);
    if (dir < 0 || fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : removal_failed("stat", shown, nullptr);
    drop_inside(t, rel);   // DIR lies above REL: it stays held
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(dir, leaf, 0) != 0 && errno != ENOENT)
            return removal_failed("unlink", shown, nullptr);
        return 0;
    }
    int sub = openat(dir, leaf, DIR_FLAGS);
    if (sub < 0)
        return removal_failed("opendir", shown, nullptr);
    if (remove_contents(sub, shown, 0, nullptr) < 0)
        return -1;
    if (unlinkat(dir, leaf, AT_REMOVEDIR) != 0)
        return removal_failed("rmdir", shown, nullptr);
    return 0;
}

int dir_remove_contents(int dir, const char *shown, std::string *note) {
    return remove_contents(dir, shown, 0, note);
}

bool tree_made(const kolv_tree *t, const char *rel) {
    const char *slash = std::strrchr(rel, '/');
    size_t n = slash ? static_cast<size_t>(slash - rel) : 0;
    return n > 0 && t->depth > 0 && t->ends[t->depth - 1] == n && t->made[t->depth - 1] &&
           std::memcmp(t->dir, rel, n) == 0;
}

int tree_prune_empty(kolv_tree *t, const char *rel) {
    char dir[sizeof t->dir], shown[4096];
    size_t n = std::strlen(rel);
    if (n >= sizeof dir)
        return 0;
    std::memcpy(dir, rel, n + 1);
    for (char *slash; (slash = std::strrchr(dir, '/')) != nullptr;) {
        *slash = '\0';
        drop_inside(t, dir);
        if (tree_rmdir(t, dir) == 0 || errno == ENOENT)
            continue;
        if (errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY)
            return 0;
        std::fprintf(stderr, "rmdir(\"%s\"): %s\n", tree_path(t, dir, shown, sizeof shown),
                     std::strerror(errno));
        return -1;
    }
    return 0;
}

namespace {

// Links the open file SRC as LEAF in DIR. 0, or -1 with errno set.
int link_open_file(int src, int dir, const char *leaf) {
    if (have_proc_fd()) {
        char proc[32];
        proc_fd_path(src, proc, sizeof proc);
        return linkat(AT_FDCWD, proc, dir, leaf, AT_SYMLINK_FOLLOW);
    }
    return linkat(src, "", dir, leaf, AT_EMPTY_PATH);
}

std::atomic<unsigned> temp_counter;   // files are started on several threads at once

// Forms a fresh temporary dot-name for DIR into BUF (64 bytes): the walk of an update passes
// over dot-names, so one left behind by a crash is never recorded.
void temp_name(char *buf) {
    std::snprintf(buf, 64, ".kolv-new.%ld.%u", static_cast<long>(getpid()), temp_counter++);
}

// Makes the open file SRC the entry LEAF of DIR in place of an existing one: linked under a
// temporary name first, then renamed over LEAF, so LEAF is the old or the new file throughout.
int link_replacing(int src, int dir, const char *leaf) {
    char temp[64];
    for (int attempt = 0; attempt < 16; attempt++) {
        temp_name(temp);
        if (link_open_file(src, dir, temp) == 0)
            break;
        if (errno != EEXIST)
            return -1;
    }
    if (renameat(dir, temp, dir, leaf) == 0)
        return 0;
    int e = errno;
    unlinkat(dir, temp, 0);
    errno = e;
    return -1;
}

}  // namespace

int tree_link(kolv_tree *t, const char *rel, int src, int replace) {
    const char *leaf;
    int dir = tree_parent(t, rel, 0, &leaf);
    if (dir < 0)
        return -1;
    if (link_open_file(src, dir, leaf) == 0)
        return 0;
    if (errno != EEXIST || !replace)
        return -1;
    return link_replacing(src, dir, leaf);
}

int tree_link_in(int dir, const char *leaf, int src) {
    return link_open_file(src, dir, leaf);
}

int tree_create(kolv_tree *t, const char *rel, kolv_new_file *nf) {
    const char *leaf;
    nf->fd = nf->dir = -1;
    nf->owns_dir = false;
    nf->temp[0] = '\0';
    int parent = tree_parent(t, rel, 0, &leaf);
    if (parent < 0)
        return -1;
    int dir = fcntl(parent, F_DUPFD_CLOEXEC, 0);
    if (dir < 0)
        return -1;
    if (tree_create_in(dir, leaf, nf) < 0) {
        close_keep_errno(dir);
        return -1;
    }
    nf->owns_dir = true;
    return 0;
}

int tree_create_in(int dir, const char *leaf, kolv_new_file *nf) {
    nf->fd = -1;
    nf->temp[0] = '\0';
    nf->dir = dir;
    nf->owns_dir = false;
    nf->leaf = leaf;
    if (have_proc_fd() && (nf->fd = openat(nf->dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666)) >= 0)
        return 0;
    for (int attempt = 0; attempt < 16; attempt++) {
        temp_name(nf->temp);
        nf->fd = openat(nf->dir, nf->temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
        if (nf->fd >= 0)
            return 0;
        if (errno != EEXIST)
            break;
    }
    nf->temp[0] = '\0';
    nf->dir = -1;
    return -1;
}

int tree_commit(kolv_new_file *nf, int replace) {
    int r;
    if (!nf->temp[0]) {
        r = link_open_file(nf->fd, nf->dir, nf->leaf);
        if (r != 0 && errno == EEXIST && replace)
            r = link_replacing(nf->fd, nf->dir, nf->leaf);
    } else if (replace) {
        r = renameat(nf->dir, nf->temp, nf->dir, nf->leaf);
    } else {
        // A link fails on an existing name where a rename would replace it.
        r = linkat(nf->dir, nf->temp, nf->dir, nf->leaf, 0);
        if (r == 0)
            unlinkat(nf->dir, nf->temp, 0);
    }
    if (r == 0) {
        nf->temp[0] = '\0';
        // A file system may report a failed write only when the file is closed: the copy then
        // did not happen, and the name given to it goes again.
        if (close(nf->fd) != 0) {
            int e = errno;
            unlinkat(nf->dir, nf->leaf, 0);
            errno = e;
            r = -1;
        }
        nf->fd = -1;
    }
    tree_abandon(nf);
    return r;
}

void tree_abandon(kolv_new_file *nf) {
    if (nf->temp[0])
        unlinkat(nf->dir, nf->temp, 0);
    nf->temp[0] = '\0';
    close_keep_errno(nf->fd);
    if (nf->owns_dir)
        close_keep_errno(nf->dir);
    nf->fd = nf->dir = -1;
    nf->owns_dir = false;
}

namespace {

struct registered_dir {
    int fd;
    std::string shown;
};

std::vector<registered_dir> &registered() {
    static std::vector<registered_dir> dirs;
    return dirs;
}

const registered_dir *find_registered(int fd) {
    for (const registered_dir &d : registered())
        if (d.fd == fd)
            return &d;
    return nullptr;
}

}  // namespace

void fd_name_register(int dir, const char *shown) {
    auto &dirs = registered();
    for (size_t i = 0; i < dirs.size(); i++)
        if (dirs[i].fd == dir) {
            dirs.erase(dirs.begin() + static_cast<long>(i));
            break;
        }
    if (shown)
        dirs.push_back({dir, shown});
}

const char *fd_name(int dir, const char *name, char *buf, size_t size) {
    const registered_dir *d = find_registered(dir);
    if (have_proc_fd() || !d)
        std::snprintf(buf, size, "/proc/self/fd/%d/%s", dir, name);
    else
        std::snprintf(buf, size, "%s/%s", d->shown.c_str(), name);
    return buf;
}

const char *fd_name_message(const char *msg, char *buf, size_t size) {
    static const char prefix[] = "/proc/self/fd/";
    std::string out;
    const char *at;
    while ((at = std::strstr(msg, prefix)) != nullptr) {
        char *end = nullptr;
        long fd = std::strtol(at + sizeof prefix - 1, &end, 10);
        const registered_dir *d = end && *end == '/' ? find_registered(static_cast<int>(fd)) : nullptr;
        out.append(msg, static_cast<size_t>(at - msg));
        if (d) {
            out += d->shown;
            msg = end;
        } else {
            out += prefix;
            msg = at + sizeof prefix - 1;
        }
    }
    out += msg;
    std::snprintf(buf, size, "%s", out.c_str());
    return buf;
}
