// merge.cc — brings a local repository in line with a remote snapshot, patch or repository.
// Owns the check of every name the remote side supplies, the three phases over the diff
// (conflicts, moves into the trash, links and copies) and the trash's life within one run.
#include "merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "dbutil.h"
#include "diff.h"
#include "kolv.h"
#include "md5util.h"
#include "package.h"
#include "util.h"

namespace {

constexpr size_t NAME_BLOCK = 1 << 20;

// A set of names packed end to end (each with its terminator) in blocks that never move,
// found by binary search over pointers to them: the name's length plus 9 bytes per entry.
// The phases add names in the diff's order, which is ascending, so the index stays sorted;
// a name out of order marks it for sorting.
struct name_set {
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = NAME_BLOCK;           // bytes taken in the last block
    std::vector<const char *> index;    // every name, in ascending order when sorted is set
    bool sorted = true;
};

bool name_less(const char *a, const char *b) {
    return std::strcmp(a, b) < 0;
}

void name_set_add(name_set *s, const char *name) {
    size_t n = std::strlen(name) + 1;   // at most KOLV_PATH_MAX, well below a block
    if (s->used + n > NAME_BLOCK) {
        s->blocks.emplace_back(new char[NAME_BLOCK]);
        s->used = 0;
    }
    char *copy = s->blocks.back().get() + s->used;
    std::memcpy(copy, name, n);
    s->used += n;
    if (!s->index.empty() && !name_less(s->index.back(), copy))
        s->sorted = false;
    s->index.push_back(copy);
}

bool name_set_has(name_set *s, const char *name) {
    if (!s->sorted) {
        std::sort(s->index.begin(), s->index.end(), name_less);
        s->sorted = true;
    }
    auto it = std::lower_bound(s->index.begin(), s->index.end(), name, name_less);
    return it != s->index.end() && std::strcmp(*it, name) == 0;
}

// What the check of names has learnt of one tree. Names come in ascending order, so
// neighbours share most of their directories: those need not be examined again.
struct tree_walk {
    char dir[KOLV_PATH_MAX];    // relative directory whose every component is a directory
    char stop[KOLV_PATH_MAX];   // relative component found missing or no directory, or ""
};

// The directory whose presence a phase made sure of last, so that further files in it or in
// a directory above it cost no mkdir. Directories the merge made or found stay: the phases
// that use it remove none.
struct made_dir {
    char path[KOLV_PATH_MAX];   // "" when none
    bool fresh;                 // this phase made it: it holds only what the phase put there
};

// The merge's state, passed through diff_foreach to every phase.
struct cb_info {
    kolv_db_context *c1;             // remote
    kolv_db_context *c2;             // local
    const char *root;                // the local repository
    const char *sroot;               // the remote repository, or null
    char trash_dir[KOLV_PATH_MAX];   // ROOT/.kolv/trash
    name_set moved;                  // names the delete phase moved into the trash
    name_set replaced;               // names the copy phase moved into the trash
    name_set written;                // names this run created or replaced in the repository
    tree_walk root_walk, sroot_walk;
    made_dir root_made, trash_made;
    // Entries each phase will act on, so that a walk with nothing to do is not made.
    size_t conflicts = 0, removals = 0, creations = 0;
    bool left_out = false;           // a patch item did not hold its content: the merge fails
};

// True when NAME is a relative path of plain components: not empty, not absolute, and no
// component that is empty or begins with "." (so no ".", "..", hidden entry or .kolv).
bool clean_name(const char *name) {
    if (!*name || *name == '/')
        return false;
    for (const char *s = name;;) {
        const char *e = std::strchr(s, '/');
        size_t n = e ? static_cast<size_t>(e - s) : std::strlen(s);
        if (n == 0 || s[0] == '.')
            return false;
        if (!e)
            return true;
        s = e + 1;
    }
}

// True when "DIR/NAME" fits a path buffer.
bool fits(const char *dir, const char *name) {
    return std::strlen(dir) + 1 + std::strlen(name) < KOLV_PATH_MAX;
}

// 1 when PATH is a regular file, 0 when it is missing or something else, -1 when lstat
// cannot tell (errno set).
int regular_at(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0)
        return S_ISREG(st.st_mode) ? 1 : 0;
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

// Length of the leading directories of NAME that the directory PREFIX holds as a whole: 0,
// or the index of the '/' in NAME that ends them.
size_t shared_dirs(const char *prefix, const char *name) {
    size_t i = 0, last = 0;
    for (; prefix[i] && prefix[i] == name[i]; ++i)
        if (name[i] == '/')
            last = i;
    return !prefix[i] && name[i] == '/' ? i : last;
}

// True when NAME lies under the relative component STOP (which is not empty).
bool under(const char *stop, const char *name) {
    size_t n = std::strlen(stop);
    return n && std::strncmp(name, stop, n) == 0 && name[n] == '/';
}

// Finds an existing component of "DIR/NAME" (which must fit) that is a symbolic link: acting
// through it would reach outside DIR. 1 with the link's path in WHERE, 0 when there is none,
// -1 after a message when a component cannot be examined. W holds what earlier names of DIR
// showed, so only the components they did not share are examined.
int find_link(const char *dir, const char *name, char *where, tree_walk *w) {
    char path[KOLV_PATH_MAX];
    if (under(w->stop, name))
        return 0;   // nothing below a missing component or a file can exist
    if (!join_path(path, sizeof path, dir, name))
        return 0;
    size_t base = std::strlen(dir) + 1, known = shared_dirs(w->dir, name);
    w->dir[known] = '\0';
    for (size_t i = base + known + (known ? 1 : 0);; ++i) {
        if (path[i] != '/' && path[i] != '\0')
            continue;
        char c = path[i];
        struct stat st;
        path[i] = '\0';
        int r = lstat(path, &st);
        if (r == 0 && S_ISLNK(st.st_mode)) {
            std::memcpy(where, path, i + 1);
            return 1;
        }
        if (r != 0 && errno != ENOENT && errno != ENOTDIR) {
            // What cannot be examined cannot be shown free of links.
            std::fprintf(stderr, "lstat(\"%s\"): %s\n", path, std::strerror(errno));
            return -1;
        }
        path[i] = c;
        bool is_dir = r == 0 && S_ISDIR(st.st_mode);
        if (c == '/') {
            char *learnt = is_dir ? w->dir : w->stop;
            std::memcpy(learnt, name, i - base);
            learnt[i - base] = '\0';
        }
        if (!is_dir || c == '\0')
            return 0;
    }
}

// True for the entries some phase may act on: all but a copy towards the remote side and a
// deletion on it.
bool acted_on(const cb_info *info, const diff_entry *de) {
    return !(de->action == DIFF_COPY && de->repository == info->c2) &&
           !(de->action == DIFF_DELETE && de->repository == info->c1);
}

// True for the entries the delete phase acts on.
bool removes(const cb_info *info, const diff_entry *de) {
    return (de->action == DIFF_DELETE && de->repository != info->c1) ||
           (de->action == DIFF_REPLACE && de->repository != info->c2);
}

// True for the entries the copy phase acts on.
bool creates(const cb_info *info, const diff_entry *de) {
    return (de->action == DIFF_COPY || de->action == DIFF_REPLACE) && de->repository != info->c2;
}

// Counts what each phase will act on.
void count_entry(cb_info *info, const diff_entry *de) {
    info->conflicts += de->action == DIFF_CONFLICT;
    info->removals += removes(info, de);
    info->creations += creates(info, de);
}

// Refuses the whole merge before anything is changed when a name could lead the merge out
// of the repository (or out of the remote tree), into .kolv, or past its path buffers.
int check_phase(DB *, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    const char *n = name->path;
    char where[KOLV_PATH_MAX];

    if (!clean_name(n)) {
        std::fprintf(stderr, "Refusing to merge unsafe name <%s>\n", n);
        return -1;
    }
    if (!fits(info->root, n) || !fits(info->trash_dir, n) ||
        (info->sroot && !fits(info->sroot, n))) {
        std::fprintf(stderr, "Refusing to merge <%s>: path too long\n", n);
        return -1;
    }
    count_entry(info, de);
    if (!acted_on(info, de))
        return 0;
    int l = find_link(info->root, n, where, &info->root_walk);
    if (l == 0 && info->sroot)
        l = find_link(info->sroot, n, where, &info->sroot_walk);
    if (l > 0)
        std::fprintf(stderr, "Refusing to merge <%s> through symbolic link <%s>\n", n, where);
    return l == 0 ? 0 : -1;
}

// Stores the rewritten entry DE back under NAME. 0 or -1.
int store_entry(DB *ddb, const kolv_name *name, diff_entry *de) {
    DBT k, d;
    diff_key(name, &k);
    std::memset(&d, 0, sizeof d);
    d.data = de;
    d.size = sizeof *de;
    int r = ddb->put(ddb, nullptr, &k, &d, 0);
    if (r != 0) {
        ddb->err(ddb, r, "ddb::put()");
        return -1;
    }
    return 0;
}

// Puts one conflict to the user and turns it into a replace, a copy or a delete on "y".
int conflict_phase(DB *ddb, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    kolv_md r{}, l{};
    char path[KOLV_PATH_MAX], rhex[33] = {0}, lhex[33] = {0};
    int q;

    if (de->action != DIFF_CONFLICT)
        return 0;
    int hr = get_current_md_by_name(info->c1, name, &r);
    if (hr < 0)
        return -1;
    int hl = get_current_md_by_name(info->c2, name, &l);
    if (hl < 0)
        return -1;
    if (!join_path(path, sizeof path, info->root, name->path))
        return -1;
    if (!hr && !hl)
        return 0;
    fhex(r.digest, sizeof r.digest, rhex);
    fhex(l.digest, sizeof l.digest, lhex);
    if (hr && hl) {
        std::fprintf(stderr,
                     "CONFLICT: New file '%s': %s in *local* vs. %s in *remote* repository.\n",
                     path, lhex, rhex);
        if (!(q = question("Replace in local repository?", "ny")))
            return -1;
        if (q != 'y')
            return 0;
        *de = {DIFF_REPLACE, info->c1};
    } else if (hr) {
        std::fprintf(stderr,
                     "CONFLICT: File '%s' (%s) appeared in *remote*, removed in *local* "
                     "repository.\n",
                     path, rhex);
        if (!(q = question("Add to local repository?", "yn")))
            return -1;
        if (q != 'y')
            return 0;
        *de = {DIFF_COPY, info->c1};
    } else {
        std::fprintf(stderr,
                     "CONFLICT: File '%s' (%s) appeared in *local*, removed in *remote* "
                     "repository.\n",
                     path, lhex);
        if (!(q = question("Remove from local repository?", "ny")))
            return -1;
        if (q != 'y')
            return 0;
        *de = {DIFF_DELETE, info->c2};
    }
    count_entry(info, de);
    return store_entry(ddb, name, de);
}

// Length of the leading whole components that the paths A and B share.
size_t common_dirs(const char *a, const char *b) {
    size_t i = 0, last = 0;
    for (; a[i] && a[i] == b[i]; ++i)
        if (a[i] == '/')
            last = i;
    bool a_ends = a[i] == '/' || !a[i], b_ends = b[i] == '/' || !b[i];
    return a_ends && b_ends ? i : last;
}

// Reports the failed mkdir of DIR as mkdir_p does, naming the directory in its normal form.
void report_mkdir(const char *dir, int e) {
    char p[KOLV_PATH_MAX];
    std::memcpy(p, dir, std::strlen(dir) + 1);
    std::fprintf(stderr, "mkdir(\"%s\"): %s\n", normalize_path(p), std::strerror(e));
}

// Makes the directories of DIR below its first HAVE bytes, which are there, one mkdir each.
// False after a message when one of them cannot be made; *MADE tells whether the last one
// was made now.
bool make_below(char *dir, size_t have, bool *made) {
    for (size_t i = have + 1;; ++i) {
        if (dir[i] != '/' && dir[i] != '\0')
            continue;
        char c = dir[i];
        dir[i] = '\0';
        *made = mkdir(dir, 0777) == 0;
        bool ok = *made || errno == EEXIST;
        if (!ok)
            report_mkdir(dir, errno);
        dir[i] = c;
        if (!ok || c == '\0')
            return ok;
    }
}

// True when the parent directory of PATH is the one M made itself.
bool in_fresh_dir(const made_dir *m, const char *path) {
    const char *slash = std::strrchr(path, '/');
    size_t n = slash ? static_cast<size_t>(slash - path) : 0;
    return m->fresh && slash && std::strncmp(m->path, path, n) == 0 && !m->path[n];
}

// Makes the missing parent directories of PATH with mode 0777, as makeprefixpath does, but
// deepest first: one mkdir of the parent, then, when its own parent is missing, only the
// mkdir calls for directories below the one M made sure of last; none when that one is the
// parent or lies below it. 0, or -1 after a message.
int make_parents(made_dir *m, const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (!slash)
        return makeprefixpath(path, 0777);
    size_t n = static_cast<size_t>(slash - path);
    char dir[KOLV_PATH_MAX];
    std::memcpy(dir, path, n);
    dir[n] = '\0';
    size_t have = common_dirs(dir, m->path);
    if (have == n && m->path[0])
        return 0;
    bool fresh = mkdir(dir, 0777) == 0, there = fresh || errno == EEXIST;
    if (!there && errno != ENOENT) {
        report_mkdir(dir, errno);
    } else if (!there && have > 0) {
        there = make_below(dir, have, &fresh);
    } else if (!there) {
        // No directory above is known to be there: the whole chain is made as by mkdir_p.
        there = makeprefixpath(path, 0777) == 0;
    }
    if (!there) {
        m->path[0] = '\0';
        return -1;
    }
    std::memcpy(m->path, dir, n + 1);
    m->fresh = fresh;
    return 0;
}

// Moves the local file PATH of NAME into the trash, recording it in MOVED. 0, or -1 with
// errno set (ENOENT when PATH is gone).
int to_trash(cb_info *info, const char *path, const char *name, name_set *moved) {
    char target[KOLV_PATH_MAX];
    if (!join_path(target, sizeof target, info->trash_dir, name))
        return -1;
    if (make_parents(&info->trash_made, target) < 0)
        return -1;
    if (move_file(path, target, 1) < 0)
        return -1;
    name_set_add(moved, name);
    return 0;
}

// With --check-md: the file PATH must still hold what the local snapshot says. 0 or -1.
int check_md(cb_info *info, const kolv_name *name, const char *path) {
    unsigned char md[16];
    kolv_md cur;
    if (fmd5(path, md) < 0) {
        std::fprintf(stderr, "Unable to calculate message digest sum on '%s'\n", name->path);
        return -1;
    }
    int r = get_current_md_by_name(info->c2, name, &cur);
    if (r < 0) {
        std::fprintf(stderr, "Failed to get current MD by name of '%s'\n", name->path);
        return -1;
    }
    if (r == 0 || std::memcmp(md, cur.digest, sizeof md) != 0) {
        std::fprintf(stderr,
                     "Message digest of file to delete doesn't match snapshot data for '%s'.\n",
                     name->path);
        return -1;
    }
    return 0;
}

// Moves a file that is to be deleted or replaced into the trash.
int delete_phase(DB *, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    char path[KOLV_PATH_MAX], target[KOLV_PATH_MAX];

    if (!removes(info, de))
        return 0;
    if (!join_path(path, sizeof path, info->root, name->path))
        return -1;
    if (args.check_md_flag && check_md(info, name, path) < 0)
        return -1;
    if (args.question_flag) {
        char text[KOLV_PATH_MAX + 16];
        std::snprintf(text, sizeof text, "Delete %s?", name->path);
        text[255] = '\0';   // the question text holds at most 255 characters
        if (question(text, "yn") != 'y')
            return 0;
    }
    if (!join_path(target, sizeof target, info->trash_dir, name->path))
        return -1;
    if (args.verbose_flag)
        std::fprintf(stderr, "DELETE: Moving file <%s> to <%s>\n", path, target);
    if (to_trash(info, path, name->path, &info->moved) < 0) {
        int e = errno;
        struct stat st;
        if (e == ENOENT && lstat(target, &st) == 0) {
            std::fputs("DELETE: File is probably already in trash, continuing\n", stderr);
        } else if (e == ENOENT && lstat(path, &st) != 0 && errno == ENOENT) {
            // Deleted already, as by a merge that was cut short after emptying the trash.
            std::fprintf(stderr, "DELETE: File '%s' is already gone, continuing\n", path);
        } else {
            std::fprintf(stderr, "DELETE: Failed to move file '%s' to '%s': %s\n", path, target,
                         std::strerror(e));
            return -1;
        }
    }
    if (args.prune_empty_flag)
        prune_empty_directories(path, info->root);
    return 0;
}

int copy_op(const char *a, const char *b, int c) {
    return args.always_copy_flag ? copy_file(a, b, c) : copy_or_link_file(a, b, c);
}

// What lstat said of a destination: its result and, when it failed, errno. GUESSED: not
// asked, but known absent, as the destination lies in a directory this run made.
struct dest_state {
    int seen;
    int err;
    bool guessed;
};

dest_state look_at(const char *path, struct stat *st) {
    dest_state d{lstat(path, st), 0, false};
    d.err = d.seen != 0 ? errno : 0;
    return d;
}

// Creates B from A. An existing B is replaced only with --always-replace or when the user
// answers "y"; with INFO it is first moved into the trash (so the merge can still fall back
// on it), without INFO it is overwritten. KNOWN, when given, is what lstat said of B since
// (nothing has made or removed B in between). 1 written, 0 the user kept B, -1 with errno set.
int copy_asking(const char *a, const char *b, cb_info *info, const char *name,
                const dest_state *known) {
    struct stat st;
    dest_state d = known ? *known : look_at(b, &st);
    if (d.seen != 0 && d.err != ENOENT) {
        errno = d.err;
        return -1;   // whether B is there is not known; errno says why
    }
    if (d.seen == 0) {
        if (!args.always_replace_flag) {
            int q = question("Replace existing file?", "ny");
            if (!q) {
                errno = EINVAL;
                return -1;
            }
            if (q != 'y')
                return 0;
        }
        if (!info)
            return copy_op(a, b, 1) < 0 ? -1 : 1;
        if (to_trash(info, b, name, &info->replaced) < 0)
            return -1;
    }
    if (copy_op(a, b, 0) < 0) {
        if (!known || !known->guessed || errno != EEXIST)
            return -1;
        // Someone else put it there since: ask as for any file found in the way.
        return copy_asking(a, b, info, name, nullptr);
    }
    if (info)
        name_set_add(&info->written, name);
    return 1;
}

// Creates PATH (the local file of NAME, of which lstat said KNOWN) from SRC. 0 or -1.
int place(cb_info *info, const char *src, const char *path, const char *name,
          const dest_state *known) {
    if (make_parents(&info->root_made, path) < 0)
        return -1;
    if (copy_asking(src, path, info, name, known) < 0) {
        std::fprintf(stderr, "COPY: Failed to copy file '%s' to '%s': %s\n", src, path,
                     std::strerror(errno));
        return -1;
    }
    return 0;
}

// 1 when the file at PATH holds the content D, 0 when it does not, -1 when it cannot be read.
int holds(const char *path, const kolv_md *d) {
    unsigned char md[16];
    if (fmd5(path, md) < 0)
        return -1;
    return std::memcmp(md, d->digest, sizeof md) == 0;
}

// The local source SRC for PATH could not be examined: said as a failed copy from it. -1.
int unusable_source(const char *src, const char *path) {
    std::fprintf(stderr, "COPY: Failed to copy file '%s' to '%s': %s\n", src, path,
                 std::strerror(errno));
    return -1;
}

// Chooses the local file that holds the content D under the local name N2, for PATH. ROOT/N2
// serves only while this run has neither moved nor rewritten it; the trash copy serves when
// this run moved it there, or when it is found to hold D. 1 with the path in SRC, 0 none,
// -1 failed.
int local_source(cb_info *info, const char *n2, const kolv_md *d, char *src, const char *path) {
    if (!clean_name(n2) || !fits(info->root, n2) || !fits(info->trash_dir, n2))
        return 0;
    bool moved = name_set_has(&info->moved, n2) || name_set_has(&info->replaced, n2);
    int r;
    if (!moved && !name_set_has(&info->written, n2)) {
        if (!join_path(src, KOLV_PATH_MAX, info->root, n2))
            return -1;
        if ((r = regular_at(src)) != 0)
            return r > 0 ? 1 : unusable_source(src, path);
    }
    if (!join_path(src, KOLV_PATH_MAX, info->trash_dir, n2))
        return -1;
    if ((r = regular_at(src)) <= 0)
        return r == 0 ? 0 : unusable_source(src, path);
    return moved ? 1 : holds(src, d);
}

// Makes PATH (of which lstat said KNOWN) from a local file holding D. 1 done, 0 the local side
// does not hold D, 2 it should but no usable copy is left (N2 then names it), -1 failed.
int copy_local(cb_info *info, const kolv_name *name, const kolv_md *d, const char *path,
               const dest_state *known, kolv_name *n2) {
    kolv_nrecno n;
    char src[KOLV_PATH_MAX];
    int r = get_current_nrecno_by_md(info->c2, d, &n);
    if (r <= 0)
        return r;
    if ((r = get_name_by_nrecno(info->c2, &n, n2)) <= 0)
        return r;
    if ((r = local_source(info, n2->path, d, src, path)) <= 0)
        return r < 0 ? -1 : 2;
    if (args.verbose_flag)
        std::fprintf(stderr, "COPY: Linking existing file <%s> to <%s>.\n", n2->path,
                     name->path);
    return place(info, src, path, name->path, known) < 0 ? -1 : 1;
}

// Finds NAME in the remote tree: 1 with its path in TREE when it can be read, 0 when it is not
// there, -1 after a message when it is there but cannot be read (skipping it would leave the
// merge incomplete without a word).
int tree_source(const cb_info *info, const char *name, char *tree) {
    if (!join_path(tree, KOLV_PATH_MAX, info->sroot, name))
        return -1;
    if (access(tree, R_OK) == 0)
        return 1;
    if (errno == ENOENT)
        return 0;
    std::fprintf(stderr, "access(%s) failed: %s\n", tree, std::strerror(errno));
    return -1;
}

// Creates a local file with the remote content: from a local file that holds it, else from
// the patch's item or the remote tree; a content found nowhere is skipped.
int copy_phase(DB *, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    char path[KOLV_PATH_MAX], tree[KOLV_PATH_MAX], d[33] = {0};
    const char *src = nullptr, *kind = nullptr;
    kolv_md md;
    kolv_name n2;
    struct stat st;

    if (!creates(info, de))
        return 0;
    if (!join_path(path, sizeof path, info->root, name->path))
        return -1;
    int r = get_current_md_by_name(info->c1, name, &md);
    if (r < 0)
        return -1;
    if (r == 0) {
        std::fputs("Diff invalid!\n", stderr);
        return -1;
    }
    fhex(md.digest, sizeof md.digest, d);
    // A destination that holds the content already (as after a merge that was cut short) is
    // left as it is: there is nothing to copy and nothing to ask. Nothing below makes or
    // removes the destination before it is placed, so what lstat says now still holds then.
    dest_state dest = in_fresh_dir(&info->root_made, path) ? dest_state{-1, ENOENT, true}
                                                           : look_at(path, &st);
    if (dest.seen == 0 && S_ISREG(st.st_mode) && access(path, R_OK) == 0 &&
        (r = holds(path, &md)) != 0)
        return r < 0 ? -1 : 0;
    int local = copy_local(info, name, &md, path, &dest, &n2);
    if (local < 0)
        return -1;
    if (local == 1)
        return 0;
    if ((r = package_get_item(info->c1->package, d, 0, &src)) < 0)
        return -1;
    if (r == 1) {
        // A patch comes from another machine: its item must hold the content it is named by.
        if ((r = holds(src, &md)) < 0)
            return -1;
        if (r == 0) {
            std::fprintf(stderr, "COPY: Patch item %s holds other content; <%s> left out\n", d,
                         name->path);
            info->left_out = true;
            return 0;
        }
        kind = "patch";
    } else if (info->sroot && (r = tree_source(info, name->path, tree)) != 0) {
        if (r < 0)
            return -1;
        src = tree;
        kind = "tree";
    } else if (local == 2) {
        std::fprintf(stderr, "COPY: Local file <%s> vanished. Snapshot not up to date\n",
                     n2.path);
        return -1;
    } else {
        if (args.verbose_flag)
            std::fprintf(stderr, "COPY: File <%s> is missing.\n", name->path);
        return 0;
    }
    if (args.verbose_flag)
        std::fprintf(stderr, "COPY: Copying file <%s> from %s.\n", name->path, kind);
    return place(info, src, path, name->path, &dest);
}

}  // namespace

int do_copy(const char *a, const char *b) {
    return copy_asking(a, b, nullptr, nullptr, nullptr) < 0 ? -1 : 0;
}

int merge(kolv_db_context *c1, kolv_db_context *c2, const char *root, const char *sroot) {
    cb_info info{};
    DB *ddb = nullptr;
    bool made_trash = false;
    int r = -1;

    info.c1 = c1;
    info.c2 = c2;
    info.root = root;
    info.sroot = sroot;
    if (!join_path(info.trash_dir, sizeof info.trash_dir, root, ".kolv/trash"))
        goto finish;
    if (!(ddb = make_diff(c1, c2)))
        goto finish;
    // Every name is checked before the trash is made or anything is asked or moved.
    if (diff_foreach(ddb, check_phase, &info) < 0)
        goto finish;
    made_trash = true;
    mkdir_p(info.trash_dir, 0777);
    // A phase with nothing to act on is not walked; an interrupt is still seen by the next
    // walk or by the test before the trash is emptied.
    if ((info.conflicts && diff_foreach(ddb, conflict_phase, &info) < 0) ||
        (info.removals && diff_foreach(ddb, delete_phase, &info) < 0) ||
        (info.creations && diff_foreach(ddb, copy_phase, &info) < 0) ||
        info.left_out)
        goto finish;
    // Emptying the trash is the one step that cannot be undone: an interrupt that came during
    // the last entries keeps it, as --keep-trash would.
    if (interrupted) {
        std::fputs("Canceled.\n", stderr);
        goto finish;
    }
    if (!args.keep_trash_flag && rm_rf(info.trash_dir, 1) < 0)
        goto finish;
    r = 0;
finish:
    if (ddb)
        ddb->close(ddb, 0);
    if (made_trash)
        rmdir(info.trash_dir);
    return r;
}
