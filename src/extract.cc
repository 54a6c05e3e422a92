// extract.cc — writes every item of a snapshot or patch as a file of the item's name in the
// current directory. Item names come from another machine, so all of them are checked before
// anything is written, and only plain names that are not hidden are written: nothing can land
// outside the output directory or in a dot-file such as .bashrc. Each file is made under a new
// temporary name and renamed over its target, so that a link found there is replaced, never
// followed.
#include "extract.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "package.h"
#include "util.h"

namespace {

// A name that stays inside the current directory and is not hidden: not empty, no leading dot
// (which also rules out "." and ".."), no slash.
bool is_safe_item_name(const char *name) {
    return name[0] != '\0' && name[0] != '.' && strchr(name, '/') == nullptr;
}

int check_item(package *, const char *name, const char *, void *) {
    if (is_safe_item_name(name))
        return 0;
    fprintf(stderr, "Refusing to extract item with unsafe name <%s>\n", show_name(name));
    return -1;
}

// Copies the file SRC into a new file beside NAME, under a hidden temporary name that no item
// can have, and renames it over NAME. 0, or -1 with errno set (the copy may have said more).
int write_item_file(const char *src, const char *name) {
    char tmp[64];
    bool created = false;
    int r = -1, e, dfd = -1, sfd = open(src, O_RDONLY);
    off_t size;
    mode_t mask = umask(0);
    umask(mask);

    if (sfd < 0)
        return -1;
    snprintf(tmp, sizeof tmp, ".%s.XXXXXX", name);   // NAME has at most 32 characters
    if ((dfd = mkstemp(tmp)) < 0)                   // created exclusively, never through a link
        goto finish;
    created = true;
    if (fchmod(dfd, 0666 & ~mask) != 0 || (size = filesize(sfd)) < 0 ||
        copy_fd(sfd, dfd, size) < 0)
        goto finish;
    r = close(dfd);
    dfd = -1;
    if (r == 0 && (r = rename(tmp, name)) == 0)
        created = false;
finish:
    e = errno;
    if (dfd >= 0)
        close(dfd);
    if (created)
        unlink(tmp);
    close(sfd);
    errno = e;
    return r;
}

int extract_item(package *, const char *name, const char *path, void *) {
    if (access(path, R_OK) != 0) {
        if (errno == ENOENT)
            return 0;
        fprintf(stderr, "access(%s) failed: %s\n", path, strerror(errno));
        return -1;
    }
    fprintf(stderr, "Extracting %s ...\n", show_name(name));
    if (write_item_file(path, name) < 0) {
        fprintf(stderr, "Failed to extract <%s>: %s\n", show_name(name), strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

int extract(kolv_db_context *c) {
    if (package_foreach(c->package, check_item, nullptr) < 0)
        return -1;
    return package_foreach(c->package, extract_item, nullptr);
}
