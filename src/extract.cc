// extract.cc — writes every item of a snapshot or patch as a file of the item's name in the
// current directory. Item names come from another machine, so only plain file names are
// written: nothing can land outside the output directory.
#include "extract.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "context.h"
#include "package.h"
#include "util.h"

// A name that stays inside the current directory: not empty, not "." or "..", no slash.
static bool is_plain_file_name(const char *name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

static int extract_item(package *, const char *name, const char *path, void *) {
    if (!is_plain_file_name(name)) {
        fprintf(stderr, "Refusing to extract item with unsafe name <%s>\n", name);
        return -1;
    }
    if (access(path, R_OK) != 0) {
        if (errno == ENOENT)
            return 0;
        fprintf(stderr, "access(%s) failed: %s\n", path, strerror(errno));
        return -1;
    }
    fprintf(stderr, "Extracting %s ...\n", name);
    if (copy_or_link_file(path, name, 1) < 0) {
        fprintf(stderr, "Failed to extract <%s>: %s\n", name, strerror(errno));
        return -1;
    }
    return 0;
}

int extract(kolv_db_context *c) {
    return package_foreach(c->package, extract_item, nullptr);
}
