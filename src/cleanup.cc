// cleanup.cc — removes kolv's own data from one repository, level by level.
// Level 1 throws away the trash and temporary files, 2 the digest cache as well, 3 the snapshot
// and the .kolv directory itself. The repository's own files are never touched.
#include "cleanup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "kolv.h"
#include "util.h"

static void note(const char *text) {
    if (args.verbose_flag)
        fputs(text, stderr);
}

// Removes one tree below ROOT/.kolv; a missing one is fine.
static int remove_tree(const char *root, const char *rel) {
    char path[KOLV_PATH_MAX];
    if (!join_path(path, sizeof path, root, rel))
        return -1;
    return rm_rf(path, 1);
}

// Removes one file or (DIR set) empty directory below ROOT; a missing one is fine.
static int remove_entry(const char *root, const char *rel, bool dir) {
    char path[KOLV_PATH_MAX];
    if (!join_path(path, sizeof path, root, rel))
        return -1;
    if ((dir ? rmdir(path) : unlink(path)) == 0 || errno == ENOENT)
        return 0;
    fprintf(stderr, dir ? "rmdir(\"%s\"): %s\n" : "unlink(\"%s\"): %s\n", path, strerror(errno));
    return -1;
}

int cleanup(const char *root) {
    int level = args.cleanup_level_arg;

    if (level >= 1) {
        note("Emptying trash ...\n");
        if (remove_tree(root, ".kolv/trash") < 0)
            return -1;
        note("Removing temporary directories  ...\n");
        if (remove_tree(root, ".kolv/tmp") < 0)
            return -1;
    }
    if (level >= 2) {
        note("Removing digest cache ...\n");
        if (remove_entry(root, ".kolv/md-cache", false) < 0)
            return -1;
    }
    if (level >= 3) {
        note("Removing status data ...\n");
        if (remove_entry(root, ".kolv/current.kolv", false) < 0)
            return -1;
        if (remove_entry(root, ".kolv", true) < 0)
            return -1;
    }
    return 0;
}
