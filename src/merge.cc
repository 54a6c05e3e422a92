// merge.cc — brings a local repository in line with a remote snapshot, patch or repository.
// Owns the check of every name the remote side supplies, the plan that asks every question
// before anything changes, the moves into the trash and the links and copies that follow, and
// the trash's life: a run empties only what it moved there itself. A dry run walks the same
// plan and the same phases, says what each step would do and changes nothing.
#include "merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unordered_map>
#include <unistd.h>
#include <vector>

#include "anchor.h"
#include "cache.h"
#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "diff.h"
#include "md5util.h"
#include "package.h"
#include "pool.h"
#include "progress.h"
#include "repo.h"
#include "signals.h"
#include "stats.h"
#include "util.h"

namespace {

constexpr size_t NAME_BLOCK = 1 << 20;

// A set of names packed end to end (each with its terminator) in blocks that never move,
// found by binary search over pointers to them, each with a number (the position of its diff
// entry where that matters): the name's length plus 17 bytes per entry. The phases add names
// in the diff's order, which is ascending, so the index stays sorted; a name out of order marks
// it for sorting.
struct name_set {
    struct member {
        const char *name;
        size_t at;
    };
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = NAME_BLOCK;        // bytes taken in the last block
    std::vector<member> index;       // every name, in ascending order when sorted is set
    bool sorted = true;
};

bool member_less(const name_set::member &a, const name_set::member &b) {
    return std::strcmp(a.name, b.name) < 0;
}

void name_set_add(name_set *s, const char *name, size_t at = 0) {
    size_t n = std::strlen(name) + 1;   // at most KOLV_PATH_MAX, well below a block
    if (s->used + n > NAME_BLOCK) {
        s->blocks.emplace_back(new char[NAME_BLOCK]);
        s->used = 0;
    }
    char *copy = s->blocks.back().get() + s->used;
    std::memcpy(copy, name, n);
    s->used += n;
    if (!s->index.empty() && std::strcmp(s->index.back().name, copy) >= 0)
        s->sorted = false;
    s->index.push_back({copy, at});
}

// The member NAME of S, or null.
const name_set::member *name_set_find(name_set *s, const char *name) {
    if (!s->sorted) {
        std::sort(s->index.begin(), s->index.end(), member_less);
        s->sorted = true;
    }
    auto it = std::lower_bound(s->index.begin(), s->index.end(), name_set::member{name, 0},
                               member_less);
    return it != s->index.end() && std::strcmp(it->name, name) == 0 ? &*it : nullptr;
}

bool name_set_has(name_set *s, const char *name) {
    return name_set_find(s, name) != nullptr;
}

// ---- the plan's notes ----------------------------------------------------------------------
// The merge's own decision on every entry of the diff, kept apart from the diff by the entry's
// position in the diff's order. The remote snapshot is the diff's side A, the local one B.

enum plan_action : uint8_t {
    LEAVE,      // nothing: the entry concerns the remote side, or the name is left alone
                // (refused, declined, or already as the remote side has it)
    ADD,        // the remote content is made under the name
    REMOVE,     // the local file goes into the trash
    REPLACE,    // the local entry goes into the trash and the remote content takes its place
    CONFLICT,   // both sides changed the name: the user decides
    CHMOD,      // the local file, which holds the remote content, takes the remote permission bits
    MODE_CONFLICT,   // both sides changed the permission bits of the same content: the user
                     // decides
};

enum : uint8_t {
    DIR_IN_WAY = 1,   // the local entry is a directory that goes into the trash as a whole
};

struct plan_note {
    uint8_t action;
    uint8_t flags;
};

// What the diff's entry DE asks of the local side, before anything is looked at.
plan_note first_note(const diff_entry *de) {
    switch (de->action) {
    case DIFF_COPY:
        return {de->side == DIFF_A ? ADD : LEAVE, 0};
    case DIFF_DELETE:
        return {de->side == DIFF_B ? REMOVE : LEAVE, 0};
    case DIFF_CONFLICT:
        return {CONFLICT, 0};
    case DIFF_MODE:
        return {de->side == DIFF_A ? CHMOD : LEAVE, 0};
    case DIFF_MODE_CONFLICT:
        return {MODE_CONFLICT, 0};
    default:
        return {LEAVE, 0};
    }
}

// True for the notes the delete phase acts on.
bool removes(const plan_note *n) {
    return n->action == REMOVE || n->action == REPLACE;
}

// True for the notes the copy phase acts on.
bool creates(const plan_note *n) {
    return n->action == ADD || n->action == REPLACE;
}

// The digest side S holds as current under the entry's name, or null.
const kolv_md *current_md(const diff_side *s) {
    return s->current ? &s->last : nullptr;
}

// Where a content the copy phase takes comes from, which decides whether it may be linked.
enum source_kind { FROM_LOCAL, FROM_TRASH, FROM_KEPT, FROM_PATCH, FROM_TREE };

// A local directory that a remote file is to replace: the entry's name, position and contents.
struct clash {
    std::string dir;
    size_t at;
    diff_entry de;
};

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
    std::vector<plan_note> plan;     // the note on every diff entry, in the diff's order
    name_set removing;               // names the plan moves into the trash, with their positions
    name_set moved;                  // names this run moved into the trash
    std::vector<clash> clashes;      // local directories remote files are to replace
    std::vector<std::string> whole;  // directories this run moved into the trash whole
    name_set going_back;             // in a dry run, the files of the trash that would go back
                                     // into place first: they are looked at where they are
    // Entries each phase will act on, so that a walk with nothing to do is not made.
    size_t removals = 0, creations = 0, deletions = 0, chmods = 0;
    size_t refused = 0;              // names not merged, each said so
    uint64_t put_back = 0;           // files an earlier run left that went back into place
    bool unanswered = false;         // a question got no answer
    bool left_out = false;           // a content could not be had: the trash is kept
    kolv_stats *stats = nullptr;     // what the run did, with --stats
    uint64_t touched = 0;            // files of the local snapshot deleted or replaced
    struct remote_makes *makes = nullptr;   // in the copy phase from a remote tree: the files
                                            // handed to the pool's workers
    struct carried_contents *carried = nullptr;   // merging a patch: its contents' digests
    struct local_digests *ahead = nullptr;        // in the plan: local files digested ahead
};

// True in a dry run: the merge decides everything and says every step it would take, and
// changes nothing (no file, no trash, no cache).
bool dry_run() {
    return args.dry_run_flag != 0;
}

// True when each step is said as it is taken (or, in a dry run, as it would be).
bool says_steps() {
    return args.verbose_flag || args.dry_run_flag;
}

// A path as messages show it: "TREE/NAME", escaped on a terminal.
struct shown_path {
    char text[4 * 4096];
};

void set_shown(shown_path *p, const kolv_tree *t, const char *name) {
    char path[4096];
    std::snprintf(p->text, sizeof p->text, "%s", show_name(tree_path(t, name, path, sizeof path)));
}

shown_path shown(const kolv_tree *t, const char *name) {
    shown_path p;
    set_shown(&p, t, name);
    return p;
}

kolv_name name_of(const char *path) {
    kolv_name n;
    std::memset(&n, 0, sizeof n);
    std::snprintf(n.path, sizeof n.path, "%s", path);
    return n;
}

// The places of an entry's name: in the local tree, in the trash, in the remote tree.
enum place { LOCAL, TRASH, REMOTE };

// One diff entry as a phase of the merge handles it: its name, what the diff found, the plan's
// note on it, and its three paths as messages show them, each built once, when first needed.
struct merge_entry {
    cb_info *info;
    const char *name;
    const diff_entry *de;
    size_t at;         // its position in the diff's order
    plan_note *note;   // the plan's note on it
    shown_path paths[3];
    bool built[3];
};

void entry_init(merge_entry *e, cb_info *info, const char *name, const diff_entry *de,
                size_t at) {
    e->info = info;
    e->name = name;
    e->de = de;
    e->at = at;
    e->note = &info->plan[at];
    e->built[LOCAL] = e->built[TRASH] = e->built[REMOTE] = false;
}

kolv_tree *tree_at(cb_info *info, place p) {
    return p == LOCAL ? &info->local->root : p == TRASH ? &info->trash : info->remote;
}

// Where the local file NAME is before this run moves it: in the tree, or in the trash for a
// file that a dry run leaves there but the merge would first have put back into place.
kolv_tree *local_place(cb_info *info, const char *name) {
    return name_set_has(&info->going_back, name) ? &info->trash : &info->local->root;
}

// The path of E's name at P as messages show it.
const char *path_of(merge_entry *e, place p) {
    if (!e->built[p]) {
        set_shown(&e->paths[p], tree_at(e->info, p), e->name);
        e->built[p] = true;
    }
    return e->paths[p].text;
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

// Leaves the entry E alone from now on and counts it as not merged; the caller has said why.
void refuse(merge_entry *e) {
    e->info->refused++;
    *e->note = {LEAVE, 0};
}

// Says that NAME met the symbolic link MET (by default T->met) on its way.
void say_link(kolv_tree *t, const char *name, const char *met = nullptr) {
    std::fprintf(stderr, "Refusing to merge <%s> through symbolic link <%s>\n",
                 show_name(name), shown(t, met ? met : t->met).text);
}

// Finds an existing component of E's name at P (the last one included) that is a symbolic
// link: acting through it would reach outside that tree. 1 (the tree's met then names it), 0
// when there is none, -1 after a message when a component cannot be examined.
int find_link(merge_entry *e, place p) {
    kolv_tree *t = tree_at(e->info, p);
    const char *name = e->name;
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
    int err = errno;
    std::fprintf(stderr, "lstat(\"%s\"): %s\n", path_of(e, p), std::strerror(err));
    return -1;
}

// ---- what each phase acts on ---------------------------------------------------------------

void count_entry(cb_info *info, const plan_note *n) {
    info->removals += removes(n);
    info->creations += creates(n);
    info->chmods += n->action == CHMOD;
}

// Counts the entry E among the deletions the mass-deletion guard weighs when it deletes a
// local content that the remote side holds under no name at all: a rename loses nothing.
int count_deletion(merge_entry *e) {
    if (e->note->action != REMOVE)
        return 0;
    const kolv_md *md = current_md(&e->de->b);
    int r = md ? get_current_nrecno_by_md(e->info->c1, md, nullptr) : 0;
    if (r < 0)
        return -1;
    e->info->deletions += r == 0;
    return 0;
}

// Makes the first note on every entry. Refuses the whole merge before anything is changed when
// a name could lead the merge out of the repository (or out of the remote tree) or into .kolv;
// a name that leads through a symbolic link is refused alone.
int check_phase(const kolv_name *name, const diff_entry *de, size_t at, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    const char *n = name->path;

    info->plan.push_back(first_note(de));
    if (!clean_name(n)) {
        std::fprintf(stderr, "Refusing to merge unsafe name <%s>\n", show_name(n));
        return -1;
    }
    merge_entry e;
    entry_init(&e, info, n, de, at);
    if (e.note->action == LEAVE)
        return 0;
    place where = LOCAL;
    int l = find_link(&e, LOCAL);
    if (l == 0 && info->remote) {
        where = REMOTE;
        l = find_link(&e, REMOTE);
    }
    if (l < 0)
        return -1;
    if (l > 0) {
        say_link(tree_at(info, where), n);
        refuse(&e);
        return 0;
    }
    return count_deletion(&e);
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

// The local files the plan is to compare, digested on pool workers before it walks the names
// (it may wait on questions meanwhile). The plan still looks at and opens each file itself, and
// takes what was found ahead only for the very file it opened, unchanged since: same device,
// inode, size, modification and change times. That is the digest, or the failure to read the
// file, which the plan then reports as its own reading would have. Otherwise (the file was not
// opened ahead, changed since, or the digest gave up) it reads the file itself as before, so
// that what it says and counts is what reading the file then would say and count.
struct ahead_digest {
    std::string name;
    int result = -2;           // 0 when MD was made, -1 when reading the file failed
    std::string note;          // what the failure said
    struct stat st{};          // the file as it was opened
    unsigned char md[16] = {};
    uint64_t counted = 0;      // bytes read, counted as the run's once the digest is taken
    bool waited = false;
};

struct local_digests {
    std::vector<ahead_digest> items;   // in ascending byte order of the names
    kolv_pool *pool = nullptr;
};

// Digests the local file of the item I beneath the scope's tree.
void digest_ahead(void *list, uint32_t i, kolv_job_scope *scope) {
    ahead_digest &item = static_cast<local_digests *>(list)->items[i];
    int fd = tree_open_read_alone(scope->tree, item.name.c_str(), &item.st);
    if (fd < 0)
        return;
    item.result = fdmd5_ahead(fd, item.md, &item.counted, &item.note, scope->stop);
    close(fd);
}

bool same_file_unchanged(const struct stat *a, const struct stat *b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
           a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

// What was found ahead of the local file NAME, when the file described by ST is the one that
// was read (waiting for it if need be; each is taken at most once): 1 with the digest in MD
// and its reading counted as the run's, -1 after the failure to read it is reported, 0 when
// the file is to be read now.
int digest_made_ahead(cb_info *info, const char *name, const struct stat *st,
                      unsigned char *md) {
    local_digests *ahead = info->ahead;
    if (!ahead || !ahead->pool)
        return 0;
    auto at = std::lower_bound(ahead->items.begin(), ahead->items.end(), name,
                               [](const ahead_digest &item, const char *n) {
                                   return std::strcmp(item.name.c_str(), n) < 0;
                               });
    if (at == ahead->items.end() || at->name != name || at->waited)
        return 0;
    at->waited = true;
    std::string unused;   // the job notes into its item
    pool_wait(ahead->pool, static_cast<uint32_t>(at - ahead->items.begin()), &unused);
    if (at->result == -2 || !same_file_unchanged(&at->st, st))
        return 0;
    progress_digested(at->counted, at->result == 0 ? 1 : 0);
    if (at->result < 0) {
        std::fputs(at->note.c_str(), stderr);
        return -1;
    }
    std::memcpy(md, at->md, sizeof at->md);
    return 1;
}

// Whether the open regular file FD (described by ST) holds D: the digest cache's entry for the
// file's identity answers when it has one (not with --check-md), else the digest AHEAD made of
// this very file (may be null), else the file is read. HOLDS, DIFFERS, or -1 after a message.
int content_of(cb_info *info, int fd, const struct stat *st, const kolv_md *d,
               const char *ahead = nullptr) {
    kolv_digest_query q;
    md_cache_query(&q, st, nullptr, 0);
    if (info->cache && !args.check_md_flag &&
        md_cache_digests(info->cache, nullptr, &q, 1, nullptr) < 0)
        return -1;
    int made = q.found || !ahead ? 0 : digest_made_ahead(info, ahead, st, q.digest);
    if (made < 0 || (!q.found && made == 0 && fdmd5(fd, -1, q.digest) < 0))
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
    int r = content_of(info, fd, st, d, t == &info->local->root ? name : nullptr);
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

// Asks whether the entry E, whose local file no longer holds what the last update recorded
// (WHAT says how), is to be replaced or deleted all the same. 1 yes, 0 no (left alone, and said
// so when no answer came).
int ask_changed(merge_entry *e, const char *what, bool deleting) {
    cb_info *info = e->info;
    std::fprintf(stderr, "CHANGED: Local file '%s' %s.\n", path_of(e, LOCAL), what);
    bool was = info->unanswered;
    info->unanswered = false;
    int yes = ask(info, deleting ? "Delete it anyway?" : "Replace it anyway?", "ny");
    if (!yes && info->unanswered)
        std::fprintf(stderr, "Local file <%s> %s; left alone\n", show_name(e->name), what);
    info->unanswered = info->unanswered || was;
    return yes;
}

// Puts the conflict E to the user and turns it into a replace, an addition or a removal on "y".
void ask_conflict(merge_entry *e) {
    cb_info *info = e->info;
    const kolv_md *r = current_md(&e->de->a), *l = current_md(&e->de->b);
    char rhex[33] = {0}, lhex[33] = {0};

    if (!r && !l)
        return;
    if (r)
        fhex(r->digest, sizeof r->digest, rhex);
    if (l)
        fhex(l->digest, sizeof l->digest, lhex);
    if (r && l) {
        std::fprintf(stderr,
                     "CONFLICT: New file '%s': %s in *local* vs. %s in *remote* repository.\n",
                     path_of(e, LOCAL), lhex, rhex);
        if (ask(info, "Replace in local repository?", "ny"))
            *e->note = {REPLACE, 0};
    } else if (r) {
        std::fprintf(stderr,
                     "CONFLICT: File '%s' (%s) appeared in *remote*, removed in *local* "
                     "repository.\n",
                     path_of(e, LOCAL), rhex);
        if (ask(info, "Add to local repository?", "yn"))
            *e->note = {ADD, 0};
    } else {
        std::fprintf(stderr,
                     "CONFLICT: File '%s' (%s) appeared in *local*, removed in *remote* "
                     "repository.\n",
                     path_of(e, LOCAL), lhex);
        if (ask(info, "Remove from local repository?", "ny"))
            *e->note = {REMOVE, 0};
    }
}

// The permission bits of the entry E on the remote side (*REMOTE) and the local one (*LOCAL),
// which a MODE entry has on both. 0, or -1 after a message.
int entry_modes(merge_entry *e, uint32_t *remote, uint32_t *local) {
    kolv_attr r, l;
    int rr = get_attr_by_nrecno(e->info->c1, &e->de->a.nrecno, &r);
    int rl = rr > 0 ? get_attr_by_nrecno(e->info->c2, &e->de->b.nrecno, &l) : 0;
    if (rr < 0 || rl < 0)
        return -1;
    if (!rr || !rl) {
        std::fputs("Diff invalid!\n", stderr);
        return -1;
    }
    *remote = r.mode & 0777;
    *local = l.mode & 0777;
    return 0;
}

// Puts the mode conflict E to the user: "y" gives the local file the remote bits, "n" (the
// default) keeps the local ones. 0, or -1 after a message.
int ask_mode_conflict(merge_entry *e) {
    uint32_t remote = 0, local = 0;
    if (entry_modes(e, &remote, &local) < 0)
        return -1;
    std::fprintf(stderr, "CONFLICT: Mode of '%s': %04o in *local* vs. %04o in *remote* repository.\n",
                 path_of(e, LOCAL), local, remote);
    *e->note = {ask(e->info, "Change mode in local repository?", "ny") ? CHMOD : LEAVE, 0};
    return 0;
}

// ---- the plan ------------------------------------------------------------------------------

// Finds NAME in a folder of the trash that earlier runs left: 1 with its path in the trash in
// REL, 0 when none holds it.
int find_kept(cb_info *info, const char *name, std::string *rel) {
    struct stat st;
    for (const std::string &k : info->kept) {
        // The folder "" is, in a dry run, the trash itself, where what an earlier run left
        // stays: all of it but the files that would go back into place.
        if (k.empty() && name_set_has(&info->going_back, name))
            continue;
        *rel = k.empty() ? name : k + "/" + name;
        if (tree_lstat(&info->trash, rel->c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return 1;
    }
    return 0;
}

// Decides whether the local file of the entry E may be moved into the trash as its note says:
// it still holds what the last update recorded, or the user says so. With --question the user
// is asked in any case. 0 (the note set to LEAVE when not), or -1 after a message.
int plan_removal(merge_entry *e) {
    cb_info *info = e->info;
    const char *n = e->name;
    const kolv_md *recorded = current_md(&e->de->b);
    struct stat st;
    int k = recorded ? examine(info, local_place(info, n), n, recorded, &st) : NOT_A_FILE;
    if (k < 0)
        return -1;
    bool deleting = e->note->action == REMOVE;
    if (k == MISSING && args.check_md_flag) {
        // Gone from the tree: an earlier run that stopped may have moved it into the trash,
        // where it is checked instead.
        std::string rel;
        k = find_kept(info, n, &rel) ? examine(info, &info->trash, rel.c_str(), recorded, &st)
                                     : HOLDS;
        if (k < 0)
            return -1;
    }
    if (k == DIFFERS || k == NOT_A_FILE) {
        if (args.check_md_flag) {
            std::fprintf(stderr,
                         "Message digest of file to delete doesn't match snapshot data for "
                         "'%s'.\n",
                         show_name(n));
            return -1;
        }
        if (!ask_changed(e, "changed since the last update", deleting)) {
            e->note->action = LEAVE;
            return 0;
        }
        if (k == NOT_A_FILE && S_ISDIR(st.st_mode))
            e->note->flags |= DIR_IN_WAY;
    }
    if (args.question_flag) {
        char text[KOLV_PATH_MAX + 16];
        std::snprintf(text, sizeof text, "Delete %s?", show_name(n));
        text[255] = '\0';   // the question text holds at most 255 characters
        if (!ask(info, text, "yn"))
            e->note->action = LEAVE;
    }
    return 0;
}

// Whether the plan moves the local NAME into the trash.
bool plan_removes(cb_info *info, const char *name) {
    const name_set::member *m = name_set_find(&info->removing, name);
    return m && removes(&info->plan[m->at]);
}

// Settles the entry E, whose directory IN_WAY is a file (or anything but a directory): fine when
// this merge moves it into the trash first, else refused. 1 fine, 0 refused (said so).
int settle_in_way(merge_entry *e, const std::string &in_way) {
    if (plan_removes(e->info, in_way.c_str()))
        return 1;
    std::fprintf(stderr, "Refusing to merge <%s>: <%s> is not a directory\n",
                 show_name(e->name), shown(&e->info->local->root, in_way.c_str()).text);
    return 0;
}

// Finds, among the directories of NAME, one that a dry run leaves missing but where the merge
// would first have put back a file from the trash: true with *IN_WAY naming it.
bool going_back_above(cb_info *info, const char *name, std::string *in_way) {
    for (const char *slash = std::strchr(name, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        in_way->assign(name, static_cast<size_t>(slash - name));
        if (name_set_has(&info->going_back, in_way->c_str()))
            return true;
    }
    return false;
}

// Looks at the directories the entry E needs: a file (or anything but a directory) where one
// belongs is fine when this merge moves it into the trash first. 1 fine, 0 refused (said so),
// -1 after a message.
int plan_parents(merge_entry *e) {
    cb_info *info = e->info;
    kolv_tree *root = &info->local->root;
    const char *leaf;
    std::string in_way;
    if (tree_parent(root, e->name, 0, &leaf) >= 0 || errno == ENOENT)
        return going_back_above(info, e->name, &in_way) ? settle_in_way(e, in_way) : 1;
    if (errno == ELOOP) {
        say_link(root, e->name);
        return 0;
    }
    if (errno != ENOTDIR) {
        int err = errno;
        std::fprintf(stderr, "lstat(\"%s\"): %s\n", path_of(e, LOCAL), std::strerror(err));
        return -1;
    }
    return settle_in_way(e, root->met);
}

// Decides how the remote content of the entry E (an addition) gets into the tree: a
// destination that holds it already needs nothing; one that holds what the last update
// recorded is replaced with --always-replace or when the user says so; anything else the last
// update did not record is replaced only on an explicit "y" for it; a directory is decided once
// the plan is complete. 0, or -1 after a message.
int plan_destination(merge_entry *e) {
    cb_info *info = e->info;
    const char *n = e->name;
    kolv_tree *here = local_place(info, n);
    const kolv_md *want = current_md(&e->de->a), *recorded = current_md(&e->de->b);
    struct stat st;
    if (!want) {
        std::fputs("Diff invalid!\n", stderr);
        return -1;
    }
    int k = examine(info, here, n, want, &st);
    if (k < 0 || k == MISSING)
        return k < 0 ? -1 : 0;
    if (k == HOLDS) {
        e->note->action = LEAVE;   // as after a merge that was cut short
        return 0;
    }
    if (k == NOT_A_FILE && S_ISDIR(st.st_mode)) {
        info->clashes.push_back({n, e->at, *e->de});
        *e->note = {REPLACE, DIR_IN_WAY};
        return 0;
    }
    if (recorded && k == DIFFERS && (k = examine(info, here, n, recorded, &st)) < 0)
        return -1;
    if (args.check_md_flag && !(recorded && k == HOLDS)) {
        std::fprintf(stderr,
                     "Message digest of file to delete doesn't match snapshot data for '%s'.\n",
                     show_name(n));
        return -1;
    }
    bool replace;
    if (recorded && k == HOLDS) {
        if (!args.always_replace_flag)
            std::fprintf(stderr, "COPY: File '%s' exists already.\n", path_of(e, LOCAL));
        replace = args.always_replace_flag || ask(info, "Replace existing file?", "ny");
    } else {
        replace = ask_changed(
            e, recorded ? "changed since the last update" : "is not in the last update", false);
    }
    e->note->action = replace ? REPLACE : LEAVE;
    return 0;
}

// Settles the entry E, asking what must be asked. 0, or -1 to stop.
int plan_entry(merge_entry *e) {
    if (e->note->action == CONFLICT)
        ask_conflict(e);
    if (e->note->action == MODE_CONFLICT && ask_mode_conflict(e) < 0)
        return -1;
    if (removes(e->note) && plan_removal(e) < 0)
        return -1;
    if (creates(e->note)) {
        int r = plan_parents(e);
        if (r < 0)
            return -1;
        if (r == 0) {
            refuse(e);
            return 0;
        }
        if (e->note->action == ADD && plan_destination(e) < 0)
            return -1;
    }
    return 0;
}

// Asks every question and settles every entry before anything is changed; counts what the
// phases that act will act on.
// Notes the local file of an entry the plan is to compare: one the local snapshot records as
// current, under a name the plan acts on, in its place in the tree.
int note_ahead(const kolv_name *name, const diff_entry *de, size_t at, void *p) {
    auto *info = static_cast<cb_info *>(p);
    if (info->plan[at].action != LEAVE && de->b.current &&
        local_place(info, name->path) == &info->local->root)
        info->ahead->items.emplace_back().name = name->path;
    return 0;
}

// Hands the local files the plan is to compare to pool workers (see local_digests). Without a
// pool nothing is read ahead. 0, or -1 after a message.
int start_local_digests(cb_info *info, kolv_diff *diff) {
    if (diff_foreach(diff, note_ahead, info) < 0)
        return -1;
    if (info->ahead->items.size() < 2 || !(info->ahead->pool = pool_open(&info->local->root)))
        return 0;
    pool_begin(info->ahead->pool, digest_ahead, info->ahead);
    pool_ready(info->ahead->pool, static_cast<uint32_t>(info->ahead->items.size()));
    return 0;
}

int plan_phase(const kolv_name *name, const diff_entry *de, size_t at, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    merge_entry e;
    entry_init(&e, info, name->path, de, at);
    progress_count();
    if (e.note->action == LEAVE)
        return 0;
    if (plan_entry(&e) < 0)
        return -1;
    if (removes(e.note))
        name_set_add(&info->removing, e.name, at);
    count_entry(info, e.note);
    return 0;
}

// What the walk of a local directory that a remote file is to replace learns.
struct clash_walk {
    cb_info *info;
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
    int recorded = get_current_md_by_name(w->info->c2, &n, &md);
    if (recorded < 0)
        return -1;
    if (recorded == 0)
        w->unrecorded = true;
    else if (plan_removes(w->info, rel))
        w->removed = true;
    else
        w->kept = true;
    return 0;
}

// Looks at every file below the local directory DIR, with those that a dry run leaves in the
// trash but the merge would first have put back there. 0, or -1 after a message.
int walk_clash(clash_walk *w, const char *dir) {
    if (tree_walk_files(&w->info->local->root, dir, look_at_clash_file, w) < 0)
        return -1;
    for (const name_set::member &m : w->info->going_back.index)
        if (below(dir, m.name) && look_at_clash_file(m.name, nullptr, w) < 0)
            return -1;
    return 0;
}

// Settles the local directories that remote files are to replace. Such a directory goes into
// the trash as a whole when it holds files the last update recorded and this merge moves every
// one of them there: the diff decided it goes. A file in it the last update did not record
// makes the user decide; what kolv never records (names beginning with a dot, links, empty
// directories) goes with it. Any other directory stays, and the name is refused. 0, or -1
// after a message.
int plan_clashes(cb_info *info) {
    for (const clash &c : info->clashes) {
        merge_entry e;
        entry_init(&e, info, c.dir.c_str(), &c.de, c.at);
        if (e.note->action == LEAVE)
            continue;
        clash_walk w = {info, false, false, false};
        if (walk_clash(&w, e.name) < 0)
            return -1;
        if (w.kept || !w.removed) {
            std::fprintf(stderr, "Refusing to merge <%s>: <%s> is a directory that stays\n",
                         show_name(e.name), path_of(&e, LOCAL));
            refuse(&e);
        } else if (w.unrecorded &&
                   !ask_changed(&e, "holds files the last update did not record", false)) {
            e.note->action = LEAVE;
        }
    }
    return 0;
}

// ---- the trash of earlier runs -------------------------------------------------------------

// Counts, in a walk of the trash, the files that stay there: all but those that go back.
struct staying {
    cb_info *info;
    uint64_t files;
};

int count_staying(const char *name, const struct stat *, void *u) {
    staying *s = static_cast<staying *>(u);
    s->files += !name_set_has(&s->info->going_back, name);
    return 0;
}

// Puts back into the tree the file NAME of the trash, which an earlier run moved there, when
// the local snapshot records it with that very content and its name in the tree is free. A dry
// run leaves it where it is and only notes that it would go back.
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
    if (dry_run()) {
        name_set_add(&info->going_back, name);
        info->put_back++;
    } else if (tree_parent(&info->local->root, name, 1, &leaf) >= 0 &&
               tree_rename(&info->trash, name, &info->local->root, name) == 0) {
        info->put_back++;
    }
    return 0;
}

// Sorts the entries of the trash once the files that go back are gone: the folders earlier
// runs kept go into info->kept; what an earlier run left goes into *LEFT, with the number of
// its files (as a walk of the folder they move to counts them) added to *FILES; a directory
// that holds no file any more is removed (a dry run leaves it). 0, or -1 after a message.
int find_leftovers(cb_info *info, std::vector<std::string> *left, uint64_t *files) {
    std::vector<std::string> names;
    if (tree_list(&info->trash, "", &names) < 0)
        return -1;
    for (const std::string &name : names) {
        const char *n = name.c_str();
        staying in = {info, 0};
        struct stat st;
        if (name.rfind(".kept-", 0) == 0) {
            info->kept.push_back(name);
            continue;
        }
        bool seen = tree_lstat(&info->trash, n, &st) == 0;
        if (!seen || !S_ISDIR(st.st_mode)) {
            if (name_set_has(&info->going_back, n))
                continue;
            in.files = seen && S_ISREG(st.st_mode) ? 1 : 0;
        } else if (tree_walk_files(&info->trash, n, count_staying, &in) < 0) {
            return -1;
        } else if (in.files == 0) {
            // Directories emptied by what went back are no leftovers.
            if (!dry_run() && tree_remove_all(&info->trash, n) < 0)
                return -1;
            continue;
        }
        left->push_back(name);
        *files += name[0] == '.' ? 0 : in.files;
    }
    return 0;
}

// Takes the folder NAME of the trash for what earlier runs left: makes it, or in a dry run
// finds it free. 0, or -1 with errno set (EEXIST when it is taken).
int claim_folder(kolv_tree *trash, const char *name) {
    struct stat st;
    if (!dry_run())
        return tree_mkdir(trash, name);
    if (tree_lstat(trash, name, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return errno == ENOENT ? 0 : -1;
}

// Moves what earlier runs left (LEFT, holding FILES files) into a folder of the trash of its
// own, .kept-DATE (with a number behind when that is taken), which no run empties; a dry run
// only finds the folder's name. 0, or -1 after a message.
int keep_leftovers(cb_info *info, const std::vector<std::string> &left, uint64_t files) {
    char when[64];
    time_t now = time(nullptr);
    strftime(when, sizeof when, ".kept-%Y%m%d-%H%M%S", localtime(&now));
    std::string folder = when;
    for (int i = 2; claim_folder(&info->trash, folder.c_str()) != 0; i++) {
        if (errno != EEXIST || i > 99) {
            std::fprintf(stderr, "mkdir(\"%s\"): %s\n", shown(&info->trash, when).text,
                         std::strerror(errno));
            return -1;
        }
        folder = std::string(when) + "-" + std::to_string(i);
    }
    for (const std::string &name : left) {
        std::string to = folder + "/" + name;
        if (!dry_run() &&
            tree_rename(&info->trash, name.c_str(), &info->trash, to.c_str()) != 0) {
            std::fprintf(stderr, "rename(\"%s\"): %s\n", shown(&info->trash, name.c_str()).text,
                         std::strerror(errno));
            return -1;
        }
    }
    std::fprintf(stderr, "Kept %llu files from an earlier merge in <%s>\n",
                 static_cast<unsigned long long>(files), shown(&info->trash, folder.c_str()).text);
    if (!dry_run())
        info->kept.push_back(folder);
    return 0;
}

// What earlier runs left in the trash belongs to them. A merge that stopped half way is undone
// first: the files the local snapshot still records, with their recorded content, go back into
// place, so that this run starts from the state the snapshot describes. The rest moves aside
// into a folder of its own that this run never empties. A dry run moves nothing: it looks for
// what would have moved where it is (see local_place and find_kept). 0, or -1 after a message.
int keep_earlier(cb_info *info) {
    if (tree_walk_files(&info->trash, "", put_back, info) < 0)
        return -1;
    if (info->put_back)
        std::fprintf(stderr, "Put back %llu files an earlier merge had moved to the trash\n",
                     static_cast<unsigned long long>(info->put_back));
    std::vector<std::string> left;
    uint64_t files = 0;
    if (find_leftovers(info, &left, &files) < 0 ||
        (!left.empty() && keep_leftovers(info, left, files) < 0))
        return -1;
    std::sort(info->kept.rbegin(), info->kept.rend());
    if (dry_run() && !left.empty())
        info->kept.insert(info->kept.begin(), "");   // the newest: the leftovers where they are
    return 0;
}

// ---- moves into the trash ------------------------------------------------------------------

// A file the merge takes a content from: open for reading, with its fstat.
struct source {
    int fd = -1;
    struct stat st{};
    const char *where = "";    // as messages name it: OWN's text or an entry's path
    shown_path own;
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

// Where make_from puts a new file, and where what it has to say goes. On the owner's thread:
// the name NAME beneath the tree TREE (replacing what is there when REPLACE is set), messages
// printed. On a pool's worker (TREE null): the entry LEAF of the open directory DIR, which
// make_from takes over, with messages noted in SCOPE and the work given up when SCOPE asks.
struct make_target {
    kolv_tree *tree = nullptr;
    const char *name = nullptr;
    int replace = 0;
    int dir = -1;
    const char *leaf = nullptr;
    kolv_job_scope *scope = nullptr;
};

// Whether SRC holds D: a source to be verified is digested, any other one is taken to. 1 it
// does, 0 it does not, -1 with errno set, -2 when a worker (SCOPE set) gave up.
int holds_wanted(source *src, const kolv_md *d, kolv_job_scope *scope = nullptr) {
    unsigned char md[16];
    if (!src->verify)
        return 1;
    int r = scope ? fdmd5_noted(src->fd, -1, md, &scope->note, scope->stop)
                  : fdmd5(src->fd, -1, md);
    if (r < 0)
        return r;
    return std::memcmp(md, d->digest, sizeof md) == 0 ? 1 : 0;
}

// Whether the open file described by ST has the permission bits and modification time of A.
bool has_attr(const struct stat *st, const kolv_attr *a) {
    return (st->st_mode & 0777) == (a->mode & 0777) && st->st_mtim.tv_sec == a->mtime_sec &&
           st->st_mtim.tv_nsec == static_cast<long>(a->mtime_nsec);
}

// Gives the open file FD the permission bits of A (never set-id or sticky bits: a snapshot comes
// from another machine) and its modification time, which a record with an impossible number of
// nanoseconds does not give. 0, or -1 with errno set.
int apply_attr(int fd, const kolv_attr *a) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {a->mtime_sec, a->mtime_nsec}};
    if (a->mtime_nsec >= 1000000000u)
        times[1] = {0, UTIME_OMIT};
    return fchmod(fd, a->mode & 0777) == 0 && futimens(fd, times) == 0 ? 0 : -1;
}

// Whether to link SRC for a new name that is to have the attributes WANT (null: any): SRC has
// them, or it is a file of this run alone (a patch's item or this run's trash, under no other
// name), which takes them (with APPLY set, now). With --hard-links, asked for, the new name
// shares the file as it is.
bool link_carries(const source *src, const kolv_attr *want, bool apply) {
    if (!want || has_attr(&src->st, want))
        return true;
    // The file must stay readable: another name may be made from it later in the run.
    if ((src->kind == FROM_PATCH || src->kind == FROM_TRASH) && src->st.st_nlink == 1 &&
        (want->mode & 0400))
        return !apply || apply_attr(src->fd, want) == 0;
    return args.hard_links_flag;
}

// Links SRC as the new file of TO. 0, or -1 with errno set.
int link_to(make_target *to, const source *src) {
    if (to->tree)
        return tree_link(to->tree, to->name, src->fd, to->replace);
    return tree_link_in(to->dir, to->leaf, src->fd);
}

// Starts the new file of TO in NF. 0, or -1 with errno set.
int create_for(make_target *to, kolv_new_file *nf) {
    if (to->tree)
        return tree_create(to->tree, to->name, nf);
    int dir = to->dir;
    to->dir = -1;   // NF's now, or closed
    return tree_create_in(dir, to->leaf, nf);
}

// Copies SRC into NF, digesting it on the way when it is to be verified: 1 copied, 0 SRC did
// not hold D, -1 with errno set, -2 when a worker gave up.
int copy_into(const make_target *to, source *src, const kolv_md *d, kolv_new_file *nf) {
    if (lseek(src->fd, 0, SEEK_SET) != 0)
        return -1;
    if (!src->verify)
        return copy_range(src->fd, nf->fd, src->st.st_size) < 0 ? -1 : 1;
    unsigned char md[16];
    kolv_job_scope *scope = to->scope;
    int r = scope ? copy_digesting_noted(src->fd, nf->fd, src->st.st_size, md, &scope->note,
                                         scope->stop)
                  : copy_digesting(src->fd, nf->fd, src->st.st_size, md);
    if (r < 0)
        return r;
    return std::memcmp(md, d->digest, sizeof md) == 0 ? 1 : 0;
}

// Makes the new file of TO from SRC, which holds D: a link where may_link allows, else a copy
// that gets its name only once complete. A source to be verified must hold D: it is digested
// before it is linked or while it is copied. WANT (may be null) gives the new file its
// permission bits and modification time before it takes its name; a link is made only where
// that changes no other name's file. 1 copied, 2 linked, 0 SRC did not hold D (nothing made),
// -1 with errno set, -2 when a worker gave up (nothing made).
int make_at(make_target *to, source *src, const kolv_md *d, const kolv_attr *want) {
    if (may_link(src)) {
        int holds = holds_wanted(src, d, to->scope);
        if (holds <= 0)
            return holds;
        if (link_carries(src, want, true)) {
            if (link_to(to, src) == 0)
                return 2;
            if (!link_impossible(errno))
                return -1;
        }
    }
    kolv_new_file nf;
    if (create_for(to, &nf) < 0)
        return -1;
    int r = copy_into(to, src, d, &nf);
    if (r > 0 && want && apply_attr(nf.fd, want) < 0)
        r = -1;
    if (r <= 0) {
        int e = r == -1 ? errno : EIO;
        tree_abandon(&nf);
        errno = e ? e : EIO;
        return r;
    }
    return tree_commit(&nf, to->replace) < 0 ? -1 : 1;
}

// Makes NAME beneath T from SRC as make_at does. 2, 1, 0 or -1 as make_at.
int make_from(kolv_tree *t, const char *name, source *src, const kolv_md *d, int replace,
              const kolv_attr *want = nullptr) {
    make_target to;
    to.tree = t;
    to.name = name;
    to.replace = replace;
    return make_at(&to, src, d, want);
}

// What a dry run finds instead of making a file from SRC, which is to hold D, with the
// attributes WANT: whether a source to be verified holds D, and whether it would be linked.
// 2, 1, 0, -1 or -2 as make_at.
int make_nothing(source *src, const kolv_md *d, const kolv_attr *want,
                 kolv_job_scope *scope = nullptr) {
    int holds = holds_wanted(src, d, scope);
    return holds > 0 && may_link(src) && link_carries(src, want, false) ? 2 : holds;
}

// Makes NAME in the local tree from SRC, which holds D, with the attributes WANT (may be null),
// as make_from does; a dry run makes nothing (make_nothing). 2, 1, 0 or -1 as make_from.
int make_local(cb_info *info, const char *name, source *src, const kolv_md *d,
               const kolv_attr *want) {
    if (dry_run())
        return make_nothing(src, d, want);
    return make_from(&info->local->root, name, src, d, 0, want);
}

// Counts the local file of the entry E that went into the trash (or in a dry run would) to be
// deleted.
void count_removed(merge_entry *e) {
    cb_info *info = e->info;
    if (!info->stats || e->note->action != REMOVE)
        return;
    info->touched += e->de->b.current;
    stats_deleted(info->stats, &e->de->b.last);
}

// Counts the file of the entry E made from SRC (MADE as make_from returned): its bytes as
// copied or linked, and with --stats the name as added or replaced.
void count_made(merge_entry *e, const source *src, int made) {
    cb_info *info = e->info;
    if (made <= 0)
        return;
    uint64_t size = static_cast<uint64_t>(src->st.st_size);
    if (made == 2)
        progress_linked(size);
    else
        progress_copied(size);
    if (!info->stats)
        return;
    if (e->note->action == ADD) {
        stats_added(info->stats, &e->de->a.last);
    } else {
        info->stats->changed++;
        info->touched += e->de->b.current;
    }
}

// Notes that NAME (a directory when WHOLE is set) went into the trash, or in a dry run would.
void note_moved(cb_info *info, const char *name, bool whole) {
    name_set_add(&info->moved, name);
    if (whole)
        info->whole.push_back(name);
}

// Moves the local entry NAME (a directory only when WHOLE is set) into the trash under its own
// name; a dry run only looks at it. 0, or -1 with errno set (ENOENT when it is gone, EISDIR for
// an unexpected directory).
int to_trash(cb_info *info, const char *name, bool whole) {
    kolv_tree *root = &info->local->root;
    const char *leaf;
    struct stat st;
    if (tree_lstat(local_place(info, name), name, &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode) != whole) {
        errno = whole ? ENOTDIR : EISDIR;
        return -1;
    }
    if (dry_run()) {
        note_moved(info, name, whole);
        return 0;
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
    note_moved(info, name, whole);
    return 0;
}

// Moves a file that is to be deleted or replaced, or a directory a file takes the place of,
// into the trash.
int delete_phase(const kolv_name *name, const diff_entry *de, size_t at, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    kolv_tree *root = &info->local->root;
    merge_entry e;
    entry_init(&e, info, name->path, de, at);
    const char *n = e.name;

    if (!removes(e.note))
        return 0;
    for (const std::string &dir : info->whole) {
        if (below(dir, n)) {
            name_set_add(&info->moved, n);   // went into the trash with its directory
            return 0;
        }
    }
    bool whole = e.note->flags & DIR_IN_WAY;
    if (e.note->action == REMOVE)
        progress_count();
    if (says_steps())
        std::fprintf(stderr, whole ? "DELETE: Moving directory <%s> to <%s>\n"
                                   : "DELETE: Moving file <%s> to <%s>\n",
                     path_of(&e, LOCAL), path_of(&e, TRASH));
    if (to_trash(info, n, whole) == 0) {
        count_removed(&e);
    } else {
        int err = errno;
        std::string rel;
        if (err == ELOOP && root->met[0]) {
            say_link(root, n);
            info->refused++;
        } else if ((err == ENOENT || err == ENOTDIR) && find_kept(info, n, &rel)) {
            std::fputs("DELETE: File is probably already in trash, continuing\n", stderr);
        } else if (err == ENOENT || err == ENOTDIR) {
            // Deleted already, as by a merge that was cut short after emptying the trash.
            std::fprintf(stderr, "DELETE: File '%s' is already gone, continuing\n",
                         path_of(&e, LOCAL));
        } else {
            std::fprintf(stderr, "DELETE: Failed to move file '%s' to '%s': %s\n",
                         path_of(&e, LOCAL), path_of(&e, TRASH), std::strerror(err));
            return -1;
        }
    }
    if (args.prune_empty_flag && !dry_run())
        tree_prune_empty(root, n);
    return 0;
}

// ---- links and copies ----------------------------------------------------------------------

// Opens REL beneath T as SRC, which messages name WHERE: 1 opened, 0 it is missing or no
// regular file, -1 with errno set.
int open_source(kolv_tree *t, const char *rel, const char *where, source *src,
                source_kind kind) {
    src->where = where;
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
    set_shown(&src->own, t, rel);
    int r = open_source(t, rel, src->own.text, src, kind);
    if (r < 0)
        std::fprintf(stderr, "open(\"%s\"): %s\n", src->where, std::strerror(errno));
    if (r <= 0)
        return r;
    if ((r = content_of(info, src->fd, &src->st, d)) != HOLDS)
        release(src);
    return r < 0 ? -1 : r == HOLDS;
}

// Opens the local file that holds the content D under the local name N2 (which the snapshot
// records with D, but the snapshot may be out of date): N2 in the tree, this run's trash or
// what an earlier run left there, whichever is found to hold D. A dry run, which moved nothing,
// finds what this run moved to the trash where it was. 1 with SRC open, 0 none, -1 failed.
int local_source(cb_info *info, const char *n2, const kolv_md *d, source *src) {
    if (!clean_name(n2))
        return 0;
    bool moved = name_set_has(&info->moved, n2);
    kolv_tree *from = moved && !dry_run() ? &info->trash : local_place(info, n2);
    int r = open_holding(info, from, n2, d, src, moved ? FROM_TRASH : FROM_LOCAL);
    std::string rel;
    if (r == 0 && find_kept(info, n2, &rel))
        r = open_holding(info, &info->trash, rel.c_str(), d, src, FROM_KEPT);
    return r;
}

// Makes the entry E from a local file holding D, opened as SRC, with the attributes WANT (may be
// null). 1 done (*MADE as make_from
// returned), 0 the local side does not hold D, 2 it should but no file holding it is left (N2
// then names it), -1 failed.
int copy_local(merge_entry *e, const kolv_md *d, const kolv_attr *want, source *src, int *made,
               kolv_name *n2) {
    cb_info *info = e->info;
    kolv_nrecno n;
    int r = get_current_nrecno_by_md(info->c2, d, &n);
    if (r <= 0)
        return r;
    if ((r = get_name_by_nrecno(info->c2, &n, n2)) <= 0)
        return r;
    if ((r = local_source(info, n2->path, d, src)) <= 0)
        return r < 0 ? -1 : 2;
    if (says_steps())
        std::fprintf(stderr, "COPY: Linking existing file <%s> to <%s>.\n", show_name(n2->path),
                     show_name(e->name));
    *made = make_local(info, e->name, src, d, want);
    int err = errno;
    release(src);
    errno = err;
    return 1;
}

// ---- the patch's contents, digested ahead ----------------------------------------------------
// A patch comes from another machine, so each content it carries is digested before it is
// used. The merge unpacks the whole patch before it looks at any name (a broken record is
// found before anything changes), and the contents are digested on a pool's workers as they
// are unpacked, instead of one after the other as the copy phase comes to them.

// One content of the patch: its item file, and its digest once a worker has made it.
struct carried {
    std::string path;
    std::string shown;    // how messages name the file
    unsigned char md[16];
    int result = -2;      // 0: MD holds the digest; -1 it could not be made; -2 not made
};

// The contents in the order they were unpacked, in chunks that never move (the workers read
// them while more are added), and where each content's item is found by its name.
constexpr uint32_t CARRIED_CHUNK = 4096;
constexpr uint32_t CARRIED_CHUNKS = 1024;

struct carried_contents {
    std::unique_ptr<carried[]> chunks[CARRIED_CHUNKS];
    uint32_t count = 0;
    std::unordered_map<std::string, uint32_t> by_name;
    kolv_pool *pool = nullptr;
};

carried &carried_at(carried_contents *c, uint32_t i) {
    return c->chunks[i / CARRIED_CHUNK][i % CARRIED_CHUNK];
}

// Digests the content I, noting what fdmd5 and patch_source would say of a failure.
void digest_carried(void *list, uint32_t i, kolv_job_scope *scope) {
    carried &item = carried_at(static_cast<carried_contents *>(list), i);
    int fd = open(item.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        scope->note.append("open(\"").append(item.shown).append("\"): ");
        scope->note.append(std::strerror(errno)).append("\n");
        item.result = -1;
        return;
    }
    item.result = fdmd5_noted(fd, -1, item.md, &scope->note, scope->stop);
    close(fd);
}

// A content item's name: 32 hexadecimal digits.
bool names_content(const char *name) {
    size_t n = std::strspn(name, "0123456789abcdef");
    return n == 32 && name[n] == '\0';
}

// Notes the item NAME at PATH when it is a content, and hands it to a worker.
int note_carried(package *p, const char *name, const char *path, void *u) {
    carried_contents *c = static_cast<carried_contents *>(u);
    if (!names_content(name) || c->by_name.count(name) ||
        c->count == CARRIED_CHUNK * CARRIED_CHUNKS)
        return 0;
    std::unique_ptr<carried[]> &chunk = c->chunks[c->count / CARRIED_CHUNK];
    if (!chunk)
        chunk.reset(new (std::nothrow) carried[CARRIED_CHUNK]);
    if (!chunk)
        return 0;   // left to patch_source
    carried &item = carried_at(c, c->count);
    item.path = path;
    item.shown = package_shown_path(p, path);
    c->by_name.emplace(name, c->count);
    c->count++;
    if (!c->pool) {
        if (!(c->pool = pool_open(nullptr)))
            return -1;
        pool_begin(c->pool, digest_carried, c);
    }
    pool_ready(c->pool, c->count);
    return 0;
}

// Unpacks the rest of the patch C1 into C, each content handed to a worker to be digested.
// 0, or -1 after a message.
int unpack_patch(carried_contents *c, kolv_db_context *c1) {
    return package_foreach(c1->package, note_carried, c);
}

// Waits for the digests of the contents C holds in turn, unless R (what the unpacking gave) is
// -1: the first that could not be made fails the merge. 0, or -1 after a message.
int take_digests(carried_contents *c, int r) {
    if (c->pool) {
        for (uint32_t i = 0; i < c->count && r == 0; i++) {
            std::string note;
            pool_wait(c->pool, i, &note);
            std::fputs(note.c_str(), stderr);
            int made = carried_at(c, i).result;
            if (made == -2)   // only an interrupt stops a digest before the pool closes
                canceled();
            if (made < 0)
                r = -1;
        }
        pool_close(c->pool);
        c->pool = nullptr;
    }
    return r;
}

}  // namespace

// The patch's contents unpacked ahead of the merge, and what the unpacking gave.
struct merge_patch_ahead {
    carried_contents carried;
    bool unpacked = false;
    int result = -1;
};

merge_patch_ahead *merge_ahead_new() {
    return new (std::nothrow) merge_patch_ahead;
}

void merge_unpack_ahead(kolv_db_context *c1, void *ahead) {
    auto *a = static_cast<merge_patch_ahead *>(ahead);
    a->unpacked = true;
    a->result = unpack_patch(&a->carried, c1);
}

void merge_ahead_free(merge_patch_ahead *a) {
    if (!a)
        return;
    if (a->carried.pool)
        pool_close(a->carried.pool);
    delete a;
}

namespace {

// Unpacks the rest of the patch C1 (unless AHEAD did, whose messages SAID then tells), each
// content digested on a worker meanwhile, and waits for the digests in turn: the first that
// could not be made fails the merge. *CARRIED is set to where the contents are kept. 0, or -1
// after a message.
int digest_patch(carried_contents **carried, kolv_db_context *c1, merge_patch_ahead *ahead,
                 kolv_held_messages *said) {
    if (!ahead || !ahead->unpacked)
        return take_digests(*carried, unpack_patch(*carried, c1));
    *carried = &ahead->carried;
    int r = said && db_context_release_held(said) < 0 ? -1 : ahead->result;
    return take_digests(*carried, r);
}

// The digest a worker made of the patch's item NAME, or null.
const unsigned char *carried_digest(cb_info *info, const char *name) {
    carried_contents *c = info->carried;
    if (!c)
        return nullptr;
    auto at = c->by_name.find(name);
    if (at == c->by_name.end())
        return nullptr;
    const carried &item = carried_at(c, at->second);
    return item.result == 0 ? item.md : nullptr;
}

// Opens the patch's item for D as SRC: 1 when it holds D, 0 when the patch has none, 2 when it
// holds other content (left out, said so), -1 failed. A patch comes from another machine.
int patch_source(cb_info *info, const char *d, const kolv_md *md, source *src,
                 const char *name) {
    const char *path = nullptr;
    int r = package_get_item(info->c1->package, d, 0, &path);
    if (r <= 0)
        return r;
    std::snprintf(src->own.text, sizeof src->own.text, "%s",
                  package_shown_path(info->c1->package, path));
    src->where = src->own.text;
    src->kind = FROM_PATCH;
    if ((src->fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0 ||
        fstat(src->fd, &src->st) != 0) {
        std::fprintf(stderr, "open(\"%s\"): %s\n", src->where, std::strerror(errno));
        release(src);
        return -1;
    }
    unsigned char got[16];
    const unsigned char *known = carried_digest(info, d);
    if (known)
        std::memcpy(got, known, sizeof got);
    else if (fdmd5(src->fd, -1, got) < 0) {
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

// Says that the entry E could not be made from SRC (MADE as make_from returned, errno as it
// left it); counts what is left out. 0 to go on, -1 to stop.
int report_made(merge_entry *e, source *src, const kolv_md *d, int made) {
    cb_info *info = e->info;
    int err = errno;
    if (made > 0)
        return 0;
    if (made == 0) {
        char hex[33] = {0};
        fhex(d->digest, sizeof d->digest, hex);
        std::fprintf(stderr, "COPY: Remote file <%s> does not hold %s; left out\n", src->where,
                     hex);
        info->left_out = true;
        return 0;
    }
    if (err == ELOOP && info->local->root.met[0]) {
        say_link(&info->local->root, e->name);
        info->refused++;
        return 0;
    }
    if (err == EEXIST) {
        // Put there by someone else since the plan was made: not replaced unasked.
        std::fprintf(stderr, "COPY: File '%s' appeared meanwhile; left alone\n",
                     path_of(e, LOCAL));
        info->refused++;
        return 0;
    }
    std::fprintf(stderr, "COPY: Failed to copy file '%s' to '%s': %s\n", src->where,
                 path_of(e, LOCAL), std::strerror(err));
    return -1;
}

// Makes sure the directory of NAME exists beneath the local tree; a dry run finds that it
// exists or could be made, once the files in its way that this run moves to the trash are gone.
// Says nothing: 0 with *PARENT (optional) the directory, held by the tree until its next call,
// or -1 in a dry run that finds it missing; -1 with errno set and the tree's met naming what
// was met when it is not there.
int ready_parents(cb_info *info, const char *name, int *parent = nullptr) {
    kolv_tree *root = &info->local->root;
    const char *leaf;
    int dir = std::strchr(name, '/') ? tree_parent(root, name, !dry_run(), &leaf) : root->fd;
    if (parent)
        *parent = dir;
    if (dir >= 0)
        return 0;
    if (dry_run() &&
        (errno == ENOENT || (errno == ENOTDIR && name_set_has(&info->moved, root->met))))
        return 0;
    return -1;
}

// Says why the directory of NAME is not there (ERR as ready_parents left errno, MET the tree's
// met). 1 refused, or -1 failed.
int say_unready(cb_info *info, const char *name, int err, const char *met) {
    kolv_tree *root = &info->local->root;
    if (err == ELOOP) {
        say_link(root, name, met);
        info->refused++;
        return 1;
    }
    std::string dir(name, static_cast<size_t>(std::strrchr(name, '/') - name));
    std::fprintf(stderr, "mkdir(\"%s\"): %s\n", shown(root, dir.c_str()).text,
                 std::strerror(err));
    return -1;
}

// Makes sure the directory of NAME exists, as ready_parents does, saying why when it does not.
// 0, 1 refused (said so), or -1 after a message.
int make_parents(cb_info *info, const char *name) {
    if (ready_parents(info, name) == 0)
        return 0;
    return say_unready(info, name, errno, info->local->root.met);
}

// Finds where the remote content MD of the entry E comes from when no local file holds it
// (LOCAL: 0 the local side does not hold it, 2 it should, under the local name N2, but no file
// holding it is left), and makes the local file from it with the attributes WANT (may be null):
// from the patch's item or the remote tree; a content found nowhere is skipped. 0, or -1 to
// stop.
int copy_from_elsewhere(merge_entry *e, const kolv_md *md, const kolv_attr *want, int local,
                        const kolv_name *n2) {
    cb_info *info = e->info;
    char d[33] = {0};
    const char *kind = nullptr;
    source src;
    fhex(md->digest, sizeof md->digest, d);
    int r = patch_source(info, d, md, &src, e->name);
    if (r < 0)
        return -1;
    if (r == 2) {
        info->left_out = true;
        return 0;
    }
    if (r == 1) {
        kind = "patch";
    } else if (info->remote &&
               (r = open_source(info->remote, e->name, path_of(e, REMOTE), &src, FROM_TREE)) !=
                   0) {
        if (r < 0) {
            std::fprintf(stderr, "open(\"%s\"): %s\n", src.where, std::strerror(errno));
            return -1;
        }
        src.verify = true;   // the remote tree may have changed since its snapshot
        kind = "tree";
    } else if (info->remote && errno == ELOOP) {
        say_link(info->remote, e->name);
        info->refused++;
        return 0;
    } else if (local == 2) {
        std::fprintf(stderr, "COPY: Local file <%s> vanished. Snapshot not up to date\n",
                     show_name(n2->path));
        info->left_out = true;
        return 0;
    } else {
        if (says_steps())
            std::fprintf(stderr, "COPY: File <%s> is missing.\n", show_name(e->name));
        return 0;
    }
    if (says_steps())
        std::fprintf(stderr, "COPY: Copying file <%s> from %s.\n", show_name(e->name), kind);
    int made = make_local(info, e->name, &src, md, want);
    count_made(e, &src, made);
    r = report_made(e, &src, md, made);
    release(&src);
    return r;
}

// Creates the local file of the entry E with the remote content MD on this thread: from a
// local file that holds it, else from the patch's item or the remote tree. The file gets the
// permission bits and modification time the remote side recorded for the name, when it did.
// 0, or -1 to stop.
int copy_entry(merge_entry *e, const kolv_md *md) {
    cb_info *info = e->info;
    kolv_name n2;
    source src;
    int r = make_parents(info, e->name);
    if (r != 0)
        return r < 0 ? -1 : 0;
    kolv_attr attr;
    const kolv_attr *want = nullptr;
    if (e->de->a.known && (r = get_attr_by_nrecno(info->c1, &e->de->a.nrecno, &attr)) != 0) {
        if (r < 0)
            return -1;
        want = &attr;
    }
    int made = -1;
    int local = copy_local(e, md, want, &src, &made, &n2);
    if (local < 0)
        return -1;
    if (local == 1) {
        count_made(e, &src, made);
        return report_made(e, &src, md, made);
    }
    return copy_from_elsewhere(e, md, want, local, &n2);
}

// ---- remote files made on the pool's workers -------------------------------------------------
// In a merge from a repository directory, a file whose content only the remote tree holds is
// opened there, digested and linked or copied into place on a worker of a pool, several at a
// time. The walk of the copy phase makes each file's directory, hands the files out in the
// diff's order, and takes each one's outcome in that order, saying just what one thread doing
// the same work would have said at that point; an entry that needs anything else first takes
// the outcomes of all those handed out before it. A job is a run of files of one directory,
// which holds one descriptor of that directory: the workers then mostly add names to different
// directories, which the system does one name at a time per directory, and the descriptors in
// use follow the jobs under way rather than the files.

// Files handed out ahead of the one whose outcome is taken next.
constexpr uint32_t MAKES_AHEAD = 16384;

// Files of one directory, at most, in one job.
constexpr uint32_t MAKES_PER_JOB = 1024;

// Descriptors the process keeps for everything but the jobs' directories: its tables, the
// trees' directories, and the files each worker has open.
constexpr rlim_t FDS_KEPT = 512;

// Jobs of one pool list; the list begins anew after so many (the pool's lists are bounded).
constexpr uint32_t MAKES_PER_LIST = 1u << 20;

enum make_outcome : uint8_t {
    NOT_RUN,        // the job gave up before it began: the run was interrupted
    NO_SOURCE,      // no regular file to open under the name (errno in ERR): looked at again
    OPEN_FAILED,    // the open failed with ERR
    ATTEMPTED,      // MADE holds make_at's result (or make_nothing's in a dry run)
};

// One remote file handed out: what the walk gives the job, and what the job found.
struct remote_make {
    std::string name;
    diff_entry de;
    size_t at = 0;
    kolv_md md{};              // the content the file must hold
    kolv_attr attr{};          // the attributes the remote side recorded, when HAS_ATTR
    bool has_attr = false;
    size_t leaf = 0;           // where the file's name in its directory begins in NAME
    uint32_t job = 0;          // the job that makes it
    make_outcome outcome = NOT_RUN;
    int made = -1;
    int err = 0;
    struct stat st{};          // the remote file as opened
    std::string note;          // what the job had to say about it
};

// The files of a job: FIRST, the number of the first one handed out, and COUNT of them, and
// the local directory they go into (-1 in a dry run), which the job closes when it is done.
struct make_job {
    uint32_t first = 0, count = 0;
    int dir = -1;
};

struct remote_makes {
    kolv_pool *pool = nullptr;
    std::vector<remote_make> slots;   // MAKES_AHEAD of them, by file number modulo their count
    std::vector<make_job> jobs;       // as many, by job number modulo their count (a job has a
                                      // file at least, so no more are under way)
    uint32_t begun = 0;               // files handed out in the current list
    uint32_t taken = 0;               // files whose outcome was taken
    uint32_t ready = 0;               // jobs made ready: the files from jobs[ready].first on
                                      // wait for their job to be made ready
    uint32_t waited = 0;              // jobs waited for
    uint32_t jobs_ahead = 0;          // jobs, at most, holding a directory at once
    bool local_files = true;          // the local snapshot holds a file (which may hold a
                                      // content wanted)
};

// True for the errors after which the serial copy looks for the file no more (open_source's 0).
bool no_source(int e) {
    return e == ENOENT || e == ENOTDIR || e == ELOOP || e == EISDIR || e == EINVAL;
}

// Opens the remote file of S beneath the pool's tree, never through a link, and makes the
// local file from it as make_local would, with what it has to say noted in S. Never prints and
// touches nothing of the merge's state but S.
void make_remote(remote_make *s, int dir, kolv_job_scope *scope) {
    s->outcome = NOT_RUN;
    if (interrupted || scope->stop->load())
        return;
    const char *name = s->name.c_str();
    source src;
    src.kind = FROM_TREE;
    src.verify = true;   // the remote tree may have changed since its snapshot
    src.fd = scope->held ? tree_open_read(scope->held, name, &src.st)
                         : tree_open_read_alone(scope->tree, name, &src.st);
    if (src.fd < 0) {
        s->err = errno;
        s->outcome = no_source(s->err) ? NO_SOURCE : OPEN_FAILED;
        return;
    }
    s->st = src.st;
    const kolv_attr *want = s->has_attr ? &s->attr : nullptr;
    if (dry_run()) {
        s->made = make_nothing(&src, &s->md, want, scope);
    } else {
        make_target to;
        to.dir = dir;
        to.leaf = name + s->leaf;
        to.scope = scope;
        s->made = make_at(&to, &src, &s->md, want);
    }
    s->err = errno;
    release(&src);
    s->note.swap(scope->note);
    scope->note.clear();
    s->outcome = ATTEMPTED;
}

// The job: makes the files of job J of the list in turn, then closes their directory.
void make_remotes(void *list, uint32_t j, kolv_job_scope *scope) {
    remote_makes *m = static_cast<remote_makes *>(list);
    make_job &job = m->jobs[j % m->jobs.size()];
    for (uint32_t k = 0; k < job.count; k++)
        make_remote(&m->slots[(job.first + k) % m->slots.size()], job.dir, scope);
    if (job.dir >= 0)
        close(job.dir);
    job.dir = -1;
}

// Takes the outcome of the job of S for the entry E, saying and counting what copy_entry would
// have for it. 0, or -1 to stop.
int take_made(merge_entry *e, remote_make *s, const std::string &note) {
    const kolv_attr *want = s->has_attr ? &s->attr : nullptr;
    switch (s->outcome) {
    case NOT_RUN:
        canceled();   // only an interrupt keeps a job from its work
        return -1;
    case NO_SOURCE:
        // Looked at again: the serial copy tells a link from a missing file, and the file
        // may be there by now.
        return copy_from_elsewhere(e, &s->md, want, 0, nullptr);
    case OPEN_FAILED:
        std::fprintf(stderr, "open(\"%s\"): %s\n", path_of(e, REMOTE), std::strerror(s->err));
        return -1;
    case ATTEMPTED:
        break;
    }
    if (says_steps())
        std::fprintf(stderr, "COPY: Copying file <%s> from tree.\n", show_name(e->name));
    std::fputs(note.c_str(), stderr);
    if (s->made == -2) {
        canceled();
        return -1;
    }
    source src;
    src.st = s->st;
    src.where = path_of(e, REMOTE);
    src.kind = FROM_TREE;
    count_made(e, &src, s->made);
    errno = s->err;
    return report_made(e, &src, &s->md, s->made);
}

// The first file handed out and not yet in a ready job.
uint32_t waiting_first(const remote_makes *m) {
    if (!m->ready)
        return 0;
    const make_job &last = m->jobs[(m->ready - 1) % m->jobs.size()];
    return last.first + last.count;
}

// Makes the files handed out since the last job a job, ready to run.
void close_job(remote_makes *m) {
    uint32_t first = waiting_first(m);
    if (first == m->begun)
        return;
    make_job &job = m->jobs[m->ready % m->jobs.size()];
    job.first = first;
    job.count = m->begun - first;
    pool_ready(m->pool, ++m->ready);
}

// Waits for the oldest file handed out and takes its outcome. 0, or -1 to stop.
int take_oldest(cb_info *info) {
    remote_makes *m = info->makes;
    uint32_t i = m->taken++;
    remote_make *s = &m->slots[i % m->slots.size()];
    if (s->job == m->ready)
        close_job(m);
    if (s->job == m->waited) {
        std::string note;   // each file keeps its own
        pool_wait(m->pool, m->waited++, &note);
    }
    merge_entry e;
    entry_init(&e, info, s->name.c_str(), &s->de, s->at);
    return take_made(&e, s, s->note);
}

// Takes the outcome of every file handed out, in order. 0, or -1 to stop.
int take_all(cb_info *info) {
    while (info->makes && info->makes->taken < info->makes->begun)
        if (take_oldest(info) < 0)
            return -1;
    return 0;
}

// Ends the jobs still under way, whose outcomes will not be taken: those not begun never run,
// those running give up (a file not complete is never named), and the directories of those
// that did not run, and of the one being formed, are closed.
void end_makes(remote_makes *m) {
    pool_end(m->pool);
    for (make_job &job : m->jobs) {
        if (job.dir >= 0)
            close(job.dir);
        job.dir = -1;
    }
    m->begun = m->taken = m->ready = m->waited = 0;
}

// Whether the content MD of the entry E comes from the remote tree alone: no local file and no
// patch item holds it, as copy_entry would find. 1 it does, 0 it may come from elsewhere, -1
// after a message.
int only_remote_holds(merge_entry *e, const kolv_md *md) {
    cb_info *info = e->info;
    int r = info->makes->local_files ? get_current_nrecno_by_md(info->c2, md, nullptr) : 0;
    if (r != 0)
        return r < 0 ? -1 : 0;
    char d[33] = {0};
    const char *path = nullptr;
    fhex(md->digest, sizeof md->digest, d);
    r = package_get_item(info->c1->package, d, 0, &path);
    return r < 0 ? -1 : r == 0;
}

// Whether the file NAME, whose leaf begins at LEAF, joins the job being formed: a job takes the
// files of one directory, up to a number.
bool joins_job(const remote_makes *m, const char *name, size_t leaf) {
    uint32_t first = waiting_first(m);
    if (first == m->begun || m->begun - first == MAKES_PER_JOB)
        return false;
    const remote_make &head = m->slots[first % m->slots.size()];
    return head.leaf == leaf && head.name.compare(0, leaf, name, leaf) == 0;
}

// Readies the job being formed and begins the next one, in the local directory DIR (-1 in a dry
// run), with a descriptor of its own, taken at once: the outcomes taken next may make files on
// this thread, which reuses the trees' descriptors. Once as many jobs as may hold a directory
// are under way, the outcomes of the oldest are taken first. 0, 1 when no descriptor is left
// (the file is made on this thread), or -1 to stop.
int begin_job(cb_info *info, int dir) {
    remote_makes *m = info->makes;
    close_job(m);
    if (dir >= 0 && (dir = fcntl(dir, F_DUPFD_CLOEXEC, 0)) < 0)
        return 1;
    while (m->ready - m->waited >= m->jobs_ahead && m->taken < m->begun) {
        if (take_oldest(info) < 0) {
            if (dir >= 0)
                close(dir);
            return -1;
        }
    }
    m->jobs[m->ready % m->jobs.size()].dir = dir;
    return 0;
}

// How many jobs may hold a directory at once: what the limit on open files leaves once the
// process's other descriptors are counted, or a quarter of a small limit.
uint32_t jobs_ahead_allowed() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 1;
    rlim_t room = rl.rlim_cur > 2 * FDS_KEPT ? rl.rlim_cur - FDS_KEPT : rl.rlim_cur / 4;
    return static_cast<uint32_t>(std::clamp<rlim_t>(room, 1, MAKES_AHEAD));
}

// Hands the entry E, with the remote content MD, to the pool's workers when only the remote
// tree holds its content, once its directory is made (or a dry run finds it could be made).
// 0 handed out (or refused, said so), 1 to be made on this thread, -1 to stop (after the
// outcomes of the jobs handed out before it were taken).
int hand_out(merge_entry *e, const kolv_md *md) {
    cb_info *info = e->info;
    remote_makes *m = info->makes;
    if (m->begun - m->taken == m->slots.size() && take_oldest(info) < 0)
        return -1;
    if (m->ready == MAKES_PER_LIST) {
        if (take_all(info) < 0)
            return -1;
        end_makes(m);
        pool_begin(m->pool, make_remotes, m);
    }
    int dir = -1;
    if (ready_parents(info, e->name, &dir) < 0) {
        // Said once the files handed out before it are: what was met may change meanwhile.
        int err = errno;
        std::string met = info->local->root.met;
        if (take_all(info) < 0)
            return -1;
        return say_unready(info, e->name, err, met.c_str()) < 0 ? -1 : 0;
    }
    remote_make *s = &m->slots[m->begun % m->slots.size()];
    s->has_attr = false;
    int r = 0;
    if (e->de->a.known && (r = get_attr_by_nrecno(info->c1, &e->de->a.nrecno, &s->attr)) > 0)
        s->has_attr = true;
    if (r >= 0)
        r = only_remote_holds(e, md);
    if (r <= 0) {
        if (r == 0)
            return 1;
        take_all(info);   // what those handed out before it have to say
        return -1;
    }
    const char *slash = std::strrchr(e->name, '/');
    size_t leaf = slash ? static_cast<size_t>(slash - e->name) + 1 : 0;
    if (!joins_job(m, e->name, leaf)) {
        r = begin_job(info, dry_run() ? -1 : dir);
        if (r != 0)
            return r;
    }
    s->name = e->name;
    s->leaf = leaf;
    s->de = *e->de;
    s->at = e->at;
    s->md = *md;
    s->made = -1;
    s->err = 0;
    s->note.clear();
    s->job = m->ready;
    m->begun++;
    return 0;
}

// Creates a local file with the remote content: handed to the pool's workers when only the
// remote tree holds it, else made on this thread once every file handed out before it is made.
int copy_phase(const kolv_name *name, const diff_entry *de, size_t at, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    merge_entry e;
    entry_init(&e, info, name->path, de, at);
    if (!creates(e.note))
        return 0;
    progress_count();
    const kolv_md *md = current_md(&de->a);
    if (md && info->makes) {
        int r = hand_out(&e, md);
        if (r <= 0)
            return r;
    }
    if (take_all(info) < 0)
        return -1;
    if (!md) {
        std::fputs("Diff invalid!\n", stderr);
        return -1;
    }
    return copy_entry(&e, md);
}

// The copy phase: with a remote tree, on a pool over it. 0, or -1 after a message.
int copy_walk(kolv_diff *diff, cb_info *info) {
    remote_makes makes;
    if (info->remote) {
        uint64_t files = 0;
        if (count_current_files(info->c2, &files) < 0)
            return -1;
        makes.local_files = files > 0;
        if (!(makes.pool = pool_open(info->remote)))
            return -1;
        makes.slots.resize(MAKES_AHEAD);
        makes.jobs.resize(MAKES_AHEAD);
        makes.jobs_ahead = jobs_ahead_allowed();
        pool_begin(makes.pool, make_remotes, &makes);
        info->makes = &makes;
    }
    int r = diff_foreach(diff, copy_phase, info);
    if (r >= 0)
        r = take_all(info);
    if (info->makes) {
        end_makes(&makes);
        pool_close(makes.pool);
        info->makes = nullptr;
    }
    return r;
}

// Gives the local file of a CHMOD entry the remote permission bits, through a descriptor of the
// file opened beneath the repository (never through a link), once it is found to hold the
// content both sides recorded; a file changed since the last update is left alone.
int chmod_phase(const kolv_name *name, const diff_entry *de, size_t at, void *p) {
    cb_info *info = static_cast<cb_info *>(p);
    merge_entry e;
    entry_init(&e, info, name->path, de, at);
    if (e.note->action != CHMOD)
        return 0;
    uint32_t remote = 0, local = 0;
    const kolv_md *md = current_md(&de->b);
    if (!md) {
        std::fputs("Diff invalid!\n", stderr);
        return -1;
    }
    if (entry_modes(&e, &remote, &local) < 0)
        return -1;
    struct stat st;
    int fd = tree_open_read(local_place(info, e.name), e.name, &st);
    if (fd < 0) {
        if (errno == ELOOP && info->local->root.met[0]) {
            say_link(&info->local->root, e.name);
            info->refused++;
            return 0;
        }
        std::fprintf(stderr, "MODE: Local file '%s' is gone: %s; left alone\n",
                     path_of(&e, LOCAL), std::strerror(errno));
        info->refused++;
        return 0;
    }
    int r = content_of(info, fd, &st, md);
    if (r == DIFFERS) {
        std::fprintf(stderr, "MODE: Local file '%s' changed since the last update; left alone\n",
                     path_of(&e, LOCAL));
        info->refused++;
    } else if (r == HOLDS) {
        if (says_steps())
            std::fprintf(stderr, "MODE: Setting mode of <%s> to %04o.\n", show_name(e.name),
                         remote);
        if (!dry_run() && fchmod(fd, remote) != 0) {
            std::fprintf(stderr, "fchmod(\"%s\"): %s\n", path_of(&e, LOCAL),
                         std::strerror(errno));
            r = -1;
        }
    }
    close(fd);
    return r < 0 ? -1 : 0;
}

// A directory at the top of the trash, emptied on a pool's worker: opened, and named for
// messages, on the owner's thread.
struct trash_dir {
    int dir = -1;          // the job takes it over
    bool job = false;      // a worker is to empty DIR
    std::string shown;
    int result = 0;
};

void empty_trash_dir(void *list, uint32_t i, kolv_job_scope *scope) {
    trash_dir &t = (*static_cast<std::vector<trash_dir> *>(list))[i];
    int dir = t.dir;
    t.dir = -1;
    if (t.job)
        t.result = dir_remove_contents(dir, t.shown.c_str(), &scope->note);
}

// Opens the directory NAME at the top of the trash for a worker to empty into *T; leaves T
// without a directory when NAME is no directory or cannot be opened, for tree_remove_all to
// remove (or report) on this thread.
void open_trash_dir(cb_info *info, const std::string &name, trash_dir *t) {
    char shown[4096];
    t->dir = openat(info->trash.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    t->job = t->dir >= 0;
    if (t->job)
        t->shown = tree_path(&info->trash, name.c_str(), shown, sizeof shown);
}

// Removes NAMES from the trash: the directories among them emptied on a pool's workers at
// once (removal mostly waits for the disk, so several at a time overlap those waits), each one
// then removed in the order of NAMES as one thread removing them would, its message said at
// that point; the first failure ends the removal. An interrupt that came before the removal
// begins keeps the trash. 0, or -1 after a message.
int remove_from_trash(cb_info *info, const std::vector<std::string> &names) {
    std::vector<trash_dir> dirs(names.size());
    for (size_t i = 0; i < names.size(); i++)
        open_trash_dir(info, names[i], &dirs[i]);
    // Nothing is removed yet: an interrupt that came before now keeps the whole trash.
    kolv_pool *pool = nullptr;
    int r = canceled() ? -1 : 0;
    if (r == 0 && (pool = pool_open(&info->trash))) {
        pool_begin(pool, empty_trash_dir, &dirs);
        pool_ready(pool, static_cast<uint32_t>(dirs.size()));
    }
    for (size_t i = 0; i < names.size() && r == 0; i++) {
        std::string note;
        if (pool && dirs[i].job)
            pool_wait(pool, static_cast<uint32_t>(i), &note);
        std::fputs(note.c_str(), stderr);
        r = dirs[i].result < 0 || tree_remove_all(&info->trash, names[i].c_str()) < 0 ? -1 : 0;
    }
    if (pool) {
        pool_end(pool);
        pool_close(pool);
    }
    for (trash_dir &t : dirs)
        if (t.dir >= 0)
            close(t.dir);
    return r;
}

// Empties the trash of what this run moved there: everything but the folders of earlier runs.
// This is the one step that cannot be undone: an interrupt that came before it keeps the trash,
// as --keep-trash would. 0, or -1 after a message.
int empty_trash(cb_info *info) {
    std::vector<std::string> names;
    if (tree_list(&info->trash, "", &names) < 0)
        return -1;
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string &n) { return n[0] == '.'; }),
                names.end());
    return remove_from_trash(info, names);
}

// Opens the local .kolv/trash as info->trash, made when missing; a dry run makes nothing and
// only names a missing trash for its messages. 1 opened, 0 missing (a dry run), -1 after a
// message.
int open_trash(cb_info *info) {
    int r = repo_open_sub(info->local, "trash", !dry_run(), &info->trash);
    if (r != 0)
        return r;
    char path[4096];
    if (!(info->trash.shown = strdup(repo_shown(info->local, "trash", path, sizeof path)))) {
        std::fprintf(stderr, "strdup(): %s\n", std::strerror(ENOMEM));
        return -1;
    }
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

int merge(kolv_db_context *c1, kolv_db_context *c2, kolv_repo *local, kolv_tree *remote,
          kolv_stats *stats, merge_patch_ahead *unpacked, kolv_held_messages *said) {
    cb_info info{};
    carried_contents carried;
    local_digests ahead;
    uint64_t current = 0;
    kolv_diff *diff = nullptr;
    bool made_trash = false;
    int r = -1, trash;

    info.c1 = c1;
    info.c2 = c2;
    info.local = local;
    info.remote = remote;
    info.trash.fd = -1;
    info.stats = stats;
    if (!remote) {
        info.carried = &carried;
        if (digest_patch(&info.carried, c1, unpacked, said) < 0)
            goto finish;
    }
    if (!(diff = make_diff(c1, c2)))
        goto finish;
    // Every name is checked, and the extent of the deletions, before the trash is made or
    // anything is asked or moved.
    if (diff_foreach(diff, check_phase, &info) < 0 || guard_mass_deletion(&info) < 0)
        goto finish;
    if ((trash = open_trash(&info)) < 0)
        goto finish;
    made_trash = !dry_run();
    info.cache = open_local_cache(local);
    if (trash > 0 && keep_earlier(&info) < 0)
        goto finish;
    // Every question is asked before anything in the tree changes.
    info.ahead = &ahead;
    if (start_local_digests(&info, diff) < 0)
        goto finish;
    progress_begin("names checked");
    r = diff_foreach(diff, plan_phase, &info) < 0 || plan_clashes(&info) < 0 ? -1 : 0;
    pool_close(ahead.pool);
    info.ahead = nullptr;
    if (r < 0)
        goto finish;
    r = -1;
    // A phase with nothing to act on is not walked; an interrupt is still seen by the next
    // walk or by the test before the trash is emptied.
    progress_begin("files merged");
    if ((info.removals && diff_foreach(diff, delete_phase, &info) < 0) ||
        (info.creations && copy_walk(diff, &info) < 0) ||
        (info.chmods && diff_foreach(diff, chmod_phase, &info) < 0))
        goto finish;
    progress_end();
    // The trash is kept with --keep-trash, and when a content that replaces a file moved there
    // could not be had.
    if (canceled())
        goto finish;
    if (!dry_run() && !args.keep_trash_flag && !info.left_out && empty_trash(&info) < 0)
        goto finish;
    if (info.refused)
        std::fprintf(stderr, "Not merged: %llu names (see above)\n",
                     static_cast<unsigned long long>(info.refused));
    if (stats) {
        if (count_current_files(c2, &current) < 0)
            goto finish;
        stats->unchanged = current - std::min(current, info.touched);
    }
    r = !dry_run() && (info.refused || info.unanswered || info.left_out) ? 1 : 0;
finish:
    progress_end();
    diff_free(diff);
    if (info.cache)
        md_cache_close(info.cache);
    tree_close(&info.trash);
    if (made_trash)
        tree_rmdir(&local->meta, "trash");
    return r < 0 ? -1 : r;
}
