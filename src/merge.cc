// merge.cc — brings a local repository in line with a remote snapshot, patch or repository.
// Owns the check of every name the remote side supplies, the plan that asks every question
// before anything changes, the moves into the trash and the links and copies that follow, and
// the trash's life: a run empties only what it moved there itself.
#include "merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "anchor.h"
#include "cache.h"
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

// Notes the merge keeps on a diff entry.
enum : int32_t {
    DIR_IN_WAY = 1,   // the local entry is a directory that goes into the trash as a whole
};

// Where a content the copy phase takes comes from, which decides whether it may be linked.
enum source_kind { FROM_LOCAL, FROM_TRASH, FROM_KEPT, FROM_PATCH, FROM_TREE };

// The merge's state, passed through diff_foreach to every phase.
struct cb_info {
    kolv_db_context *c1;             // remote
    kolv_db_context *c2;             // local
    kolv_repo *local;                // the local repository and its .kolv
    kolv_tree *remote;               // the remote repository, or null
    kolv_tree trash;                 // the local .kolv/trash, once the names are checked
    kolv_md_cache *cache;            // the local digest cache, read only, or null
    std::vector<std::string> kept;   // folders of the trash that hold what earlier runs left,
                                     // the newest first
    name_set moved;                  // names this run moved into the trash
    std::vector<std::string> clashes;   // local directories a remote file is to replace
    std::vector<std::string> whole;     // directories this run moved into the trash whole
    // Entries each phase will act on, so that a walk with nothing to do is not made.
    size_t conflicts = 0, removals = 0, creations = 0, deletions = 0;
    size_t refused = 0;              // names not merged, each said so
    uint64_t put_back = 0;           // files an earlier run left that went back into place
    bool unanswered = false;         // a question got no answer
    bool left_out = false;           // a content could not be had: the trash is kept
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

kolv_name name_of(const char *path) {
    kolv_name n;
    std::memset(&n, 0, sizeof n);
    std::snprintf(n.path, sizeof n.path, "%s", path);
    return n;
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

// True when NAME lies below the directory DIR.
bool below(const std::string &dir, const char *name) {
    return std::strncmp(name, dir.c_str(), dir.size()) == 0 && name[dir.size()] == '/';
}

// ---- refusals ------------------------------------------------------------------------------

// Leaves NAME (entry DE) alone from now on and counts it as not merged; the caller has said why.
int refuse(cb_info *info, DB *ddb, const kolv_name *name, diff_entry *de) {
    info->refused++;
    de->action = DIFF_KEEP;
    de->flags = 0;
    return diff_store(ddb, name, de);
}

// Says that NAME met the symbolic link T->met on its way.
void say_link(kolv_tree *t, const char *name) {
    std::fprintf(stderr, "Refusing to merge <%s> through symbolic link <%s>\n",
                 show_name(name), shown(t, t->met).text);
}

// Finds an existing component of NAME beneath T (the last one included) that is a symbolic
// link: acting through it would reach outside T. 1 (T->met then names it), 0 when there is
// none, -1 after a message when a component cannot be examined.
int find_link(kolv_tree *t, const char *name) {
    const char *leaf;
    struct stat st;
    int dir = tree_parent(t, name, 0, &leaf);
    if (dir < 0) {
        if (errno == ELOOP)
            return 1;
        if (errno == ENOENT || errno == ENOTDIR)
            return 0;   // nothing below a missing component or a file can exist
    } else if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode))
            return 0;
        std::snprintf(t->met, sizeof t->met, "%s", name);
        return 1;
    } else if (errno == ENOENT || errno == ENOTDIR) {
        return 0;
    }
    // What cannot be examined cannot be shown free of links.
    std::fprintf(stderr, "lstat(\"%s\"): %s\n", shown(t, name).text, std::strerror(errno));
    return -1;
}

// ---- what each phase acts on ---------------------------------------------------------------

// True for the entries some phase may act on: all but a copy towards the remote side, a
// deletion on it, and what the merge leaves alone.
bool acted_on(const cb_info *info, const diff_entry *de) {
    return de->action != DIFF_KEEP &&
           !(de->action == DIFF_COPY && de->repository == info->c2) &&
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

void count_entry(cb_info *info, const diff_entry *de) {
    info->conflicts += de->action == DIFF_CONFLICT;
    info->removals += removes(info, de);
    info->creations += creates(info, de);
}

// Counts NAME (entry DE) among the deletions the mass-deletion guard weighs when it deletes a
// local content that the remote side holds under no name at all: a rename loses nothing.
int count_deletion(cb_info *info, const kolv_name *name, const diff_entry *de) {
    if (de->action != DIFF_DELETE || de->repository != info->c2)
        return 0;
    kolv_md md;
    int r = get_current_md_by_name(info->c2, name, &md);
    if (r > 0)
        r = get_current_nrecno_by_md(info->c1, &md, nullptr);
    if (r < 0)
        return -1;
    info->deletions += r == 0;
    return 0;
}

// Refuses the whole merge before anything is changed when a name could lead the merge out of
// the repository (or out of the remote tree) or into .kolv; a name that leads through a
// symbolic link is refused alone.
int check_phase(DB *ddb, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    const char *n = name->path;

    if (!clean_name(n)) {
        std::fprintf(stderr, "Refusing to merge unsafe name <%s>\n", show_name(n));
        return -1;
    }
    if (!acted_on(info, de)) {
        count_entry(info, de);
        return 0;
    }
    int l = find_link(&info->local->root, n);
    kolv_tree *t = &info->local->root;
    if (l == 0 && info->remote) {
        l = find_link(info->remote, n);
        t = info->remote;
    }
    if (l < 0)
        return -1;
    if (l > 0) {
        say_link(t, n);
        return refuse(info, ddb, name, de);
    }
    count_entry(info, de);
    return count_deletion(info, name, de);
}

// Refuses a merge that would delete, of the local files, more than half (when that is ten or
// more), all, or any when the remote side holds no file at all — counting only the contents
// that would be gone, not those the remote side holds under another name: the mark of an
// emptied or unmounted tree on one side, not of a change. 0 to go on, -1 after a message.
int guard_mass_deletion(cb_info *info) {
    if (info->deletions == 0 || args.allow_mass_delete_flag)
        return 0;
    uint64_t n = 0, remote = 0;
    if (count_current_files(info->c2, &n) < 0 || count_current_files(info->c1, &remote) < 0)
        return -1;
    const uint64_t d = info->deletions;
    const char *why = remote == 0          ? "the other side holds no file at all"
                      : d >= n             ? "all of them"
                      : d >= 10 && 2 * d > n ? "more than half of them"
                                           : nullptr;
    if (!why)
        return 0;
    std::fprintf(stderr,
                 "Refusing to delete %llu of the %llu files in <%s> (%s); pass "
                 "--allow-mass-delete if that is what you want\n",
                 static_cast<unsigned long long>(d), static_cast<unsigned long long>(n),
                 show_name(info->local->root.shown), why);
    return -1;
}

// ---- the contents of local files -----------------------------------------------------------

enum { HOLDS = 1, DIFFERS = 0, MISSING = 2, NOT_A_FILE = 3 };

// Whether the open regular file FD (described by ST) holds D: the digest cache's entry for the
// file's identity answers when it has one (not with --check-md), else the file is read.
// HOLDS, DIFFERS, or -1 after a message.
int content_of(cb_info *info, int fd, const struct stat *st, const kolv_md *d) {
    kolv_digest_query q;
    md_cache_query(&q, st, nullptr, 0);
    if (info->cache && !args.check_md_flag &&
        md_cache_digests(info->cache, nullptr, &q, 1, nullptr) < 0)
        return -1;
    if (!q.found && fdmd5(fd, -1, q.digest) < 0)
        return -1;
    return std::memcmp(q.digest, d->digest, sizeof q.digest) == 0 ? HOLDS : DIFFERS;
}

// How the file NAME beneath T stands against D: HOLDS, DIFFERS, MISSING, NOT_A_FILE (with *ST
// describing it), or -1 after a message.
int examine(cb_info *info, kolv_tree *t, const char *name, const kolv_md *d, struct stat *st) {
    if (tree_lstat(t, name, st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return MISSING;
        std::fprintf(stderr, "lstat(\"%s\"): %s\n", shown(t, name).text, std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st->st_mode))
        return NOT_A_FILE;
    int fd = tree_open_read(t, name, st);
    if (fd < 0) {
        if (errno == ELOOP || errno == EISDIR || errno == EINVAL)
            return NOT_A_FILE;   // swapped since the look
        std::fprintf(stderr, "open(\"%s\"): %s\n", shown(t, name).text, std::strerror(errno));
        return -1;
    }
    int r = content_of(info, fd, st, d);
    close(fd);
    return r;
}

// ---- questions -----------------------------------------------------------------------------

// Asks TEXT about a name: 1 yes, 0 no; no answer counts as no and is remembered, so that the run
// ends with status 1.
int ask(cb_info *info, const char *text, const char *replies) {
    int q = question(text, replies);
    if (q == 0)
        info->unanswered = true;
    return q == 'y';
}

// Asks whether NAME, whose local file no longer holds what the last update recorded (WHAT says
// how), is to be replaced or deleted all the same. 1 yes, 0 no (left alone, and said so when no
// answer came).
int ask_changed(cb_info *info, const char *name, const char *what, bool deleting) {
    std::fprintf(stderr, "CHANGED: Local file '%s' %s.\n",
                 shown(&info->local->root, name).text, what);
    bool was = info->unanswered;
    info->unanswered = false;
    int yes = ask(info, deleting ? "Delete it anyway?" : "Replace it anyway?", "ny");
    if (!yes && info->unanswered)
        std::fprintf(stderr, "Local file <%s> %s; left alone\n", show_name(name), what);
    info->unanswered = info->unanswered || was;
    return yes;
}

// Puts one conflict to the user and turns it into a replace, a copy or a delete on "y".
int ask_conflict(cb_info *info, const kolv_name *name, diff_entry *de) {
    kolv_md r{}, l{};
    char rhex[33] = {0}, lhex[33] = {0};

    int hr = get_current_md_by_name(info->c1, name, &r);
    if (hr < 0)
        return -1;
    int hl = get_current_md_by_name(info->c2, name, &l);
    if (hl < 0)
        return -1;
    if (!hr && !hl)
        return 0;
    shown_path path = shown(&info->local->root, name->path);
    fhex(r.digest, sizeof r.digest, rhex);
    fhex(l.digest, sizeof l.digest, lhex);
    if (hr && hl) {
        std::fprintf(stderr,
                     "CONFLICT: New file '%s': %s in *local* vs. %s in *remote* repository.\n",
                     path.text, lhex, rhex);
        if (ask(info, "Replace in local repository?", "ny"))
            *de = {DIFF_REPLACE, 0, info->c1};
    } else if (hr) {
        std::fprintf(stderr,
                     "CONFLICT: File '%s' (%s) appeared in *remote*, removed in *local* "
                     "repository.\n",
                     path.text, rhex);
        if (ask(info, "Add to local repository?", "yn"))
            *de = {DIFF_COPY, 0, info->c1};
    } else {
        std::fprintf(stderr,
                     "CONFLICT: File '%s' (%s) appeared in *local*, removed in *remote* "
                     "repository.\n",
                     path.text, lhex);
        if (ask(info, "Remove from local repository?", "ny"))
            *de = {DIFF_DELETE, 0, info->c2};
    }
    return 0;
}

// ---- the plan ------------------------------------------------------------------------------

// Finds NAME in a folder of the trash that earlier runs left: 1 with its path in the trash in
// REL, 0 when none holds it.
int find_kept(cb_info *info, const char *name, std::string *rel) {
    struct stat st;
    for (const std::string &k : info->kept) {
        *rel = k + "/" + name;
        if (tree_lstat(&info->trash, rel->c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return 1;
    }
    return 0;
}

// Decides whether the local file of NAME may be moved into the trash as DE says: it still
// holds what the last update recorded, or the user says so. With --question the user is asked
// in any case. 0 (DE set to DIFF_KEEP when not), or -1 after a message.
int plan_removal(cb_info *info, const kolv_name *name, diff_entry *de) {
    const char *n = name->path;
    kolv_md recorded;
    struct stat st;
    int r = get_current_md_by_name(info->c2, name, &recorded);
    if (r < 0)
        return -1;
    int e = r ? examine(info, &info->local->root, n, &recorded, &st) : NOT_A_FILE;
    if (e < 0)
        return -1;
    bool deleting = de->action == DIFF_DELETE;
    if (e == MISSING && args.check_md_flag) {
        // Gone from the tree: an earlier run that stopped may have moved it into the trash,
        // where it is checked instead.
        std::string rel;
        e = find_kept(info, n, &rel) ? examine(info, &info->trash, rel.c_str(), &recorded, &st)
                                     : HOLDS;
        if (e < 0)
            return -1;
    }
    if (e == DIFFERS || e == NOT_A_FILE) {
        if (args.check_md_flag) {
            std::fprintf(stderr,
                         "Message digest of file to delete doesn't match snapshot data for "
                         "'%s'.\n",
                         show_name(n));
            return -1;
        }
        if (!ask_changed(info, n, "changed since the last update", deleting)) {
            de->action = DIFF_KEEP;
            return 0;
        }
        if (e == NOT_A_FILE && S_ISDIR(st.st_mode))
            de->flags |= DIR_IN_WAY;
    }
    if (args.question_flag) {
        char text[KOLV_PATH_MAX + 16];
        std::snprintf(text, sizeof text, "Delete %s?", show_name(n));
        text[255] = '\0';   // the question text holds at most 255 characters
        if (!ask(info, text, "yn"))
            de->action = DIFF_KEEP;
    }
    return 0;
}

// Looks at the directories NAME needs: a file (or anything but a directory) where one belongs
// is fine when this merge moves it into the trash first. 1 fine, 0 refused (said so), -1 after
// a message.
int plan_parents(cb_info *info, DB *ddb, const kolv_name *name) {
    kolv_tree *root = &info->local->root;
    const char *leaf;
    if (tree_parent(root, name->path, 0, &leaf) >= 0 || errno == ENOENT)
        return 1;
    if (errno == ELOOP) {
        say_link(root, name->path);
        return 0;
    }
    if (errno != ENOTDIR) {
        std::fprintf(stderr, "lstat(\"%s\"): %s\n", shown(root, name->path).text,
                     std::strerror(errno));
        return -1;
    }
    std::string in_way = root->met;
    kolv_name parent = name_of(in_way.c_str());
    diff_entry pe;
    int r = diff_lookup(ddb, &parent, &pe);
    if (r < 0)
        return -1;
    if (r > 0 && removes(info, &pe))
        return 1;
    std::fprintf(stderr, "Refusing to merge <%s>: <%s> is not a directory\n",
                 show_name(name->path), shown(root, in_way.c_str()).text);
    return 0;
}

// Decides how the remote content of NAME (entry DE, a copy) gets into the tree: a destination
// that holds it already needs nothing; one that holds what the last update recorded is
// replaced with --always-replace or when the user says so; anything else the last update did
// not record is replaced only on an explicit "y" for it; a directory is decided once the plan is
// complete. 0, or -1 after a message.
int plan_destination(cb_info *info, const kolv_name *name, diff_entry *de) {
    kolv_tree *root = &info->local->root;
    const char *n = name->path;
    kolv_md want, recorded;
    struct stat st;
    int r = get_current_md_by_name(info->c1, name, &want);
    if (r < 0)
        return -1;
    if (r == 0) {
        std::fputs("Diff invalid!\n", stderr);
        return -1;
    }
    int e = examine(info, root, n, &want, &st);
    if (e < 0 || e == MISSING)
        return e < 0 ? -1 : 0;
    if (e == HOLDS) {
        de->action = DIFF_KEEP;   // as after a merge that was cut short
        return 0;
    }
    if (e == NOT_A_FILE && S_ISDIR(st.st_mode)) {
        info->clashes.push_back(n);
        *de = {DIFF_REPLACE, DIR_IN_WAY, info->c1};
        return 0;
    }
    if ((r = get_current_md_by_name(info->c2, name, &recorded)) < 0)
        return -1;
    if (r && e == DIFFERS && (e = examine(info, root, n, &recorded, &st)) < 0)
        return -1;
    if (args.check_md_flag && !(r && e == HOLDS)) {
        std::fprintf(stderr,
                     "Message digest of file to delete doesn't match snapshot data for '%s'.\n",
                     show_name(n));
        return -1;
    }
    bool replace;
    if (r && e == HOLDS) {
        if (!args.always_replace_flag)
            std::fprintf(stderr, "COPY: File '%s' exists already.\n", shown(root, n).text);
        replace = args.always_replace_flag || ask(info, "Replace existing file?", "ny");
    } else {
        replace = ask_changed(info, n,
                              r ? "changed since the last update" : "is not in the last update",
                              false);
    }
    de->action = replace ? DIFF_REPLACE : DIFF_KEEP;
    return 0;
}

// Settles the entry DE of NAME, asking what must be asked. 0, or -1 to stop.
int plan_entry(cb_info *info, DB *ddb, const kolv_name *name, diff_entry *de) {
    diff_entry before = *de;
    if (de->action == DIFF_CONFLICT && ask_conflict(info, name, de) < 0)
        return -1;
    if (removes(info, de) && plan_removal(info, name, de) < 0)
        return -1;
    if (creates(info, de)) {
        int r = plan_parents(info, ddb, name);
        if (r < 0)
            return -1;
        if (r == 0)
            return refuse(info, ddb, name, de);
        if (de->action == DIFF_COPY && plan_destination(info, name, de) < 0)
            return -1;
    }
    if (std::memcmp(&before, de, sizeof before) == 0)
        return 0;
    return diff_store(ddb, name, de);
}

// Asks every question and settles every entry before anything is changed; counts what the
// phases that act will act on.
int plan_phase(DB *ddb, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    if (!acted_on(info, de))
        return 0;
    int r = plan_entry(info, ddb, name, de);
    if (r == 0)
        count_entry(info, de);
    return r;
}

// What the walk of a local directory that a remote file is to replace learns.
struct clash_walk {
    cb_info *info;
    DB *ddb;
    bool removed;      // a file the last update recorded and this merge moves to the trash
    bool kept;         // a file the last update recorded and this merge keeps
    bool unrecorded;   // a file the last update did not record
};

int look_at_clash_file(const char *rel, const struct stat *, void *u) {
    clash_walk *w = static_cast<clash_walk *>(u);
    if (std::strlen(rel) >= KOLV_NAME_MAX) {
        w->unrecorded = true;   // no snapshot can record such a name
        return 0;
    }
    kolv_name n = name_of(rel);
    kolv_md md;
    diff_entry de;
    int recorded = get_current_md_by_name(w->info->c2, &n, &md);
    int entry = recorded > 0 ? diff_lookup(w->ddb, &n, &de) : 0;
    if (recorded < 0 || entry < 0)
        return -1;
    if (recorded == 0)
        w->unrecorded = true;
    else if (entry > 0 && removes(w->info, &de))
        w->removed = true;
    else
        w->kept = true;
    return 0;
}

// Settles the local directories that remote files are to replace. Such a directory goes into
// the trash as a whole when it holds files the last update recorded and this merge moves every
// one of them there: the diff decided it goes. A file in it the last update did not record
// makes the user decide; what kolv never records (names beginning with a dot, links, empty
// directories) goes with it. Any other directory stays, and the name is refused. 0, or -1
// after a message.
int plan_clashes(cb_info *info, DB *ddb) {
    kolv_tree *root = &info->local->root;
    for (const std::string &dir : info->clashes) {
        kolv_name name = name_of(dir.c_str());
        diff_entry de;
        if (diff_lookup(ddb, &name, &de) < 0)
            return -1;
        if (de.action == DIFF_KEEP)
            continue;
        clash_walk w = {info, ddb, false, false, false};
        if (tree_walk_files(root, dir.c_str(), look_at_clash_file, &w) < 0)
            return -1;
        if (w.kept || !w.removed) {
            std::fprintf(stderr, "Refusing to merge <%s>: <%s> is a directory that stays\n",
                         show_name(dir.c_str()), shown(root, dir.c_str()).text);
            if (refuse(info, ddb, &name, &de) < 0)
                return -1;
        } else if (w.unrecorded &&
                   !ask_changed(info, dir.c_str(), "holds files the last update did not record",
                                false)) {
            de.action = DIFF_KEEP;
            if (diff_store(ddb, &name, &de) < 0)
                return -1;
        }
    }
    return 0;
}

// ---- the trash of earlier runs -------------------------------------------------------------

int count_file(const char *, const struct stat *, void *u) {
    ++*static_cast<uint64_t *>(u);
    return 0;
}

// Puts back into the tree the file NAME of the trash, which an earlier run moved there, when
// the local snapshot records it with that very content and its name in the tree is free.
int put_back(const char *name, const struct stat *, void *u) {
    cb_info *info = static_cast<cb_info *>(u);
    kolv_name n = name_of(name);
    kolv_md recorded;
    struct stat st;
    const char *leaf;
    if (std::strlen(name) >= KOLV_NAME_MAX || !clean_name(name))
        return 0;
    int r = get_current_md_by_name(info->c2, &n, &recorded);
    if (r <= 0)
        return r;
    if (tree_lstat(&info->local->root, name, &st) == 0 || errno != ENOENT)
        return 0;   // taken, or not to be told
    if ((r = examine(info, &info->trash, name, &recorded, &st)) != HOLDS)
        return r < 0 ? -1 : 0;
    if (tree_parent(&info->local->root, name, 1, &leaf) >= 0 &&
        tree_rename(&info->trash, name, &info->local->root, name) == 0)
        info->put_back++;
    return 0;
}

// What earlier runs left in the trash belongs to them. A merge that stopped half way is undone
// first: the files the local snapshot still records, with their recorded content, go back into
// place, so that this run starts from the state the snapshot describes. The rest moves aside
// into a folder of its own that this run never empties. 0, or -1 after a message.
int keep_earlier(cb_info *info) {
    if (tree_walk_files(&info->trash, "", put_back, info) < 0)
        return -1;
    if (info->put_back)
        std::fprintf(stderr, "Put back %llu files an earlier merge had moved to the trash\n",
                     static_cast<unsigned long long>(info->put_back));
    std::vector<std::string> names, left;
    if (tree_list(&info->trash, "", &names) < 0)
        return -1;
    for (const std::string &name : names) {
        uint64_t files = 0;
        struct stat st;
        if (name.rfind(".kept-", 0) == 0) {
            info->kept.push_back(name);
        } else if (tree_lstat(&info->trash, name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            left.push_back(name);
        } else if (tree_walk_files(&info->trash, name.c_str(), count_file, &files) < 0) {
            return -1;
        } else if (files == 0) {
            // Directories emptied by what went back are no leftovers.
            if (tree_remove_all(&info->trash, name.c_str()) < 0)
                return -1;
        } else {
            left.push_back(name);
        }
    }
    if (!left.empty()) {
        char when[64];
        time_t now = time(nullptr);
        strftime(when, sizeof when, ".kept-%Y%m%d-%H%M%S", localtime(&now));
        std::string folder = when;
        for (int i = 2; tree_mkdir(&info->trash, folder.c_str()) != 0; i++) {
            if (errno != EEXIST || i > 99) {
                std::fprintf(stderr, "mkdir(\"%s\"): %s\n", shown(&info->trash, when).text,
                             std::strerror(errno));
                return -1;
            }
            folder = std::string(when) + "-" + std::to_string(i);
        }
        uint64_t files = 0;
        for (const std::string &name : left) {
            std::string to = folder + "/" + name;
            if (tree_rename(&info->trash, name.c_str(), &info->trash, to.c_str()) != 0) {
                std::fprintf(stderr, "rename(\"%s\"): %s\n",
                             shown(&info->trash, name.c_str()).text, std::strerror(errno));
                return -1;
            }
        }
        if (tree_walk_files(&info->trash, folder.c_str(), count_file, &files) < 0)
            return -1;
        std::fprintf(stderr, "Kept %llu files from an earlier merge in <%s>\n",
                     static_cast<unsigned long long>(files),
                     shown(&info->trash, folder.c_str()).text);
        info->kept.push_back(folder);
    }
    std::sort(info->kept.rbegin(), info->kept.rend());
    return 0;
}

// ---- moves into the trash ------------------------------------------------------------------

// A file the merge takes a content from: open for reading, with its fstat.
struct source {
    int fd = -1;
    struct stat st{};
    shown_path where;          // as messages name it
    source_kind kind = FROM_LOCAL;
    bool verify = false;       // it must be found to hold the wanted content as it is read
};

void release(source *src) {
    if (src->fd >= 0)
        close(src->fd);
    src->fd = -1;
}

// True for the errors of a hard link that a copy gets around.
bool link_impossible(int e) {
    return e == EXDEV || e == EPERM || e == EMLINK || e == ENOTSUP || e == EOPNOTSUPP;
}

// Whether the merge may hard-link SRC instead of copying it. Two names never come to share one
// file because of the merge: a link is made only from a patch's item or from this run's trash
// (both go away at its end) — unless --hard-links asks for links to every file the effective
// user owns (a link to another user's file would let that user change the repository).
// --always-copy never links.
bool may_link(const source *src) {
    if (args.always_copy_flag)
        return false;
    if (args.hard_links_flag)
        return src->st.st_uid == geteuid();
    return src->kind == FROM_PATCH || (src->kind == FROM_TRASH && !args.keep_trash_flag);
}

// Makes NAME beneath T from SRC, which holds D (replacing what is there when REPLACE is set):
// a link where may_link allows, else a copy that gets its name only once complete. A source to
// be verified must hold D: it is digested before it is linked or while it is copied. 1 made,
// 0 SRC did not hold D (nothing made), -1 with errno set.
int make_from(kolv_tree *t, const char *name, source *src, const kolv_md *d, int replace) {
    if (may_link(src)) {
        unsigned char md[16];
        if (src->verify && fdmd5(src->fd, -1, md) < 0)
            return -1;
        if (src->verify && std::memcmp(md, d->digest, sizeof md) != 0)
            return 0;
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
        r = copy_range(src->fd, nf.fd, src->st.st_size) < 0 ? -1 : 1;
    }
    if (r <= 0) {
        int e = r < 0 ? errno : EIO;
        tree_abandon(&nf);
        errno = e ? e : EIO;
        return r;
    }
    return tree_commit(&nf, replace) < 0 ? -1 : 1;
}

// Moves the local entry NAME (a directory only when WHOLE is set) into the trash under its own
// name. 0, or -1 with errno set (ENOENT when it is gone, EISDIR for an unexpected directory).
int to_trash(cb_info *info, const char *name, bool whole) {
    kolv_tree *root = &info->local->root;
    const char *leaf;
    struct stat st;
    if (tree_lstat(root, name, &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode) != whole) {
        errno = whole ? ENOTDIR : EISDIR;
        return -1;
    }
    if (tree_parent(&info->trash, name, 1, &leaf) < 0)
        return -1;
    if (tree_rename(root, name, &info->trash, name) != 0) {
        if (errno != EXDEV || whole)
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
    name_set_add(&info->moved, name);
    if (whole)
        info->whole.push_back(name);
    return 0;
}

// Moves a file that is to be deleted or replaced, or a directory a file takes the place of,
// into the trash.
int delete_phase(DB *, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    kolv_tree *root = &info->local->root;
    const char *n = name->path;

    if (!removes(info, de))
        return 0;
    for (const std::string &dir : info->whole) {
        if (below(dir, n)) {
            name_set_add(&info->moved, n);   // went into the trash with its directory
            return 0;
        }
    }
    bool whole = de->flags & DIR_IN_WAY;
    shown_path path = shown(root, n), target = shown(&info->trash, n);
    if (args.verbose_flag)
        std::fprintf(stderr, whole ? "DELETE: Moving directory <%s> to <%s>\n"
                                   : "DELETE: Moving file <%s> to <%s>\n",
                     path.text, target.text);
    if (to_trash(info, n, whole) < 0) {
        int e = errno;
        std::string rel;
        if (e == ELOOP && root->met[0]) {
            say_link(root, n);
            info->refused++;
        } else if ((e == ENOENT || e == ENOTDIR) && find_kept(info, n, &rel)) {
            std::fputs("DELETE: File is probably already in trash, continuing\n", stderr);
        } else if (e == ENOENT || e == ENOTDIR) {
            // Deleted already, as by a merge that was cut short after emptying the trash.
            std::fprintf(stderr, "DELETE: File '%s' is already gone, continuing\n", path.text);
        } else {
            std::fprintf(stderr, "DELETE: Failed to move file '%s' to '%s': %s\n", path.text,
                         target.text, std::strerror(e));
            return -1;
        }
    }
    if (args.prune_empty_flag)
        tree_prune_empty(root, n);
    return 0;
}

// ---- links and copies ----------------------------------------------------------------------

// Opens REL beneath T as SRC: 1 opened, 0 it is missing or no regular file, -1 with errno set.
int open_source(kolv_tree *t, const char *rel, source *src, source_kind kind) {
    src->where = shown(t, rel);
    src->kind = kind;
    if ((src->fd = tree_open_read(t, rel, &src->st)) >= 0)
        return 1;
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EISDIR ||
                   errno == EINVAL
               ? 0
               : -1;
}

// Opens REL beneath T as SRC when it holds D. 1 it does, 0 it is missing or holds other
// content, -1 after a message.
int open_holding(cb_info *info, kolv_tree *t, const char *rel, const kolv_md *d, source *src,
                 source_kind kind) {
    int r = open_source(t, rel, src, kind);
    if (r < 0)
        std::fprintf(stderr, "open(\"%s\"): %s\n", src->where.text, std::strerror(errno));
    if (r <= 0)
        return r;
    if ((r = content_of(info, src->fd, &src->st, d)) != HOLDS)
        release(src);
    return r < 0 ? -1 : r == HOLDS;
}

// Opens the local file that holds the content D under the local name N2 (which the snapshot
// records with D, but the snapshot may be out of date): N2 in the tree, this run's trash or
// what an earlier run left there, whichever is found to hold D. 1 with SRC open, 0 none,
// -1 failed.
int local_source(cb_info *info, const char *n2, const kolv_md *d, source *src) {
    if (!clean_name(n2))
        return 0;
    bool moved = name_set_has(&info->moved, n2);
    int r = moved ? 0 : open_holding(info, &info->local->root, n2, d, src, FROM_LOCAL);
    if (r == 0 && moved)
        r = open_holding(info, &info->trash, n2, d, src, FROM_TRASH);
    std::string rel;
    if (r == 0 && find_kept(info, n2, &rel))
        r = open_holding(info, &info->trash, rel.c_str(), d, src, FROM_KEPT);
    return r;
}

// Makes NAME from a local file holding D. 1 done, 0 the local side does not hold D, 2 it
// should but no file holding it is left (N2 then names it), -1 failed.
int copy_local(cb_info *info, const kolv_name *name, const kolv_md *d, int *made,
               kolv_name *n2) {
    kolv_nrecno n;
    source src;
    int r = get_current_nrecno_by_md(info->c2, d, &n);
    if (r <= 0)
        return r;
    if ((r = get_name_by_nrecno(info->c2, &n, n2)) <= 0)
        return r;
    if ((r = local_source(info, n2->path, d, &src)) <= 0)
        return r < 0 ? -1 : 2;
    if (args.verbose_flag)
        std::fprintf(stderr, "COPY: Linking existing file <%s> to <%s>.\n", show_name(n2->path),
                     show_name(name->path));
    *made = make_from(&info->local->root, name->path, &src, d, 0);
    int e = errno;
    release(&src);
    errno = e;
    return 1;
}

// Opens the patch's item for D as SRC: 1 when it holds D, 0 when the patch has none, 2 when it
// holds other content (left out, said so), -1 failed. A patch comes from another machine.
int patch_source(cb_info *info, const char *d, const kolv_md *md, source *src,
                 const char *name) {
    const char *path = nullptr;
    int r = package_get_item(info->c1->package, d, 0, &path);
    if (r <= 0)
        return r;
    std::snprintf(src->where.text, sizeof src->where.text, "%s",
                  package_shown_path(info->c1->package, path));
    src->kind = FROM_PATCH;
    if ((src->fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0 ||
        fstat(src->fd, &src->st) != 0) {
        std::fprintf(stderr, "open(\"%s\"): %s\n", src->where.text, std::strerror(errno));
        release(src);
        return -1;
    }
    unsigned char got[16];
    if (fdmd5(src->fd, -1, got) < 0) {
        release(src);
        return -1;
    }
    if (std::memcmp(got, md->digest, sizeof got) == 0)
        return 1;
    release(src);
    std::fprintf(stderr, "COPY: Patch item %s holds other content; <%s> left out\n", d,
                 show_name(name));
    return 2;
}

// Says that NAME could not be made from SRC (MADE as make_from returned); counts what is left
// out. 0 to go on, -1 to stop.
int report_made(cb_info *info, const char *name, source *src, const kolv_md *d, int made) {
    if (made > 0)
        return 0;
    if (made == 0) {
        char hex[33] = {0};
        fhex(d->digest, sizeof d->digest, hex);
        std::fprintf(stderr, "COPY: Remote file <%s> does not hold %s; left out\n",
                     src->where.text, hex);
        info->left_out = true;
        return 0;
    }
    if (errno == ELOOP && info->local->root.met[0]) {
        say_link(&info->local->root, name);
        info->refused++;
        return 0;
    }
    if (errno == EEXIST) {
        // Put there by someone else since the plan was made: not replaced unasked.
        std::fprintf(stderr, "COPY: File '%s' appeared meanwhile; left alone\n",
                     shown(&info->local->root, name).text);
        info->refused++;
        return 0;
    }
    std::fprintf(stderr, "COPY: Failed to copy file '%s' to '%s': %s\n", src->where.text,
                 shown(&info->local->root, name).text, std::strerror(errno));
    return -1;
}

// Makes sure the directory of NAME exists beneath the local tree. 0, or -1 after a message.
int make_parents(cb_info *info, const char *name) {
    kolv_tree *root = &info->local->root;
    const char *leaf;
    if (!std::strchr(name, '/') || tree_parent(root, name, 1, &leaf) >= 0)
        return 0;
    if (errno == ELOOP) {
        say_link(root, name);
        info->refused++;
        return 1;
    }
    std::string dir(name, static_cast<size_t>(std::strrchr(name, '/') - name));
    std::fprintf(stderr, "mkdir(\"%s\"): %s\n", shown(root, dir.c_str()).text,
                 std::strerror(errno));
    return -1;
}

// Creates a local file with the remote content: from a local file that holds it, else from
// the patch's item or the remote tree; a content found nowhere is skipped.
int copy_phase(DB *, const kolv_name *name, diff_entry *de, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    char d[33] = {0};
    const char *kind = nullptr;
    kolv_md md;
    kolv_name n2;
    source src;

    if (!creates(info, de))
        return 0;
    int r = get_current_md_by_name(info->c1, name, &md);
    if (r <= 0) {
        if (r == 0)
            std::fputs("Diff invalid!\n", stderr);
        return -1;
    }
    fhex(md.digest, sizeof md.digest, d);
    if ((r = make_parents(info, name->path)) != 0)
        return r < 0 ? -1 : 0;
    int made = -1;
    int local = copy_local(info, name, &md, &made, &n2);
    if (local < 0)
        return -1;
    if (local == 1)
        return report_made(info, name->path, &src, &md, made);
    if ((r = patch_source(info, d, &md, &src, name->path)) < 0)
        return -1;
    if (r == 2) {
        info->left_out = true;
        return 0;
    }
    if (r == 1) {
        kind = "patch";
    } else if (info->remote && (r = open_source(info->remote, name->path, &src, FROM_TREE)) != 0) {
        if (r < 0) {
            std::fprintf(stderr, "open(\"%s\"): %s\n", src.where.text, std::strerror(errno));
            return -1;
        }
        src.verify = true;   // the remote tree may have changed since its snapshot
        kind = "tree";
    } else if (info->remote && errno == ELOOP) {
        say_link(info->remote, name->path);
        info->refused++;
        return 0;
    } else if (local == 2) {
        std::fprintf(stderr, "COPY: Local file <%s> vanished. Snapshot not up to date\n",
                     show_name(n2.path));
        info->left_out = true;
        return 0;
    } else {
        if (args.verbose_flag)
            std::fprintf(stderr, "COPY: File <%s> is missing.\n", show_name(name->path));
        return 0;
    }
    if (args.verbose_flag)
        std::fprintf(stderr, "COPY: Copying file <%s> from %s.\n", show_name(name->path), kind);
    made = make_from(&info->local->root, name->path, &src, &md, 0);
    r = report_made(info, name->path, &src, &md, made);
    release(&src);
    return r;
}

// Empties the trash of what this run moved there: everything but the folders of earlier runs.
// This is the one step that cannot be undone: an interrupt that came before it keeps the trash,
// as --keep-trash would. 0, or -1 after a message.
int empty_trash(cb_info *info) {
    std::vector<std::string> names;
    if (tree_list(&info->trash, "", &names) < 0)
        return -1;
    if (interrupted) {
        std::fputs("Canceled.\n", stderr);
        return -1;
    }
    for (const std::string &name : names)
        if (name[0] != '.' && tree_remove_all(&info->trash, name.c_str()) < 0)
            return -1;
    return 0;
}

// Opens the local repository's digest cache, read only, for the checks of local contents:
// none when there is none (the files are then read).
kolv_md_cache *open_local_cache(kolv_repo *local) {
    struct stat st;
    char name[4096];
    if (local->meta.fd < 0 || fstatat(local->meta.fd, "md-cache", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return nullptr;
    return md_cache_open(fd_name(local->meta.fd, "md-cache", name, sizeof name), 1);
}

}  // namespace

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
    // Every name is checked, and the extent of the deletions, before the trash is made or
    // anything is asked or moved.
    if (diff_foreach(ddb, check_phase, &info) < 0 || guard_mass_deletion(&info) < 0)
        goto finish;
    if (repo_open_sub(local, "trash", 1, &info.trash) < 0)
        goto finish;
    made_trash = true;
    info.cache = open_local_cache(local);
    if (keep_earlier(&info) < 0)
        goto finish;
    // Every question is asked before anything in the tree changes.
    info.conflicts = info.removals = info.creations = 0;
    if (diff_foreach(ddb, plan_phase, &info) < 0 || plan_clashes(&info, ddb) < 0)
        goto finish;
    // A phase with nothing to act on is not walked; an interrupt is still seen by the next
    // walk or by the test before the trash is emptied.
    if ((info.removals && diff_foreach(ddb, delete_phase, &info) < 0) ||
        (info.creations && diff_foreach(ddb, copy_phase, &info) < 0))
        goto finish;
    // The trash is kept with --keep-trash, and when a content that replaces a file moved there
    // could not be had.
    if (interrupted) {
        std::fputs("Canceled.\n", stderr);
        goto finish;
    }
    if (!args.keep_trash_flag && !info.left_out && empty_trash(&info) < 0)
        goto finish;
    if (info.refused)
        std::fprintf(stderr, "Not merged: %llu names (see above)\n",
                     static_cast<unsigned long long>(info.refused));
    r = info.refused || info.unanswered || info.left_out ? 1 : 0;
finish:
    if (ddb)
        ddb->close(ddb, 0);
    if (info.cache)
        md_cache_close(info.cache);
    tree_close(&info.trash);
    if (made_trash)
        tree_rmdir(&local->meta, "trash");
    return r < 0 ? -1 : r;
}
