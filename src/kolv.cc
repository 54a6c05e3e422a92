// kolv.cc — the program's entry point and command dispatch.
// Owns the choice of the one command to run, the checks of its arguments and of the snapshots'
// clocks, the snapshot file names they resolve to, the contexts opened, saved and freed around
// each command's worker, and the working directory it leaves and returns to.
#include "kolv.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <db.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include "anchor.h"
#include "cache.h"
#include "cleanup.h"
#include "cmdline.h"
#include "context.h"
#include "diff.h"
#include "dump.h"
#include "extract.h"
#include "forget.h"
#include "history.h"
#include "info.h"
#include "list.h"
#include "makepatch.h"
#include "merge.h"
#include "package.h"
#include "repo.h"
#include "signals.h"
#include "stats.h"
#include "update.h"
#include "util.h"

#ifndef KOLV_VERSION
#error "KOLV_VERSION is defined by the build, from the version in CMakeLists.txt"
#endif

namespace {

const char snapshot_name[] = "current.kolv";

// One line of the help text: the entry in columns 0-38, its description from column 39 on.
// A line with an entry and no description is printed as it stands; an empty line has neither.
struct help_line {
    const char *entry;
    const char *text;
};

const help_line help_lines[] = {
    {"General options:", nullptr},
    {"  -v --verbose", "Enable verbose operation"},
    {"  -T --local-temp", "Use temporary directory inside"},
    {"", "repository"},
    {"  --ignore-origin", "Don't warn if snapshot not local in"},
    {"", "update, merge, makepatch"},
    {"  --allow-mass-delete", "Let a merge delete most files, or an"},
    {"", "update record an empty tree"},
    {"  -z --compress", "Compress snapshots or patches"},
    {"  -p --progress", "Show progress"},
    {"  --ignore PATTERN", "Leave out names that PATTERN matches, as"},
    {"", "a line of .kolvignore would (repeatable)"},
    {"  --stats", "Print a summary at the end of update,"},
    {"", "merge and makepatch"},
    {nullptr, nullptr},
    {"General commands:", nullptr},
    {"  -h --help", "Print help and exit"},
    {"  -V --version", "Print version and exit"},
    {nullptr, nullptr},
    {"Specific commands:", nullptr},
    {"  --list SNAPSHOT", "List a repository snapshot"},
    {"    --show-deleted", "Show deleted entries of repository"},
    {"", "snapshot"},
    {"    --show-by-md", "Show files by message digests"},
    {"    --show-times", "Show first and last seen times"},
    {"    --sort", "Sort chronologically"},
    {"    -0 --null", "End each record with NUL instead of"},
    {"", "newline (also for --diff)"},
    {nullptr, nullptr},
    {"  --info SNAPSHOT", "Show information about a repository or"},
    {"", "snapshot"},
    {nullptr, nullptr},
    {"  --history SNAPSHOT", "Show history of a repository or snapshot"},
    {nullptr, nullptr},
    {"  --dump SNAPSHOT", "Show a structure dump of a repository or"},
    {"", "snapshot"},
    {nullptr, nullptr},
    {"  --update DIRECTORY", "Update (or create) a repository snapshot"},
    {"    -SSTRING --snapshot=STRING", "Use a different snapshot file than the"},
    {"", "one contained in the repository"},
    {"    -CSTRING --cache=STRING", "Use a different cache file than the one"},
    {"", "contained in the repository"},
    {"    --no-cache", "Don't use a message digest cache"},
    {"    --no-purge", "Don't purge obsolete entries from cache"},
    {"", "after update run"},
    {"    --ro-cache", "Use read only cache"},
    {"    --check-dev", "Store information about the device where"},
    {"", "a file resides in the MD cache"},
    {nullptr, nullptr},
    {"  --diff SNAPSHOT SNAPSHOT", "Show difference between two repositories"},
    {"", "or snapshots"},
    {"    --sizes -s", "Show sizes for files to copy (works only"},
    {"", "with repositories)"},
    {"    --human-readable -H", "Show sizes in human readable from"},
    {"    --exit-code", "Exit with 1 when the two differ, 0 when"},
    {"", "they do not, 2 on trouble"},
    {"  --merge SNAPSHOT DIRECTORY", "Merge a snapshot into a repository"},
    {"", "(perform deletes, renames only)"},
    {"  --merge PATCH DIRECTORY", "Merge a patch into a repository"},
    {"  --merge DIRECTORY DIRECTORY", "Merge a repository into a repository"},
    {"    -n --dry-run", "Show what the merge would do, change"},
    {"", "nothing"},
    {"    -q --question", "Ask a question before each action"},
    {"    -P --prune-empty", "Prune empty directories"},
    {"    --keep-trash", "Don't empty trash"},
    {"    --check-md", "Check message digest of files prior to"},
    {"", "deletion or replacement"},
    {"    --always-copy", "Always copy instead of hard link"},
    {"    --hard-links", "Hard link equal files instead of"},
    {"", "copying them"},
    {"    --allow-clock-skew", "Merge even when a snapshot's time lies"},
    {"", "in the future"},
    {nullptr, nullptr},
    {"  --makepatch DIRECTORY SNAPSHOT", "Make a patch against the specified"},
    {"", "repository"},
    {"    -oSTRING --output-file=STRING", "Write output to specified file instead"},
    {"", "of STDOUT"},
    {"    --include-all", "Include files in patch which do exist on"},
    {"", "the other side under a "},
    {"", "different name"},
    {nullptr, nullptr},
    {"  --extract SNAPSHOT", "Extract the contents of a snapshot or"},
    {"", "patch"},
    {"    -DSTRING --output-directory=STRING", "Write output to specified directory"},
    {nullptr, nullptr},
    {"  --cleanup DIRECTORY", "Remove kolv info from repository"},
    {"    -lINT --cleanup-level=INT", "1 - just remove temporary data and trash"},
    {"", "    (default)"},
    {"", "2 - remove MD cache as well"},
    {"", "3 - remove all kolv data"},
    {nullptr, nullptr},
    {"  --forget SNAPSHOT", "Repackage snapshot dropping outdated"},
    {"", "information"},
    {"    --remember DAYS", "Information of how many days should be"},
    {"", "kept? (defaults to 180)"},
};

void version(const char *argv0) {
    int major = 0, minor = 0, patch = 0;
    db_version(&major, &minor, &patch);
    fprintf(stderr,
            "%s " KOLV_VERSION "\nCompiled with %i Bit off_t.\n"
            "Compiled with zlib %s, linked to zlib %s.\n"
            "Compiled with libdb %i.%i.%i, linked to libdb %i.%i.%i\nSVN Revision 105\n"
            "Compiled with extended attribute support: no\nUsing sendfile(): no\n",
            argv0, (int)(sizeof(off_t) * 8), ZLIB_VERSION, zlibVersion(), DB_VERSION_MAJOR,
            DB_VERSION_MINOR, DB_VERSION_PATCH, major, minor, patch);
}

const char *base_name(const char *argv0) {
    const char *slash = strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

// Writes the help text to F with ARGV0 as the program name.
void help(FILE *f, const char *argv0) {
    fprintf(f, "%s -- Synchronize File Repositories\n\n", argv0);
    fprintf(f, "Usage: %s [options...] <command> [arguments...]\n\n", argv0);
    for (const help_line &l : help_lines) {
        if (!l.entry)
            fprintf(f, "\n");
        else if (!l.text)
            fprintf(f, "%s\n", l.entry);
        else
            fprintf(f, "%-39s%s\n", l.entry, l.text);
    }
}

bool is_dir(const char *path) {
    return isdirectory(path) == 1;
}

// True when PATH is a directory. Else says so with FMT, or, when PATH exists but cannot be
// examined, with the system's reason (it is then not known to be no directory).
bool need_dir(const char *path, const char *fmt) {
    int d = isdirectory(path);
    if (d == 1)
        return true;
    if (d < 0 && errno != ENOENT)
        fprintf(stderr, "stat(%s) failed: %s\n", path, strerror(errno));
    else
        fprintf(stderr, fmt, path);
    return false;
}

// Makes packages keep their temporary files in DIR's .kolv/tmp when --local-temp is set: the
// package layer reaches that directory only through its descriptor, and TMPDIR (for the
// database library's own temporary files) names it absolutely, so that it stays reachable
// while a command works in another directory. -1 after a message when .kolv or its tmp is a
// link or no directory.
int apply_local_temp(const char *dir) {
    if (!args.local_temp_flag)
        return 0;
    kolv_repo r;
    kolv_tree tmp;
    if (repo_open(&r, dir, 1) < 0)
        return -1;
    int found = repo_open_sub(&r, "tmp", 1, &tmp);
    if (found > 0) {
        package_set_temp_dir(tmp.fd, tmp.shown);
        char resolved[PATH_MAX];
        set_tmp_dir(realpath(tmp.shown, resolved) ? resolved : tmp.shown);
        tree_close(&tmp);
    }
    repo_close(&r);
    return found > 0 ? 0 : -1;
}

// The working directory that a command left to work in another one, held by its descriptor so
// that it is found again however long its name.
struct saved_cwd {
    int fd = -1;
};

// Holds the working directory in *SAVED and changes to DIR, which MAKE creates first when it
// is missing (a failure shows in the change). 0, or -1 after a message with nothing held. The
// descriptor is a path one: a working directory that may be searched but not read is still
// one to come back to.
int enter_directory(saved_cwd *saved, const char *dir, bool make) {
    saved->fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (saved->fd < 0) {
        fprintf(stderr, "open(\".\"): %s\n", strerror(errno));
        return -1;
    }
    if (make)
        mkdir(dir, 0777);
    if (chdir(dir) != 0) {
        fprintf(stderr, "Failed to chdir() to directory %s: %s\n", dir, strerror(errno));
        close(saved->fd);
        saved->fd = -1;
        return -1;
    }
    return 0;
}

// Returns to the directory held in *SAVED, when one is, and lets it go. 0, or -1 after a
// message.
int leave_directory(saved_cwd *saved) {
    if (saved->fd < 0)
        return 0;
    int r = 0;
    if (fchdir(saved->fd) != 0) {
        fprintf(stderr, "Failed to fchdir() back to the working directory: %s\n",
                strerror(errno));
        r = -1;
    }
    close(saved->fd);
    saved->fd = -1;
    return r;
}

// The snapshot an argument stands for: the .kolv/current.kolv of a repository, reached through
// the repository's descriptors and never through a link, or a file as the user named it.
struct snapshot_ref {
    char *name = nullptr;   // as messages name it, and as two arguments are compared
    kolv_repo repo{};       // the repository, for a repository argument
    bool in_repo = false;
};

void release(snapshot_ref *ref) {
    free(ref->name);
    ref->name = nullptr;
    if (ref->in_repo)
        repo_close(&ref->repo);
    ref->in_repo = false;
}

// Resolves ARG into REF: a repository directory stands for the snapshot in its .kolv (made when
// missing unless KEEP is set), a regular file or a name that does not exist for itself. 0, or
// -1 after a message.
int resolve(const char *arg, snapshot_ref *ref, bool keep = false) {
    struct stat st;
    char shown[4096];
    const char *name = arg;
    if (stat(arg, &st) != 0) {
        if (errno != ENOENT) {
            fprintf(stderr, "stat(%s) failed: %s\n", arg, strerror(errno));
            return -1;
        }
    } else if (S_ISDIR(st.st_mode)) {
        if (repo_open(&ref->repo, arg, keep ? 0 : 1) < 0)
            return -1;
        ref->in_repo = true;
        name = repo_shown(&ref->repo, snapshot_name, shown, sizeof shown);
    } else if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "<%s> is not a valid kolv snapshot\n", arg);
        return -1;
    }
    if (!(ref->name = gengetopt_strdup(name))) {
        fprintf(stderr, "strdup(): %s\n", strerror(ENOMEM));
        release(ref);
        return -1;
    }
    return 0;
}

// Opens the snapshot of REF; a repository without .kolv (left so by resolve) has none, which
// opening it by its name says.
kolv_db_context *open_snapshot(snapshot_ref *ref, int force) {
    if (ref->in_repo && ref->repo.meta.fd >= 0)
        return db_context_open_at(ref->repo.meta.fd, snapshot_name, ref->name, force);
    return db_context_open(ref->name, force);
}

// Where open_snapshot opens the snapshot of REF from.
kolv_snapshot_place place_of(const snapshot_ref *ref, int force) {
    if (ref->in_repo && ref->repo.meta.fd >= 0)
        return {ref->repo.meta.fd, snapshot_name, ref->name, force};
    return {-1, ref->name, ref->name, force};
}

int save_snapshot(kolv_db_context *c, snapshot_ref *ref) {
    if (ref->in_repo)
        return db_context_save_at(c, ref->repo.meta.fd, snapshot_name, ref->name);
    return db_context_save(c, ref->name);
}

// The two snapshots that diff, merge and makepatch compare: the first argument's and the
// second's.
struct snapshot_pair {
    snapshot_ref n1, n2;
    kolv_db_context *c1 = nullptr, *c2 = nullptr;
};

// Resolves the two arguments of COMMAND into P, refusing names that are equal as strings with
// "ERROR: COMMAND command requires two distinct snapshots...", then opens the first snapshot
// and the second in turn (the first one's tables verified while the second is unpacked);
// FIRST_OK, when given, vets the first before the second is opened, which waits for it.
// AHEAD, when given, is a step taken on the first while the second one's tables are verified.
// A dry run makes no .kolv in a repository that lacks one. 0, or -1 after a message;
// close_pair() releases whatever was taken either way.
int open_pair(const char *command, snapshot_pair *p,
              int (*first_ok)(kolv_db_context *) = nullptr, kolv_open_ahead *ahead = nullptr) {
    bool keep = args.dry_run_flag;
    if (resolve(args.inputs[0], &p->n1, keep) < 0 || resolve(args.inputs[1], &p->n2, keep) < 0)
        return -1;
    if (strcmp(p->n1.name, p->n2.name) == 0) {
        fprintf(stderr, "ERROR: %s command requires two distinct snapshots as arguments\n",
                command);
        return -1;
    }
    if (!first_ok) {
        kolv_snapshot_place first = place_of(&p->n1, 0), second = place_of(&p->n2, 0);
        return db_context_open_two(&first, &second, &p->c1, &p->c2, ahead);
    }
    if (!(p->c1 = open_snapshot(&p->n1, 0)) || first_ok(p->c1) < 0)
        return -1;
    return (p->c2 = open_snapshot(&p->n2, 0)) ? 0 : -1;
}

void close_pair(snapshot_pair *p) {
    db_context_free(p->c1);
    db_context_free(p->c2);
    p->c1 = p->c2 = nullptr;
    release(&p->n1);
    release(&p->n2);
}

// How far a snapshot's time may lie ahead of the local clock before it is taken for a wrong
// clock rather than two clocks set a little apart.
constexpr int64_t clock_slack = 300;

// Local time T as "YYYY-MM-DD HH:MM:SS" into BUF.
const char *local_time(time_t t, char *buf, size_t size) {
    struct tm tm;
    if (!localtime_r(&t, &tm) || strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        snprintf(buf, size, "%lld", (long long)t);
    return buf;
}

// Warns when the snapshot C of REF was last updated later than NOW allows: more than
// clock_slack seconds later, or later at all for a repository's own snapshot last updated on
// this host, whose time came from this very clock. A snapshot with no version yet has no
// time of its own. 1 warned, 0 not, -1 after a message.
int clock_ahead(const snapshot_ref *ref, kolv_db_context *c, time_t now) {
    int64_t ahead = (int64_t)c->timestamp - (int64_t)now;
    if (c->version == 0 || ahead <= 0)
        return 0;
    if (ahead <= clock_slack) {
        int local = ref->in_repo ? db_context_origin_local(c) : 0;
        if (local <= 0)
            return local;
    }
    char then[64], here[64];
    fprintf(stderr,
            "WARNING: %s was last updated at %s, later than the time here (%s): one of the two "
            "clocks is wrong\n",
            ref->name, local_time(c->timestamp, then, sizeof then),
            local_time(now, here, sizeof here));
    return 1;
}

// A later time on one side makes its deletions and changes look newer than they are, so
// diff and merge check both snapshots first. 1 when either was warned about, 0, or -1.
int clocks_ahead(const snapshot_pair *p) {
    time_t now = time(nullptr);
    int a = clock_ahead(&p->n1, p->c1, now);
    int b = a < 0 ? -1 : clock_ahead(&p->n2, p->c2, now);
    return a < 0 || b < 0 ? -1 : a || b;
}

// Checks the snapshot's origin unless --ignore-origin is set. 0 to go on.
int origin_ok(kolv_db_context *c) {
    if (args.ignore_origin_flag)
        return 0;
    return db_context_origin_warn(c) == 0 ? 0 : -1;
}

// Where an argument stands among several: the output of each is then headed by its name, and
// the next one's is set apart by an empty line.
struct input_place {
    bool several;
    bool last;
};

void print_heading(input_place at, const char *name) {
    if (at.several)
        fprintf(stderr, "*** %s ***\n", name);
}

void print_separator(input_place at) {
    if (at.several && !at.last)
        fprintf(stderr, "\n");
}

// Runs ONE(argument, place) on every argument in turn and stops at the first that does not
// return 0, returning what it returned. NONE is the warning when there is no argument at all.
template <typename Each>
int for_each_input(const char *none, Each one) {
    unsigned n = args.inputs_num;
    if (n == 0) {
        fputs(none, stderr);
        return 0;
    }
    for (unsigned i = 0; i < n; i++) {
        int r = one(args.inputs[i], input_place{n > 1, i + 1 == n});
        if (r != 0)
            return r;
    }
    return 0;
}

// Lists the difference of the two arguments. 1 when it lists any entry, 0 when none, -1 after
// a message.
int list_difference() {
    int r = -1;
    size_t entries = 0;
    snapshot_pair p;
    kolv_diff *diff = nullptr;

    if (args.inputs_num != 2) {
        fprintf(stderr, "ERROR: Need exactly two repository snapshots for diff command\n");
        return -1;
    }
    const char *a1 = args.inputs[0], *a2 = args.inputs[1];
    if (is_dir(a1) && apply_local_temp(a1) < 0)
        return -1;
    if (open_pair("diff", &p) < 0 || clocks_ahead(&p) < 0)
        goto finish;
    if (!(diff = make_diff(p.c1, p.c2)))
        goto finish;
    if (list_diff(p.c1, p.c2, diff, is_dir(a1) ? a1 : nullptr, is_dir(a2) ? a2 : nullptr,
                  &entries) >= 0)
        r = entries > 0;
finish:
    diff_free(diff);
    close_pair(&p);
    return r;
}

// The diff's status: 0, or 1 on trouble; with --exit-code, as scripts test it, 0 when the two
// sides are in step, 1 when they differ, 2 on trouble.
int cmd_diff() {
    int r = list_difference();
    if (!args.exit_code_flag)
        return r < 0 ? 1 : 0;
    return r < 0 ? 2 : r;
}

// Opens the digest cache for the update of the repository R: none with --no-cache or when it
// does not open. The repository's own cache is reached through its .kolv's descriptor; -1
// after a message when it is a link or no regular file.
int open_cache(kolv_repo *r, kolv_md_cache **cache) {
    char name[4096];
    *cache = nullptr;
    if (args.no_cache_flag)
        return 0;
    if (args.cache_given) {
        *cache = md_cache_open(args.cache_arg, args.ro_cache_flag);
        return 0;
    }
    if (repo_check_file(r, "md-cache") < 0)
        return -1;
    *cache = md_cache_open(fd_name(r->meta.fd, "md-cache", name, sizeof name),
                           args.ro_cache_flag);
    return 0;
}

// With --stats, the summary of the update of DIR into C from the version BEFORE on standard
// output; headed by the directory's name when several are updated. 0, or -1 (reported).
int print_update_stats(kolv_stats *stats, kolv_db_context *c, uint32_t before, const char *dir,
                       input_place at) {
    if (!args.stats_flag)
        return 0;
    if (stats_of_update(stats, c, before) < 0)
        return -1;
    if (at.several)
        printf("*** %s ***\n", dir);
    stats_print(stats, stdout);
    if (at.several && !at.last)
        printf("\n");
    return 0;
}

// Updates one repository directory. 0, or 1 with its snapshot left as it was.
int update_one(const char *dir, input_place at) {
    int r = 1, scanned;
    uint64_t held = 0;
    uint32_t before = 0;
    saved_cwd cwd;
    snapshot_ref name, repo;
    kolv_db_context *c = nullptr;
    kolv_md_cache *cache = nullptr;
    kolv_stats stats;

    stats_begin(&stats);
    if (!need_dir(dir, "%s is not a directory\n"))
        return 1;
    if (apply_local_temp(dir) < 0)
        return 1;
    if (resolve(dir, &repo) < 0)
        return 1;
    if (args.snapshot_given && resolve(args.snapshot_arg, &name) < 0)
        goto finish;
    if (!(c = open_snapshot(args.snapshot_given ? &name : &repo, 1)))
        goto finish;
    if (origin_ok(c) < 0 || db_context_fix_origin(c) < 0)
        goto finish;
    before = c->version;
    if (open_cache(&repo.repo, &cache) < 0)
        goto finish;
    if (enter_directory(&cwd, dir, false) < 0)
        goto finish;
    // Unless told otherwise, a tree without any file is not recorded over one that had files.
    scanned = update(c, cache, args.allow_mass_delete_flag ? nullptr : &held);
    if (leave_directory(&cwd) < 0 || scanned < 0)
        goto finish;
    if (scanned > 0) {
        fprintf(stderr,
                "Refusing to record an empty tree in %s: its snapshot holds %llu file%s; pass "
                "--allow-mass-delete if they are really gone\n",
                dir, (unsigned long long)held, held == 1 ? "" : "s");
        goto finish;
    }
    // The purge reads the cache while the snapshot is saved.
    if (!args.no_purge_flag && cache)
        md_cache_vacuum_ahead(cache);
    if (save_snapshot(c, args.snapshot_given ? &name : &repo) < 0)
        goto finish;
    if (!args.no_purge_flag && cache)
        md_cache_vacuum(cache);
    if (print_update_stats(&stats, c, before, dir, at) < 0)
        goto finish;
    r = 0;
finish:
    leave_directory(&cwd);
    db_context_free(c);
    // The cache is reached through the repository's descriptor, which it needs until it closes.
    if (cache)
        md_cache_close(cache);
    release(&name);
    release(&repo);
    return r;
}

const char no_update_target[] = "WARNING: No repository to update specified!\n";

int cmd_update() {
    if (args.snapshot_given && args.inputs_num != 1) {
        if (args.inputs_num == 0)
            fputs(no_update_target, stderr);
        fprintf(stderr, "ERROR: If a snapshot file is specified only a single directory name "
                        "is accepted!\n");
        return 1;
    }
    return for_each_input(no_update_target, update_one);
}

int cmd_merge() {
    int r = 1, source_dir = 0, ahead, merged;
    merge_patch_ahead *patch = nullptr;
    kolv_open_ahead unpack = {nullptr, nullptr, {}};
    snapshot_pair p;
    kolv_tree remote;
    kolv_stats stats;
    remote.fd = -1;
    remote.shown = nullptr;
    stats_begin(&stats);

    if (args.inputs_num != 2) {
        fprintf(stderr, "ERROR: Need exactly one repository snapshot and one repository for "
                        "merge command\n");
        return 1;
    }
    const char *source = args.inputs[0], *target = args.inputs[1];
    if (!need_dir(target, "ERROR: %s is not a directory\n"))
        return 1;
    if (apply_local_temp(target) < 0)
        return 1;
    // A patch file's contents are unpacked while the repository's snapshot is checked; a patch
    // on standard input is read only in its turn, behind any question asked meanwhile.
    if (strcmp(source, "-") != 0 && isdirectory(source) == 0)
        patch = merge_ahead_new();
    unpack = {merge_unpack_ahead, patch, {}};
    if (open_pair("merge", &p, nullptr, patch ? &unpack : nullptr) < 0 ||
        (ahead = clocks_ahead(&p)) < 0)
        goto finish;
    if (ahead && !args.allow_clock_skew_flag) {
        fprintf(stderr, "ERROR: Not merging while a snapshot's time lies in the future; check "
                        "the clocks, or pass --allow-clock-skew\n");
        goto finish;
    }
    if (origin_ok(p.c2) < 0)
        goto finish;
    // A source directory whose kind cannot be told would be taken for a snapshot, and the
    // merge would skip every content it has to copy from the tree.
    if ((source_dir = isdirectory(source)) < 0 && errno != ENOENT) {   // "-" does not exist
        fprintf(stderr, "stat(%s) failed: %s\n", source, strerror(errno));
        goto finish;
    }
    if (source_dir > 0 && tree_open(&remote, source) != 0) {
        fprintf(stderr, "open(\"%s\"): %s\n", source, strerror(errno));
        goto finish;
    }
    merged = merge(p.c1, p.c2, &p.n2.repo, source_dir > 0 ? &remote : nullptr,
                   args.stats_flag ? &stats : nullptr, patch, &unpack.said);
    // A merge that went through, if not for every name, did what the summary counts.
    if (merged >= 0 && args.stats_flag)
        stats_print(&stats, stdout);
    r = merged == 0 ? 0 : 1;
finish:
    db_context_drop_held(&unpack.said);
    merge_ahead_free(patch);
    tree_close(&remote);
    close_pair(&p);
    return r;
}

// The patch goes to standard output unless --output-file names a file.
bool patch_to_stdout() {
    return !args.output_file_given || !strcmp(args.output_file_arg, "-");
}

// Writes the patch C1 to --output-file or standard output, never to a terminal. 0 written, 1
// refused (said so), -1 after a message.
int write_patch(kolv_db_context *c1) {
    if (patch_to_stdout() && isatty(STDOUT_FILENO)) {
        fprintf(stderr, "Sorry, I am not going to write the patch data to a tty.\n");
        return 1;
    }
    return db_context_save(c1, args.output_file_given ? args.output_file_arg : nullptr) < 0 ? -1
                                                                                           : 0;
}

int cmd_makepatch() {
    int r = 1, written;
    snapshot_pair p;
    kolv_stats stats;
    stats_begin(&stats);

    if (args.inputs_num != 2) {
        fprintf(stderr, "ERROR: Need exactly one repository and one repository snapshot for "
                        "makepatch command\n");
        return 1;
    }
    const char *local = args.inputs[0];
    if (!need_dir(local, "ERROR: %s is not a directory\n"))
        return 1;
    if (apply_local_temp(local) < 0)
        return 1;
    // The local snapshot's origin is asked about before the other snapshot is read.
    if (open_pair("makepatch", &p, origin_ok) < 0)
        goto finish;
    if (makepatch(p.c1, p.c2, &p.n1.repo.root, args.stats_flag ? &stats : nullptr) < 0)
        goto finish;
    if ((written = write_patch(p.c1)) < 0)
        goto finish;
    // The summary of a patch written to standard output goes beside it, to standard error.
    if (written == 0 && args.stats_flag)
        stats_print(&stats, patch_to_stdout() ? stderr : stdout);
    r = 0;
finish:
    close_pair(&p);
    return r;
}

// Removes kolv's data from one repository directory. 0 or 1.
int cleanup_one(const char *dir, input_place at) {
    if (!need_dir(dir, "%s is not a directory\n"))
        return 1;
    print_heading(at, dir);
    if (cleanup(dir) < 0)
        return 1;
    print_separator(at);
    return 0;
}

// Thins the history of one snapshot into a fresh one that then replaces it. 0 or 1.
int forget_one(const char *arg, input_place at) {
    int r = 1;
    snapshot_ref name;
    kolv_db_context *c = nullptr, *target = nullptr;

    if (is_dir(arg) && apply_local_temp(arg) < 0)
        return 1;
    if (resolve(arg, &name) < 0)
        return 1;
    if (!(c = open_snapshot(&name, 0)) || !(target = db_context_open(nullptr, 1)))
        goto finish;
    print_heading(at, name.name);
    if (forget(c, target) < 0)
        goto finish;
    print_separator(at);
    db_context_free(c);
    c = nullptr;
    if (save_snapshot(target, &name) < 0)
        goto finish;
    r = 0;
finish:
    db_context_free(c);
    db_context_free(target);
    release(&name);
    return r;
}

const char no_snapshot_given[] = "WARNING: No repository or snapshot to specified!\n";

// Runs FUNC on the snapshot of the argument ARG; with INTO_OUTPUT_DIR (extract) and
// --output-directory, inside that directory, made when missing. 0, 1 when the argument failed,
// -1 when the working directory could not be kept.
int view_one(int (*func)(kolv_db_context *), bool into_output_dir, const char *arg,
             input_place at) {
    int r = 1;
    saved_cwd cwd;
    snapshot_ref name;
    kolv_db_context *c = nullptr;

    if (is_dir(arg) && apply_local_temp(arg) < 0)
        return 1;
    if (resolve(arg, &name) < 0)
        return 1;
    if (!(c = open_snapshot(&name, 0)))
        goto finish;
    print_heading(at, name.name);
    if (into_output_dir && args.output_directory_given &&
        enter_directory(&cwd, args.output_directory_arg, true) < 0) {
        r = -1;
        goto finish;
    }
    if (func(c) < 0)
        goto finish;
    if (leave_directory(&cwd) < 0) {
        r = -1;
        goto finish;
    }
    print_separator(at);
    r = 0;
finish:
    leave_directory(&cwd);
    db_context_free(c);
    release(&name);
    return r;
}

// Runs FUNC on the snapshot of every argument in turn (see view_one).
int view_each(int (*func)(kolv_db_context *), bool into_output_dir) {
    return for_each_input(no_snapshot_given, [=](const char *arg, input_place at) {
        return view_one(func, into_output_dir, arg, at);
    });
}

void free_args(void) {
    cmdline_parser_free(&args);
}

// The commands in their order of precedence: the first one given runs.
struct command {
    const int *flag;
    int (*run)();
};

const command commands[] = {
    {&args.list_flag, [] { return view_each(list, false); }},
    {&args.info_flag, [] { return view_each(info, false); }},
    {&args.history_flag, [] { return view_each(history, false); }},
    {&args.diff_flag, cmd_diff},
    {&args.update_flag, cmd_update},
    {&args.merge_flag, cmd_merge},
    {&args.dump_flag, [] { return view_each(dump, false); }},
    {&args.extract_flag, [] { return view_each(extract, true); }},
    {&args.makepatch_flag, cmd_makepatch},
    {&args.cleanup_flag,
     [] { return for_each_input("WARNING: No repository specified!\n", cleanup_one); }},
    {&args.forget_flag, [] { return for_each_input(no_snapshot_given, forget_one); }},
};

// Runs the command C. --dry-run promises that nothing changes: a command without a dry run of
// its own is refused rather than run for real.
int run_command(const command &c) {
    if (args.dry_run_flag && c.run != cmd_merge) {
        fprintf(stderr, "ERROR: --dry-run works only with --merge\n");
        return 1;
    }
    return c.run();
}

}  // namespace

int kolv_main(int argc, char **argv) {
    const char *name = base_name(argc > 0 && argv[0] ? argv[0] : "kolv");

    install_signal_handlers();
    cmdline_parser(argc, argv, &args);
    atexit(free_args);

    if (args.help_given) {
        help(stdout, name);
        return 0;
    }
    if (args.version_given) {
        version(name);
        return 0;
    }
    for (const command &c : commands)
        if (*c.flag)
            return run_command(c);
    help(stderr, name);
    return 1;
}
