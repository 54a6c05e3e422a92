// merge.cc — brings a local repository in line with a remote snapshot, patch or repository.
// Owns the check of every name the remote side supplies, the three phases over the diff
// (conflicts, moves into the trash, links and copies) and the trash's life within one run.
#include "merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "anchor.h"
#include "context.h"
#include "dbutil.h"
#include "diff.h"
#include "kolv.h"
#include "md5util.h"
#include "package.h"
#include "repo.h"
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


// The merge's state, passed through diff_foreach to every phase.
struct cb_info {
    kolv_db_context *c1;             // remote
    kolv_db_context *c2;             // local
    kolv_repo *local;                // the local repository and its .kolv
    kolv_tree *remote;               // the remote repository, or null
    kolv_tree trash;                 // the local .kolv/trash, once the names are checked
    name_set moved;                  // names the delete phase moved into the trash
    name_set replaced;               // names the copy phase moved into the trash
    name_set written;                // names this run created or replaced in the repository
    // Entries each phase will act on, so that a walk with nothing to do is not made.
    size_t conflicts = 0, removals = 0, creations = 0;
    bool left_out = false;           // a content did not hold its digest: the merge fails
};

// A path as messages show it: "TREE/NAME", escaped on a terminal.
struct shown_path {
    char text[4 * 4096];
};

shown_path shown(const kolv_tree *t, const char *name) {
    shown_path p;
    char path[4096];
    std::snprintf(p.text, sizeof p.text, "%s", show_name(tree_path(t, name, path, sizeof path)));
    return p;
}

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

// Finds an existing component of NAME beneath T (the last one included) that is a symbolic
// link: acting through it would reach outside T. 1 with the link's path in WHERE, 0 when there
// is none, -1 after a message when a component cannot be examined.
int find_link(kolv_tree *t, const char *name, shown_path *where) {
    const char *leaf;
    struct stat st;
    int dir = tree_parent(t, name, 0, &leaf);
    if (dir < 0) {
        if (errno == ELOOP) {
            *where = shown(t, t->met);
            return 1;
        }
        if (errno == ENOENT || errno == ENOTDIR)
            return 0;   // nothing below a missing component or a file can exist
    } else if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode))
            return 0;
        *where = shown(t, name);
        return 1;
    } else if (errno == ENOENT || errno == ENOTDIR) {
        return 0;
    }
    // What cannot be examined cannot be shown free of links.
    std::fprintf(stderr, "lstat(\"%s\"): %s\n", shown(t, name).text, std::strerror(errno));
    return -1;
}

// Says that the merge of NAME met the symbolic link T->met on its way. -1.
int refuse_link(kolv_tree *t, const char *name) {
    std::fprintf(stderr, "Refusing to merge <%s> through symbolic link <%s>\n",
                 show_name(name), shown(t, t->met).text);
    return -1;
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
// of the repository (or out of the remote tree) or into .kolv.
int check_phase(DB *, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    const char *n = name->path;
    shown_path where;

    if (!clean_name(n)) {
        std::fprintf(stderr, "Refusing to merge unsafe name <%s>\n", show_name(n));
        return -1;
    }
    count_entry(info, de);
    if (!acted_on(info, de))
        return 0;
    int l = find_link(&info->local->root, n, &where);
    if (l == 0 && info->remote)
        l = find_link(info->remote, n, &where);
    if (l > 0)
        std::fprintf(stderr, "Refusing to merge <%s> through symbolic link <%s>\n",
                     show_name(n), where.text);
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
    char rhex[33] = {0}, lhex[33] = {0};
    int q;

    if (de->action != DIFF_CONFLICT)
        return 0;
    int hr = get_current_md_by_name(info->c1, name, &r);
    if (hr < 0)
        return -1;
    int hl = get_current_md_by_name(info->c2, name, &l);
    if (hl < 0)
        return -1;
    shown_path path = shown(&info->local->root, name->path);
    if (!hr && !hl)
        return 0;
    fhex(r.digest, sizeof r.digest, rhex);
    fhex(l.digest, sizeof l.digest, lhex);
    if (hr && hl) {
        std::fprintf(stderr,
                     "CONFLICT: New file '%s': %s in *local* vs. %s in *remote* repository.\n",
                     path.text, lhex, rhex);
        if (!(q = question("Replace in local repository?", "ny")))
            return -1;
        if (q != 'y')
            return 0;
        *de = {DIFF_REPLACE, info->c1};
    } else if (hr) {
        std::fprintf(stderr,
                     "CONFLICT: File '%s' (%s) appeared in *remote*, removed in *local* "
                     "repository.\n",
                     path.text, rhex);
        if (!(q = question("Add to local repository?", "yn")))
            return -1;
        if (q != 'y')
            return 0;
        *de = {DIFF_COPY, info->c1};
    } else {
        std::fprintf(stderr,
                     "CONFLICT: File '%s' (%s) appeared in *local*, removed in *remote* "
                     "repository.\n",
                     path.text, lhex);
        if (!(q = question("Remove from local repository?", "ny")))
            return -1;
        if (q != 'y')
            return 0;
        *de = {DIFF_DELETE, info->c2};
    }
    count_entry(info, de);
    return store_entry(ddb, name, de);
}

// A file the merge takes a content from: open for reading, with its fstat.
struct source {
    int fd = -1;
    struct stat st{};
    shown_path where;        // as messages name it
    bool verify = false;     // it must be found to hold the wanted content as it is read
};

void release(source *src) {
    if (src->fd >= 0)
        close(src->fd);
    src->fd = -1;
}

// 1 when the open file FD holds the content D, 0 when it does not, -1 after a message.
int holds(int fd, const kolv_md *d) {
    unsigned char md[16];
    if (fdmd5(fd, -1, md) < 0)
        return -1;
    return std::memcmp(md, d->digest, sizeof md) == 0;
}

// True for the errors of a hard link that a copy gets around.
bool link_impossible(int e) {
    return e == EXDEV || e == EPERM || e == EMLINK || e == ENOTSUP || e == EOPNOTSUPP;
}

// Makes NAME beneath T from SRC (replacing what is there when REPLACE is set): a hard link
// where links are allowed (not --always-copy) and the effective user owns SRC, since a link to
// another user's file would leave that user able to change the repository; else a copy, which
// gets its name only once complete. A source to be verified must hold D: it is digested before
// it is linked or while it is copied. 1 made, 0 SRC did not hold D (nothing made), -1 with
// errno set.
int make_from(kolv_tree *t, const char *name, source *src, const kolv_md *d, int replace) {
    if (!args.always_copy_flag && src->st.st_uid == geteuid()) {
        int h = src->verify ? holds(src->fd, d) : 1;
        if (h <= 0) {
            errno = EIO;
            return h < 0 ? -1 : 0;
        }
        if (tree_link(t, name, src->fd, replace) == 0)
            return 1;
        if (!link_impossible(errno))
            return -1;
    }
    kolv_new_file nf;
    if (tree_create(t, name, &nf) < 0)
        return -1;
    int r = lseek(src->fd, 0, SEEK_SET) == 0 ? 1 : -1;
    if (r > 0 && src->verify) {
        unsigned char md[16];
        r = copy_digesting(src->fd, nf.fd, src->st.st_size, md) < 0 ? -1
            : std::memcmp(md, d->digest, sizeof md) == 0            ? 1
                                                                     : 0;
    } else if (r > 0) {
        r = copy_fd(src->fd, nf.fd, src->st.st_size) < 0 ? -1 : 1;
    }
    if (r <= 0) {
        int e = r < 0 ? errno : EIO;
        tree_abandon(&nf);
        errno = e ? e : EIO;
        return r;
    }
    return tree_commit(&nf, replace) < 0 ? -1 : 1;
}

// Moves the local file NAME into the trash, recording it in MOVED. 0, or -1 with errno set
// (ENOENT when NAME is gone, EISDIR when it is a directory).
int to_trash(cb_info *info, const char *name, name_set *moved) {
    kolv_tree *root = &info->local->root;
    const char *leaf;
    struct stat st;
    if (tree_lstat(root, name, &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (tree_parent(&info->trash, name, 1, &leaf) < 0)
        return -1;
    if (tree_rename(root, name, &info->trash, name) != 0) {
        if (errno != EXDEV)
            return -1;
        // The trash lies on another file system than the file: copied there, then removed.
        source src;
        if ((src.fd = tree_open_read(root, name, &src.st)) < 0)
            return -1;
        int r = make_from(&info->trash, name, &src, nullptr, 1);
        release(&src);
        if (r <= 0 || tree_unlink(root, name) != 0)
            return -1;
    }
    name_set_add(moved, name);
    return 0;
}

// With --check-md: the file NAME must still hold what the local snapshot says. 0 or -1.
int check_md(cb_info *info, const kolv_name *name) {
    struct stat st;
    kolv_md cur;
    int fd = tree_open_read(&info->local->root, name->path, &st);
    int r = fd >= 0 ? 0 : -1;
    unsigned char md[16];
    if (fd < 0)
        std::fprintf(stderr, "open(\"%s\"): %s\n", shown(&info->local->root, name->path).text,
                     std::strerror(errno));
    else
        r = fdmd5(fd, -1, md);
    if (fd >= 0)
        close(fd);
    if (r < 0) {
        std::fprintf(stderr, "Unable to calculate message digest sum on '%s'\n",
                     show_name(name->path));
        return -1;
    }
    r = get_current_md_by_name(info->c2, name, &cur);
    if (r < 0) {
        std::fprintf(stderr, "Failed to get current MD by name of '%s'\n",
                     show_name(name->path));
        return -1;
    }
    if (r == 0 || std::memcmp(md, cur.digest, sizeof md) != 0) {
        std::fprintf(stderr,
                     "Message digest of file to delete doesn't match snapshot data for '%s'.\n",
                     show_name(name->path));
        return -1;
    }
    return 0;
}

// Moves a file that is to be deleted or replaced into the trash.
int delete_phase(DB *, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    kolv_tree *root = &info->local->root;

    if (!removes(info, de))
        return 0;
    if (args.check_md_flag && check_md(info, name) < 0)
        return -1;
    if (args.question_flag) {
        char text[KOLV_PATH_MAX + 16];
        std::snprintf(text, sizeof text, "Delete %s?", show_name(name->path));
        text[255] = '\0';   // the question text holds at most 255 characters
        if (question(text, "yn") != 'y')
            return 0;
    }
    shown_path path = shown(root, name->path), target = shown(&info->trash, name->path);
    if (args.verbose_flag)
        std::fprintf(stderr, "DELETE: Moving file <%s> to <%s>\n", path.text, target.text);
    if (to_trash(info, name->path, &info->moved) < 0) {
        int e = errno;
        struct stat st;
        if (e == ELOOP && root->met[0]) {
            return refuse_link(root, name->path);
        } else if (e == ENOENT && tree_lstat(&info->trash, name->path, &st) == 0) {
            std::fputs("DELETE: File is probably already in trash, continuing\n", stderr);
        } else if (e == ENOENT) {
            // Deleted already, as by a merge that was cut short after emptying the trash.
            std::fprintf(stderr, "DELETE: File '%s' is already gone, continuing\n", path.text);
        } else {
            std::fprintf(stderr, "DELETE: Failed to move file '%s' to '%s': %s\n", path.text,
                         target.text, std::strerror(e));
            return -1;
        }
    }
    if (args.prune_empty_flag)
        tree_prune_empty(root, name->path);
    return 0;
}

// What lstat said of a destination: its result and, when it failed, errno. GUESSED: not
// asked, but known absent, as the destination lies in a directory this run made.
struct dest_state {
    int seen;
    int err;
    bool guessed;
};

dest_state look_at(kolv_tree *t, const char *name, struct stat *st) {
    dest_state d{tree_lstat(t, name, st), 0, false};
    d.err = d.seen != 0 ? errno : 0;
    return d;
}

// Creates NAME beneath T from SRC. An existing NAME is replaced only with --always-replace or
// when the user answers "y"; with INFO it is first moved into the trash (so the merge can
// still fall back on it), without INFO it is overwritten. KNOWN, when given, is what lstat
// said of NAME since (nothing has made or removed it in between). 1 written, 0 the user kept
// NAME, -1 with errno set; 2 SRC did not hold D.
int copy_asking(source *src, kolv_tree *t, const char *name, const kolv_md *d, cb_info *info,
                const dest_state *known) {
    struct stat st;
    dest_state dest = known ? *known : look_at(t, name, &st);
    if (dest.seen != 0 && dest.err != ENOENT) {
        errno = dest.err;
        return -1;   // whether NAME is there is not known; errno says why
    }
    bool replace = false;
    if (dest.seen == 0) {
        if (!args.always_replace_flag) {
            int q = question("Replace existing file?", "ny");
            if (!q) {
                errno = EINVAL;
                return -1;
            }
            if (q != 'y')
                return 0;
        }
        if (info && to_trash(info, name, &info->replaced) < 0)
            return -1;
        replace = !info;
    }
    int r = make_from(t, name, src, d, replace);
    if (r < 0) {
        if (!known || !known->guessed || errno != EEXIST)
            return -1;
        // Someone else put it there since: ask as for any file found in the way.
        return copy_asking(src, t, name, d, info, nullptr);
    }
    if (r == 0)
        return 2;
    if (info)
        name_set_add(&info->written, name);
    return 1;
}

// Makes sure the directory of NAME exists beneath the local tree, as the copy phase needs it.
// 0, or -1 after a message.
int make_parents(cb_info *info, const char *name) {
    kolv_tree *root = &info->local->root;
    const char *leaf;
    if (tree_parent(root, name, 1, &leaf) >= 0)
        return 0;
    if (errno == ELOOP)
        return refuse_link(root, name);
    // The directory to be made, as a merge that makes the chain one by one would name it.
    std::string dir(name, static_cast<size_t>(std::strrchr(name, '/') - name));
    if (errno == ENOTDIR && dir == root->met)
        return 1;   // the parent is a file: the copy fails on it and says so
    std::fprintf(stderr, "mkdir(\"%s\"): %s\n", shown(root, dir.c_str()).text,
                 std::strerror(errno));
    return -1;
}

// Creates NAME (of which lstat said KNOWN) from SRC, a content D. 0 or -1.
int place(cb_info *info, source *src, const char *name, const kolv_md *d,
          const dest_state *known) {
    int m = std::strchr(name, '/') ? make_parents(info, name) : 0;
    if (m < 0)
        return -1;
    int r = m > 0 ? (errno = ENOTDIR, -1) : copy_asking(src, &info->local->root, name, d, info, known);
    if (r == 2) {
        char hex[33] = {0};
        fhex(d->digest, sizeof d->digest, hex);
        std::fprintf(stderr, "COPY: Remote file <%s> does not hold %s; left out\n", src->where.text,
                     hex);
        info->left_out = true;
        return 0;
    }
    if (r < 0) {
        if (errno == ELOOP && info->local->root.met[0])
            return refuse_link(&info->local->root, name);
        std::fprintf(stderr, "COPY: Failed to copy file '%s' to '%s': %s\n", src->where.text,
                     shown(&info->local->root, name).text, std::strerror(errno));
        return -1;
    }
    return 0;
}

// The local source SRC (named WHERE) for NAME could not be examined: said as a failed copy
// from it. -1.
int unusable_source(const shown_path &where, cb_info *info, const char *name) {
    std::fprintf(stderr, "COPY: Failed to copy file '%s' to '%s': %s\n", where.text,
                 shown(&info->local->root, name).text, std::strerror(errno));
    return -1;
}

// Opens N2 beneath T as SRC: 1 opened, 0 it is missing or no regular file, -1 with errno set.
int open_source(kolv_tree *t, const char *n2, source *src) {
    src->where = shown(t, n2);
    if ((src->fd = tree_open_read(t, n2, &src->st)) >= 0)
        return 1;
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EISDIR ||
                   errno == EINVAL
               ? 0
               : -1;
}

// Chooses the local file that holds the content D under the local name N2, for NAME. N2 in
// the repository serves only while this run has neither moved nor rewritten it; the trash
// copy serves when this run moved it there, or when it is found to hold D. 1 with SRC open,
// 0 none, -1 failed.
int local_source(cb_info *info, const char *n2, const kolv_md *d, source *src,
                 const char *name) {
    if (!clean_name(n2))
        return 0;
    bool moved = name_set_has(&info->moved, n2) || name_set_has(&info->replaced, n2);
    int r;
    if (!moved && !name_set_has(&info->written, n2)) {
        if ((r = open_source(&info->local->root, n2, src)) != 0)
            return r > 0 ? 1 : unusable_source(src->where, info, name);
    }
    if ((r = open_source(&info->trash, n2, src)) <= 0)
        return r == 0 ? 0 : unusable_source(src->where, info, name);
    if (moved)
        return 1;
    if ((r = holds(src->fd, d)) <= 0)
        release(src);
    return r;
}

// Makes NAME (of which lstat said KNOWN) from a local file holding D. 1 done, 0 the local side
// does not hold D, 2 it should but no usable copy is left (N2 then names it), -1 failed.
int copy_local(cb_info *info, const kolv_name *name, const kolv_md *d, const dest_state *known,
               kolv_name *n2) {
    kolv_nrecno n;
    source src;
    int r = get_current_nrecno_by_md(info->c2, d, &n);
    if (r <= 0)
        return r;
    if ((r = get_name_by_nrecno(info->c2, &n, n2)) <= 0)
        return r;
    if ((r = local_source(info, n2->path, d, &src, name->path)) <= 0)
        return r < 0 ? -1 : 2;
    if (args.verbose_flag)
        std::fprintf(stderr, "COPY: Linking existing file <%s> to <%s>.\n", show_name(n2->path),
                     show_name(name->path));
    r = place(info, &src, name->path, d, known);
    release(&src);
    return r < 0 ? -1 : 1;
}

// Opens the patch's item for D as SRC: 1 when it holds D, 0 when the patch has none, -1 failed.
// An item that holds other content (a patch comes from another machine) is left out, which
// fails the merge at its end.
int patch_source(cb_info *info, const char *d, const kolv_md *md, source *src, const char *name) {
    const char *path = nullptr;
    int r = package_get_item(info->c1->package, d, 0, &path);
    if (r <= 0)
        return r;
    std::snprintf(src->where.text, sizeof src->where.text, "%s",
                  package_shown_path(info->c1->package, path));
    if ((src->fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0 ||
        fstat(src->fd, &src->st) != 0) {
        std::fprintf(stderr, "open(\"%s\"): %s\n", src->where.text, std::strerror(errno));
        release(src);
        return -1;
    }
    if ((r = holds(src->fd, md)) > 0)
        return 1;
    release(src);
    if (r == 0) {
        std::fprintf(stderr, "COPY: Patch item %s holds other content; <%s> left out\n", d,
                     show_name(name));
        info->left_out = true;
    }
    return r < 0 ? -1 : 2;
}

// Creates a local file with the remote content: from a local file that holds it, else from
// the patch's item or the remote tree; a content found nowhere is skipped.
int copy_phase(DB *, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    kolv_tree *root = &info->local->root;
    char d[33] = {0};
    const char *kind = nullptr;
    kolv_md md;
    kolv_name n2;
    source src;
    struct stat st;

    if (!creates(info, de))
        return 0;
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
    dest_state dest = tree_made(root, name->path) ? dest_state{-1, ENOENT, true}
                                                  : look_at(root, name->path, &st);
    if (dest.seen == 0 && S_ISREG(st.st_mode)) {
        source there;
        if (open_source(root, name->path, &there) > 0) {
            r = holds(there.fd, &md);
            release(&there);
            if (r != 0)
                return r < 0 ? -1 : 0;
        }
    }
    int local = copy_local(info, name, &md, &dest, &n2);
    if (local < 0)
        return -1;
    if (local == 1)
        return 0;
    if ((r = patch_source(info, d, &md, &src, name->path)) < 0)
        return -1;
    if (r == 2)
        return 0;
    if (r == 1) {
        kind = "patch";
    } else if (info->remote && (r = open_source(info->remote, name->path, &src)) != 0) {
        if (r < 0) {
            std::fprintf(stderr, "open(\"%s\"): %s\n", src.where.text, std::strerror(errno));
            return -1;
        }
        src.verify = true;   // the remote tree may have changed since its snapshot
        kind = "tree";
    } else if (info->remote && errno == ELOOP) {
        return refuse_link(info->remote, name->path);
    } else if (local == 2) {
        std::fprintf(stderr, "COPY: Local file <%s> vanished. Snapshot not up to date\n",
                     show_name(n2.path));
        return -1;
    } else {
        if (args.verbose_flag)
            std::fprintf(stderr, "COPY: File <%s> is missing.\n", show_name(name->path));
        return 0;
    }
    if (args.verbose_flag)
        std::fprintf(stderr, "COPY: Copying file <%s> from %s.\n", show_name(name->path), kind);
    r = place(info, &src, name->path, &md, &dest);
    release(&src);
    return r;
}

}  // namespace

int do_copy(const char *a, const char *b) {
    source src;
    kolv_tree t;
    std::string dir = ".";
    const char *slash = std::strrchr(b, '/');
    if (slash)
        dir.assign(b, slash == b ? 1 : static_cast<size_t>(slash - b));
    if ((src.fd = open(a, O_RDONLY | O_CLOEXEC)) < 0 || fstat(src.fd, &src.st) != 0) {
        release(&src);
        return -1;
    }
    if (tree_open(&t, dir.c_str()) != 0) {
        release(&src);
        return -1;
    }
    int r = copy_asking(&src, &t, slash ? slash + 1 : b, nullptr, nullptr, nullptr);
    int e = errno;
    tree_close(&t);
    release(&src);
    errno = e;
    return r < 0 ? -1 : 0;
}

int merge(kolv_db_context *c1, kolv_db_context *c2, kolv_repo *local, kolv_tree *remote) {
    cb_info info{};
    DB *ddb = nullptr;
    bool made_trash = false;
    int r = -1;

    info.c1 = c1;
    info.c2 = c2;
    info.local = local;
    info.remote = remote;
    info.trash.fd = -1;
    if (!(ddb = make_diff(c1, c2)))
        goto finish;
    // Every name is checked before the trash is made or anything is asked or moved.
    if (diff_foreach(ddb, check_phase, &info) < 0)
        goto finish;
    if (repo_open_sub(local, "trash", 1, &info.trash) < 0)
        goto finish;
    made_trash = true;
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
    if (!args.keep_trash_flag && tree_remove_all(&local->meta, "trash") < 0)
        goto finish;
    r = 0;
finish:
    if (ddb)
        ddb->close(ddb, 0);
    tree_close(&info.trash);
    if (made_trash)
        tree_rmdir(&local->meta, "trash");
    return r;
}
