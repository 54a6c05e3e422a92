// dump.cc — the dump command: every item of a snapshot's package with the size of its file,
// in package order.
#include "dump.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "context.h"
#include "package.h"

namespace {

// An item whose file does not exist (a referenced file that was removed) counts as empty.
int print_item(package *, const char *name, const char *path, void *) {
    struct stat st;
    if (stat(path, &st) == 0) {
        std::printf("%s (%llu bytes)\n", name, static_cast<unsigned long long>(st.st_size));
        return 0;
    }
    if (errno == ENOENT) {
        std::printf("%s (0 bytes)\n", name);
        return 0;
    }
    std::fprintf(stderr, "stat(%s) failed: %s\n", path, std::strerror(errno));
    return -1;
}

}  // namespace

int dump(kolv_db_context *c) {
    assert(c && c->package);
    return package_foreach(c->package, print_item, nullptr);
}
