// repo.cc — a repository and its .kolv: opening both as trees, the trees kolv keeps inside
// .kolv, and the names by which libraries that open files by path reach its files.
#include "repo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char meta_name[] = ".kolv";

// Reports that SHOWN cannot serve as the directory kolv expects there.
void refuse_dir(const char *shown, int e) {
    if (e == ELOOP)
        std::fprintf(stderr, "Refusing to use <%s>: symbolic link\n", shown);
    else if (e == ENOTDIR || e == EEXIST)
        std::fprintf(stderr, "Refusing to use <%s>: not a directory\n", shown);
    else
        std::fprintf(stderr, "open(\"%s\"): %s\n", shown, std::strerror(e));
}

// Opens NAME beneath PARENT as T (making it with MAKE), refusing what is no directory. 1, 0 when
// missing and not made, -1 after a message.
int open_dir_below(kolv_tree *parent, const char *name, int make, kolv_tree *t,
                   const char *shown) {
    if (tree_open_below(t, parent, name, make, shown) == 0)
        return 1;
    int e = errno;
    if (e == ENOENT && !make)
        return 0;
    // A file where the directory belongs gives EEXIST to mkdir and ENOTDIR to open.
    refuse_dir(shown, e);
    return -1;
}

}  // namespace

int repo_open(kolv_repo *r, const char *dir, int make) {
    std::memset(r, 0, sizeof *r);
    r->root.fd = r->meta.fd = -1;
    if (tree_open(&r->root, dir) != 0) {
        std::fprintf(stderr, "open(\"%s\"): %s\n", dir, std::strerror(errno));
        return -1;
    }
    char shown[4096];
    tree_path(&r->root, meta_name, shown, sizeof shown);
    if (open_dir_below(&r->root, meta_name, make, &r->meta, shown) < 0) {
        repo_close(r);
        return -1;
    }
    if (r->meta.fd >= 0)
        fd_name_register(r->meta.fd, r->meta.shown);
    return 0;
}

void repo_close(kolv_repo *r) {
    if (r->meta.fd >= 0)
        fd_name_register(r->meta.fd, nullptr);
    tree_close(&r->meta);
    tree_close(&r->root);
}

int repo_open_sub(kolv_repo *r, const char *name, int make, kolv_tree *t) {
    char shown[4096];
    std::memset(t, 0, sizeof *t);
    t->fd = -1;
    if (r->meta.fd < 0)
        return 0;
    repo_shown(r, name, shown, sizeof shown);
    return open_dir_below(&r->meta, name, make, t, shown);
}

int repo_check_file(kolv_repo *r, const char *name) {
    struct stat st;
    char shown[4096];
    if (r->meta.fd < 0)
        return 0;
    repo_shown(r, name, shown, sizeof shown);
    if (fstatat(r->meta.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0;
        std::fprintf(stderr, "stat(\"%s\"): %s\n", shown, std::strerror(errno));
        return -1;
    }
    if (S_ISREG(st.st_mode))
        return 0;
    if (S_ISLNK(st.st_mode))
        std::fprintf(stderr, "Refusing to use <%s>: symbolic link\n", shown);
    else
        std::fprintf(stderr, "Refusing to use <%s>: not a regular file\n", shown);
    return -1;
}

const char *repo_shown(const kolv_repo *r, const char *name, char *buf, size_t size) {
    std::snprintf(buf, size, "%s/%s/%s", r->root.shown ? r->root.shown : "", meta_name, name);
    return buf;
}
