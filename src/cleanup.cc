// cleanup.cc — removes kolv's own data from one repository, level by level.
// Level 1 throws away the trash and temporary files, 2 the digest cache as well, 3 the snapshot
// and the .kolv directory itself. The repository's own files are never touched: everything is
// removed beneath the descriptor of .kolv, and nothing in it is ever followed.
#include "cleanup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "anchor.h"
#include "cmdline.h"
#include "repo.h"

static void note(const char *text) {
    if (args.verbose_flag)
        fputs(text, stderr);
}

// Refuses the directory NAME of R's .kolv when it is a link or no directory. 0 or -1.
static int check_dir(kolv_repo *r, const char *name) {
    kolv_tree t;
    int found = repo_open_sub(r, name, 0, &t);
    if (found > 0)
        tree_close(&t);
    return found < 0 ? -1 : 0;
}

// Removes the file (or, DIR set, the empty directory) NAME beneath T; a missing one is fine.
static int remove_entry(kolv_tree *t, const char *name, bool dir) {
    if ((dir ? tree_rmdir(t, name) : tree_unlink(t, name)) == 0 || errno == ENOENT)
        return 0;
    char shown[4096];
    fprintf(stderr, dir ? "rmdir(\"%s\"): %s\n" : "unlink(\"%s\"): %s\n",
            tree_path(t, name, shown, sizeof shown), strerror(errno));
    return -1;
}

static int cleanup_repo(kolv_repo *r) {
    int level = args.cleanup_level_arg;

    // The trees to be removed are checked before anything goes.
    if (level >= 1 && (check_dir(r, "trash") < 0 || check_dir(r, "tmp") < 0))
        return -1;
    if (level >= 1) {
        note("Emptying trash ...\n");
        if (r->meta.fd >= 0 && tree_remove_all(&r->meta, "trash") < 0)
            return -1;
        note("Removing temporary directories  ...\n");
        if (r->meta.fd >= 0 && tree_remove_all(&r->meta, "tmp") < 0)
            return -1;
    }
    if (level >= 2) {
        note("Removing digest cache ...\n");
        if (r->meta.fd >= 0 && remove_entry(&r->meta, "md-cache", false) < 0)
            return -1;
    }
    if (level >= 3) {
        note("Removing status data ...\n");
        if (r->meta.fd >= 0 && remove_entry(&r->meta, "current.kolv", false) < 0)
            return -1;
        if (r->meta.fd >= 0 && remove_entry(&r->meta, "snapshot-id", false) < 0)
            return -1;
        if (remove_entry(&r->root, ".kolv", true) < 0)
            return -1;
    }
    return 0;
}

int cleanup(const char *root) {
    kolv_repo r;
    if (repo_open(&r, root, 0) < 0)
        return -1;
    int result = cleanup_repo(&r);
    repo_close(&r);
    return result;
}
