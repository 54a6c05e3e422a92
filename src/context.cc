// context.cc — the open snapshot: its package, its eight tables and its three header values.
// Opening unpacks the snapshot's own items in their stored order, and nothing behind them, and
// opens each table on its item file; saving flushes the tables, rewrites the text items and
// writes the whole package.
#include "context.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "anchor.h"
#include "dbstruct.h"
#include "package.h"
#include "table.h"
#include "util.h"

namespace {

enum { HOST_MAX = 256, LINE_MAX_CHARS = 255 };

struct table_item {
    const char *item;
    int dupsort;
    int recno;
    DB *kolv_db_context::*handle;
};

// The order in which the tables are stored in a snapshot and therefore opened.
const table_item open_order[] = {
    {"id_meta", 0, 0, &kolv_db_context::db_id_meta},
    {"md_nrecno", 1, 0, &kolv_db_context::db_md_nrecno},
    {"nrecno_md", 1, 0, &kolv_db_context::db_nrecno_md},
    {"nrecno_lastmd", 0, 0, &kolv_db_context::db_nrecno_lastmd},
    {"md_lastnrecno", 0, 0, &kolv_db_context::db_md_lastnrecno},
    {"version_timestamp", 0, 0, &kolv_db_context::db_version_timestamp},
    {"nhash_nrecno", 1, 0, &kolv_db_context::db_nhash_nrecno},
    {"nrecno_name", 0, 1, &kolv_db_context::db_nrecno_name},
};

// The items of a snapshot, which every snapshot stores first: the three text items, then the
// tables in open order. Whatever follows them (a patch's contents) is not read to open it.
const char *const snapshot_items[] = {
    "timestamp",     "version",       "origin",            "id_meta",
    "md_nrecno",     "nrecno_md",     "nrecno_lastmd",     "md_lastnrecno",
    "version_timestamp", "nhash_nrecno", "nrecno_name",   nullptr,
};
constexpr unsigned long SNAPSHOT_ITEMS = sizeof snapshot_items / sizeof *snapshot_items - 1;
static_assert(SNAPSHOT_ITEMS == 3 + sizeof open_order / sizeof *open_order);

// Finds the snapshot item NAME, creating it when missing (its file is not). Unpacks only
// snapshot items: an item of another name ends the lookup, NAME then counts as missing.
int get_snapshot_item(package *p, const char *name, const char **path) {
    return package_get_leading_item(p, name, snapshot_items, 1, path);
}

// The ignore rules the latest update used: a text item behind the snapshot's own, which
// readers that know only those never unpack. It is written only when there are rules, and
// only while the package keeps within what such readers accept (write_rules_item).
const char ignore_item[] = "ignore";

// The attribute table's item. A snapshot stores it after its other items, and a patch after its
// contents too: a reader that knows only the items above never unpacks it on its way to them,
// so it never counts against the items such a reader lets a package yield.
const char ATTR_ITEM[] = "nrecno_attr";

// The items that may follow a snapshot's own before anything else (a patch's contents): the
// rules, then, in a snapshot file, the attribute table.
const char *const leading_items[] = {
    "timestamp",     "version",       "origin",            "id_meta",
    "md_nrecno",     "nrecno_md",     "nrecno_lastmd",     "md_lastnrecno",
    "version_timestamp", "nhash_nrecno", "nrecno_name",   ignore_item, ATTR_ITEM, nullptr,
};
enum : unsigned { IGNORE_ITEM_MAX = 16u << 20 };

// The order in which the tables are flushed and closed.
DB *kolv_db_context::*const close_order[] = {
    &kolv_db_context::db_id_meta,       &kolv_db_context::db_md_nrecno,
    &kolv_db_context::db_nrecno_md,     &kolv_db_context::db_md_lastnrecno,
    &kolv_db_context::db_nrecno_lastmd, &kolv_db_context::db_version_timestamp,
    &kolv_db_context::db_nhash_nrecno,  &kolv_db_context::db_nrecno_name,
    &kolv_db_context::db_nrecno_attr,
};

// Takes the local host name into BUF (HOST_MAX bytes, always terminated). 0 or -1 (reported).
int local_host(char *buf) {
    if (gethostname(buf, HOST_MAX) != 0) {
        std::fprintf(stderr, "gethostname() failed: %s\n", std::strerror(errno));
        return -1;
    }
    buf[HOST_MAX - 1] = '\0';
    return 0;
}

// After a text item's file at PATH failed to open: 0 when the package simply lacks the item
// (its defaults apply), else -1 after a message, since defaults would then replace what the
// snapshot holds (a version number read as 0 would restart the history).
int missing_item(const package *p, const char *path) {
    if (errno == ENOENT)
        return 0;
    std::fprintf(stderr, "open(\"%s\"): %s\n", package_shown_path(p, path), std::strerror(errno));
    return -1;
}

// Reads the first unsigned decimal number of the text item NAME into *OUT; 0 when the item's
// file is missing or holds no number. -1 only when the item cannot be had from the package.
int read_number_item(package *p, const char *name, uint32_t *out) {
    const char *path = nullptr;
    char line[64];
    *out = 0;
    if (get_snapshot_item(p, name, &path) < 0)
        return -1;
    FILE *f = std::fopen(path, "r");
    if (!f)
        return missing_item(p, path);
    int ch;
    while ((ch = std::fgetc(f)) != EOF && (ch == ' ' || (ch >= '\t' && ch <= '\r'))) {
    }
    if (ch != EOF)
        std::ungetc(ch, f);
    if (std::fgets(line, sizeof line, f)) {
        char *end = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(line, &end, 10);
        if (end != line)
            *out = static_cast<uint32_t>(v);
    }
    std::fclose(f);
    return 0;
}

// Takes the first line of the "origin" item as the origin when it is not empty.
int read_origin_item(kolv_db_context *c) {
    const char *path = nullptr;
    char line[LINE_MAX_CHARS + 1];
    if (get_snapshot_item(c->package, "origin", &path) < 0)
        return -1;
    FILE *f = std::fopen(path, "r");
    if (!f)
        return missing_item(c->package, path);
    if (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = '\0';
        if (line[0] != '\0' && !(c->origin = strdup(line))) {
            std::fputs("Failed to allocate memory.\n", stderr);
            std::fclose(f);
            return -1;
        }
    }
    std::fclose(f);
    return 0;
}

int set_origin_to_local_host(kolv_db_context *c) {
    char host[HOST_MAX];
    if (local_host(host) < 0)
        return -1;
    char *copy = strdup(host);
    if (!copy) {
        std::fputs("Failed to allocate memory.\n", stderr);
        return -1;
    }
    std::free(c->origin);
    c->origin = copy;
    return 0;
}

int write_text_item(package *p, const char *name, const char *text) {
    const char *path = nullptr;
    int r = -1;
    if (package_get_item(p, name, 1, &path) < 0)
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    path = package_shown_path(p, path);   // from here on only messages name it
    if (fd < 0) {
        std::fprintf(stderr, "open(\"%s\"): %s\n", path, std::strerror(errno));
        return -1;
    }
    size_t len = std::strlen(text);
    if (loop_write(fd, text, len) != static_cast<ssize_t>(len)) {
        std::fprintf(stderr, "write(\"%s\"): %s\n", path, std::strerror(errno));
        goto finish;
    }
    r = 0;
finish:
    if (close(fd) != 0 && r == 0) {
        std::fprintf(stderr, "close(\"%s\"): %s\n", path, std::strerror(errno));
        r = -1;
    }
    return r;
}

// The number of names recorded in C into *N. 0, or -1 after a message.
int recorded_names(kolv_db_context *c, unsigned long *n) {
    DB *db = c->db_nrecno_name;
    DB_BTREE_STAT *st = nullptr;
    // Recno keeps the count in its root page, which the verifier checked: deleted records
    // included, and without reading the table.
    int r = db->stat(db, nullptr, &st, DB_FAST_STAT);
    if (r != 0) {
        db->err(db, r, "nrecno_name::stat()");
        return -1;
    }
    *n = st->bt_nkeys;
    std::free(st);
    return 0;
}

// The attribute table's item when it is the very next one of the package (a snapshot file
// without ignore rules keeps it there), else nothing: no other item is unpacked to find it.
const char *const attrs_next[] = {ATTR_ITEM, nullptr};

// The verifiers of a snapshot's tables, one per table opened so far.
struct table_checks {
    kolv_verifier v[sizeof open_order / sizeof *open_order + 1] = {};
    size_t started = 0;
};

// Ends the verifiers of K from the table FROM on, unheard.
void stop_checks(table_checks *k, size_t from) {
    for (size_t i = from; i < k->started; i++)
        verify_table_stop(&k->v[i]);
}

// Opens every table of C as its package yields them, and the attribute table too when it
// follows them at once, each table's verifier started into K as soon as the table is open, so
// that it runs while the next ones are unpacked and opened. With TRUSTED set (the package is a
// file this program saved itself) no verifier runs. 0, or -1 after a message with every
// verifier ended.
int start_tables(kolv_db_context *c, bool trusted, table_checks *k) {
    constexpr size_t n = sizeof open_order / sizeof *open_order;
    for (kolv_verifier &v : k->v)
        v.trusted = trusted;
    int r = 0;
    for (; k->started < n && r == 0; k->started++) {
        const table_item &t = open_order[k->started];
        const char *path = nullptr;
        if (get_snapshot_item(c->package, t.item, &path) < 0 ||
            !(c->*t.handle = open_db(path, package_shown_path(c->package, path), t.dupsort,
                                     t.recno, &k->v[k->started])))
            r = -1;
    }
    if (r < 0)
        k->started--;   // the table that failed has no verifier
    const char *path = nullptr;
    int found = r < 0 ? 0 : package_get_leading_item(c->package, ATTR_ITEM, attrs_next, 0, &path);
    if (found < 0)
        r = -1;
    if (found > 0) {
        if ((c->db_nrecno_attr = open_db(path, package_shown_path(c->package, path), 0, 0,
                                         &k->v[k->started])))
            k->started++;
        else
            r = -1;
    }
    if (r < 0)
        stop_checks(k, 0);
    return r;
}

// Waits for each verifier of K in turn: the first table found damaged fails, and the
// verifiers behind it are ended unheard. 0, or -1 after a message.
int finish_tables(table_checks *k) {
    for (size_t i = 0; i < k->started; i++)
        if (verify_table_finish(&k->v[i]) < 0) {
            stop_checks(k, i + 1);
            return -1;
        }
    return 0;
}

// Bounds the items the package may yield: the snapshot's own, and at most one content per name
// recorded in its snapshot (a patch carries one content per name whose content it copies).
// 0, or -1 after a message.
int limit_package_items(kolv_db_context *c) {
    unsigned long names = 0;
    if (recorded_names(c, &names) < 0)
        return -1;
    package_limit_items(c->package, SNAPSHOT_ITEMS + names);
    return 0;
}

// Takes the ignore rules item, when the snapshot has one right behind its own items, as C's
// recorded rules. 0, or -1 after a message.
int read_rules_item(kolv_db_context *c) {
    const char *path = nullptr;
    int found = package_get_leading_item(c->package, ignore_item, leading_items, 0, &path);
    if (found <= 0)
        return found;
    int r = -1;
    std::string text;
    FILE *f = std::fopen(path, "r");
    if (!f) {
        std::fprintf(stderr, "open(\"%s\"): %s\n", package_shown_path(c->package, path),
                     std::strerror(errno));
        return -1;
    }
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= IGNORE_ITEM_MAX)
        text.append(buf, n);
    if (std::ferror(f))
        std::fprintf(stderr, "read(\"%s\"): %s\n", package_shown_path(c->package, path),
                     std::strerror(errno));
    else if (text.size() > IGNORE_ITEM_MAX)
        std::fprintf(stderr, "Snapshot item <%s> holds more than %u bytes\n", ignore_item,
                     IGNORE_ITEM_MAX);
    else
        r = db_context_set_ignore_rules(c, text.data(), text.size());
    std::fclose(f);
    return r;
}

// Writes C's ignore rules into their item, or drops the item when there are none or when it
// would make the package hold more items (the attribute table among them) than the snapshot's
// own and one per recorded name, the most that readers which know only the snapshot's own
// items accept when they read a whole package. That happens only to a snapshot that records
// at most one name, or to a patch that carries a content for all names its snapshot ever
// recorded but one, whose side has next to no history for the rules to hold back. 0 or -1.
int write_rules_item(kolv_db_context *c) {
    unsigned long names = 0;
    if (!c->ignore_rules) {
        package_drop_item(c->package, ignore_item);
        return 0;
    }
    if (write_text_item(c->package, ignore_item, c->ignore_rules) < 0 ||
        recorded_names(c, &names) < 0)
        return -1;
    if (package_count_items(c->package) > SNAPSHOT_ITEMS + names)
        package_drop_item(c->package, ignore_item);
    return 0;
}

// Whether C's package holds an item beyond a snapshot's own and its rules and attribute table:
// a patch's content.
bool carries_contents(const kolv_db_context *c) {
    for (const package_item *i = c->package->items; i; i = i->next) {
        const char *const *known = leading_items;
        while (*known && std::strncmp(*known, i->name, 32) != 0)
            known++;
        if (!*known)
            return true;
    }
    return false;
}

// The items a patch writes ahead of its attribute table: the snapshot's own and the rules.
const char *const ahead_of_attrs[] = {
    "timestamp",     "version",       "origin",            "id_meta",
    "md_nrecno",     "nrecno_md",     "nrecno_lastmd",     "md_lastnrecno",
    "version_timestamp", "nhash_nrecno", "nrecno_name",   ignore_item, nullptr,
};

// Lets a patch write its attribute table right behind the snapshot's own items and the rules,
// ahead of the contents it carries: a reader then checks that table along with the others,
// before it unpacks any content. The table stays the last item where it would be one item more
// than the snapshot's own and one per recorded name, which readers that know only the
// snapshot's own items do not accept (those never unpack a last item on their way to the
// contents). 0 or -1.
int place_attrs_item(kolv_db_context *c) {
    unsigned long names = 0;
    if (!c->db_nrecno_attr || !carries_contents(c))
        return 0;
    if (recorded_names(c, &names) < 0)
        return -1;
    if (package_count_items(c->package) <= SNAPSHOT_ITEMS + names) {
        package_set_trailing(c->package, nullptr);
        package_lead_item(c->package, ATTR_ITEM, ahead_of_attrs);
    }
    return 0;
}

// Finds how the open attribute table stands: valid when it was written for C's version. 0 or -1.
int read_attrs_state(kolv_db_context *c) {
    kolv_nrecno key = {KOLV_ATTR_VALID_RECNO};
    kolv_version valid = {0};
    int r = get_fixed(c->db_nrecno_attr, "nrecno_attr::get", &key, sizeof key, &valid,
                      sizeof valid);
    if (r < 0)
        return -1;
    c->attrs = r > 0 && valid.v == c->version ? KOLV_ATTRS_VALID : KOLV_ATTRS_STALE;
    return 0;
}

// Opens the attribute table on the item file PATH and finds how it stands. 0 or -1.
int open_attrs(kolv_db_context *c, const char *path) {
    c->db_nrecno_attr = open_db(path, package_shown_path(c->package, path), 0, 0);
    if (!c->db_nrecno_attr)
        return -1;
    return read_attrs_state(c);
}

// Finds how the attribute table stands when start_tables opened it, else opens it when it
// follows the snapshot's other items and the ignore rules: a snapshot file keeps it there.
// Elsewhere (behind a patch's contents) it is looked for when first needed. 0 or -1.
int open_leading_attrs(kolv_db_context *c) {
    if (c->db_nrecno_attr)
        return read_attrs_state(c);
    const char *path = nullptr;
    int r = package_get_leading_item(c->package, ATTR_ITEM, leading_items, 0, &path);
    if (r <= 0)
        return r;
    return open_attrs(c, path);
}

// Begins to open the snapshot whose package is P (null: it could not be opened): reads its
// header items and opens its tables, their verifiers started into K (TRUSTED as for
// start_tables). Nothing in the tables is read before end_open has their verdicts. Null after
// a message, with nothing left.
kolv_db_context *begin_open(package *p, bool trusted, table_checks *k) {
    if (!p)
        return nullptr;
    kolv_db_context *c = static_cast<kolv_db_context *>(std::calloc(1, sizeof *c));
    if (!c) {
        std::fputs("Failed to allocate memory.\n", stderr);
        package_remove(p);
        return nullptr;
    }
    c->package = p;
    package_set_trailing(c->package, ATTR_ITEM);
    package_limit_items(c->package, SNAPSHOT_ITEMS);
    if (read_number_item(c->package, "timestamp", &c->timestamp) < 0)
        goto fail;
    if (c->timestamp == 0)
        c->timestamp = static_cast<uint32_t>(std::time(nullptr));
    if (read_number_item(c->package, "version", &c->version) < 0)
        goto fail;
    if (read_origin_item(c) < 0)
        goto fail;
    if (!c->origin && set_origin_to_local_host(c) < 0)
        goto fail;
    // The item files are reached through the package's directory descriptor: the library's
    // messages are to name them as the user knows them.
    table_set_message_rewrite(fd_name_message);
    if (start_tables(c, trusted, k) < 0)
        goto fail;
    return c;
fail:
    db_context_free(c);
    return nullptr;
}

// Ends the open that begin_open began as C (may be null) with the verifiers K: waits for their
// verdicts, then reads what the tables say of the package's further items. C, or null after a
// message with C freed.
kolv_db_context *end_open(kolv_db_context *c, table_checks *k) {
    if (c && (finish_tables(k) < 0 || limit_package_items(c) < 0 || read_rules_item(c) < 0 ||
              open_leading_attrs(c) < 0)) {
        db_context_free(c);
        return nullptr;
    }
    return c;
}

// Gives up the open that begin_open began as C (may be null): its verifiers are ended unheard.
void drop_open(kolv_db_context *c, table_checks *k) {
    if (!c)
        return;
    stop_checks(k, 0);
    db_context_free(c);
}

// Writes the header items of C, ready for its package to be saved. 0 or -1.
int prepare_save(kolv_db_context *c);

// ---- The record of the snapshot saved last ----
// Opening a snapshot verifies every page of its tables, the larger part of opening it. The
// snapshot that this program saved in a repository's .kolv is spared that while a record beside
// it shows that it is still the very file saved: the record holds the identity the file had
// once it took its name (the device and inode of the directory and of the file, its size, its
// modification and change times to the nanosecond). Every write, truncation, rename, link,
// chmod, chown or change of times moves the change time, which nobody can set back, so an equal
// identity means that nothing touched the file since. Another local user may own .kolv (kolv
// running as root): such a user can remove or swap either file there, never make a file of the
// effective user's or write to one. So both files are believed only when they belong to the
// effective user, have one link, and nobody else may write them (the record is made 0600);
// anything else, a missing or stale record included, means verifying as before. A record is
// made only after the snapshot's save and describes the descriptor that was written, never a
// file reopened by its name; it is replaced at every save, so a stale one merely fails to match.

const char own_record[] = "snapshot-id";

// A regular file that only the effective user can have written.
bool only_ours(const struct stat &st) {
    static const uid_t euid = geteuid();
    return S_ISREG(st.st_mode) && st.st_uid == euid && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The record's text for the snapshot file FD in the directory DIR, into BUF of SIZE bytes.
// False when the file is not only_ours or cannot be described.
bool identity_text(int dir, int fd, char *buf, size_t size) {
    struct stat d, f;
    if (fstat(dir, &d) != 0 || fstat(fd, &f) != 0 || !only_ours(f))
        return false;
    int n = std::snprintf(buf, size,
                          "kolv snapshot 1 %llu %llu %llu %llu %lld %lld.%09ld %lld.%09ld\n",
                          static_cast<unsigned long long>(d.st_dev),
                          static_cast<unsigned long long>(d.st_ino),
                          static_cast<unsigned long long>(f.st_dev),
                          static_cast<unsigned long long>(f.st_ino),
                          static_cast<long long>(f.st_size),
                          static_cast<long long>(f.st_mtim.tv_sec), f.st_mtim.tv_nsec,
                          static_cast<long long>(f.st_ctim.tv_sec), f.st_ctim.tv_nsec);
    return n > 0 && static_cast<size_t>(n) < size;
}

enum { IDENTITY_MAX = 256 };

// The record file open as FD is one that only the effective user can have written.
bool record_ours(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && only_ours(st) && (st.st_mode & 077) == 0;
}

// Whether the record in DIR shows that the snapshot file FD (-1: none) is the one saved last.
bool recorded_as_saved(int dir, int fd) {
    char want[IDENTITY_MAX], have[IDENTITY_MAX];
    if (fd < 0 || !identity_text(dir, fd, want, sizeof want))
        return false;
    int rfd = openat(dir, own_record, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0)
        return false;
    ssize_t n = record_ours(rfd) ? loop_read(rfd, have, sizeof have) : -1;
    close(rfd);
    size_t len = std::strlen(want);
    return n == static_cast<ssize_t>(len) && std::memcmp(have, want, len) == 0;
}

// Opens the record in DIR for writing: the existing one when it is the effective user's own,
// else a new one in its place (whatever was there removed first). -1 when it cannot be had.
int open_record(int dir) {
    constexpr int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int rfd = openat(dir, own_record, flags, 0600);
    if (rfd >= 0 && record_ours(rfd))
        return rfd;
    if (rfd >= 0)
        close(rfd);
    unlinkat(dir, own_record, 0);
    return openat(dir, own_record, flags | O_EXCL, 0600);
}

// Rewrites the record in DIR with the identity of the snapshot just saved there as FD (which
// it closes). A record that cannot be written costs the next open its shortcut only, so
// nothing is said; one written in part matches no file.
void record_saved(int dir, int fd) {
    char text[IDENTITY_MAX];
    bool described = identity_text(dir, fd, text, sizeof text);
    close(fd);
    int rfd = open_record(dir);
    if (rfd < 0)
        return;
    size_t len = described ? std::strlen(text) : 0;
    bool written =
        ftruncate(rfd, 0) == 0 && loop_write(rfd, text, len) == static_cast<ssize_t>(len);
    if (close(rfd) != 0 || !written)
        unlinkat(dir, own_record, 0);
}

// Begins to open the snapshot AT, as db_context_open or db_context_open_at would.
kolv_db_context *begin_open_at(const kolv_snapshot_place *at, table_checks *k) {
    if (at->dir < 0)
        return begin_open(package_open(at->name, at->force), false, k);
    package *p = package_open_at(at->dir, at->name, at->shown, at->force);
    return begin_open(p, p && recorded_as_saved(at->dir, package_input_fd(p)), k);
}

// ---- Messages held back ----
// The second snapshot of a pair is unpacked while the first one's verifiers run. What it says
// meanwhile goes to a memory file in place of standard error, and reaches standard error only
// once the first snapshot has opened and said all it had to say; when the first fails, the
// second would never have been opened, and its messages are dropped. A step taken ahead on the
// first snapshot while the second one's verifiers run is held the same way, for its caller to
// release where the step would have come, or to drop.

void close_held(kolv_held_messages *h) {
    if (h->saved >= 0)
        close(h->saved);
    if (h->file >= 0)
        close(h->file);
    h->saved = h->file = -1;
}

// Sends standard error to H's memory file. False (nothing changed) when it cannot be had.
bool hold_messages(kolv_held_messages *h) {
    std::fflush(stderr);
    h->saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    h->file = h->saved < 0 ? -1 : memfd_create("kolv-messages", MFD_CLOEXEC);
    if (h->file >= 0 && h->file <= STDERR_FILENO) {   // it took a closed standard input's place
        close(h->file);
        h->file = -1;
    }
    if (h->file < 0 || dup2(h->file, STDERR_FILENO) < 0) {
        close_held(h);
        return false;
    }
    return true;
}

// Gives standard error back; the messages held so far stay in H. 0, or -1 after a message.
int end_holding(kolv_held_messages *h) {
    std::fflush(stderr);
    int r = dup2(h->saved, STDERR_FILENO) < 0 ? -1 : 0;
    if (r < 0)
        dprintf(h->saved, "dup2(): %s\n", std::strerror(errno));
    close(h->saved);
    h->saved = -1;
    return r;
}

// Writes the messages H holds to standard error, in the order they were made, and lets H go.
// 0, or -1 after a message.
int release_held(kolv_held_messages *h) {
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(h->file, buf, sizeof buf, at)) > 0 &&
           loop_write(STDERR_FILENO, buf, static_cast<size_t>(n)) == n)
        at += n;
    if (n != 0)
        std::fprintf(stderr, "%s(): %s\n", n < 0 ? "read" : "write", std::strerror(errno));
    close_held(h);
    return n != 0 ? -1 : 0;
}

// Gives up the begun open C with the verifiers K, saying nothing of it: it would not have been
// made.
void drop_unsaid(kolv_db_context *c, table_checks *k) {
    kolv_held_messages h;
    bool held = hold_messages(&h);
    drop_open(c, k);
    if (held) {
        end_holding(&h);
        close_held(&h);
    }
}

}  // namespace

kolv_db_context *db_context_open(const char *filename, int force) {
    kolv_snapshot_place at = {-1, filename, filename, force};
    table_checks k;
    return end_open(begin_open_at(&at, &k), &k);
}

kolv_db_context *db_context_open_at(int dir, const char *name, const char *shown, int force) {
    kolv_snapshot_place at = {dir, name, shown, force};
    table_checks k;
    return end_open(begin_open_at(&at, &k), &k);
}

int db_context_open_two(const kolv_snapshot_place *first, const kolv_snapshot_place *second,
                        kolv_db_context **c1, kolv_db_context **c2, kolv_open_ahead *ahead) {
    table_checks k1, k2;
    kolv_held_messages h;
    *c1 = *c2 = nullptr;
    kolv_db_context *begun = begin_open_at(first, &k1);
    if (!begun)
        return -1;
    if (!hold_messages(&h)) {
        if (!(*c1 = end_open(begun, &k1)))
            return -1;
        *c2 = end_open(begin_open_at(second, &k2), &k2);
        return *c2 ? 0 : -1;
    }
    kolv_db_context *next = begin_open_at(second, &k2);
    if (end_holding(&h) < 0) {
        drop_open(begun, &k1);
        begun = nullptr;
    }
    if (!begun || !(*c1 = end_open(begun, &k1)) || release_held(&h) < 0) {
        close_held(&h);
        drop_unsaid(next, &k2);
        return -1;
    }
    if (ahead && next && hold_messages(&ahead->said)) {
        ahead->step(*c1, ahead->u);
        if (end_holding(&ahead->said) < 0) {
            close_held(&ahead->said);
            drop_unsaid(next, &k2);
            return -1;
        }
    }
    if (!(*c2 = end_open(next, &k2)) && ahead)
        close_held(&ahead->said);
    return *c2 ? 0 : -1;
}

int db_context_release_held(kolv_held_messages *h) {
    return h->file < 0 ? 0 : release_held(h);
}

void db_context_drop_held(kolv_held_messages *h) {
    close_held(h);
}

namespace {

int prepare_save(kolv_db_context *c) {
    assert(c && c->package);
    char text[32];
    // With a large cache most of a table's pages reach its file only here, so a failed flush
    // fails the save. The tables are scratch files: only the package they are copied into
    // needs to reach the disk, and saving it syncs it.
    table_skip_disk_sync(true);
    for (DB *kolv_db_context::*h : close_order) {
        DB *db = c->*h;
        int r = db ? db->sync(db, 0) : 0;
        if (r != 0) {
            table_skip_disk_sync(false);
            db->err(db, r, "db::sync()");
            return -1;
        }
    }
    table_skip_disk_sync(false);
    std::snprintf(text, sizeof text, "%i\n", static_cast<int>(c->timestamp));
    if (write_text_item(c->package, "timestamp", text) < 0)
        return -1;
    std::snprintf(text, sizeof text, "%u\n", c->version);
    if (write_text_item(c->package, "version", text) < 0)
        return -1;
    const char *origin = c->origin ? c->origin : "";
    size_t len = std::strlen(origin) + 2;
    char *line = static_cast<char *>(std::malloc(len));
    if (!line) {
        std::fputs("Failed to allocate memory.\n", stderr);
        return -1;
    }
    std::snprintf(line, len, "%s\n", origin);
    int r = write_text_item(c->package, "origin", line);
    std::free(line);
    if (r < 0)
        return -1;
    return write_rules_item(c) < 0 ? -1 : place_attrs_item(c);
}

}  // namespace

int db_context_save(kolv_db_context *c, const char *filename) {
    return prepare_save(c) < 0 ? -1 : package_save(c->package, filename);
}

int db_context_save_at(kolv_db_context *c, int dir, const char *name, const char *shown) {
    int saved = -1;
    if (prepare_save(c) < 0 || package_save_at(c->package, dir, name, shown, &saved) < 0)
        return -1;
    record_saved(dir, saved);
    return 0;
}

int db_context_free(kolv_db_context *c) {
    if (!c)
        return 0;
    // The tables are scratch files of the package, removed next: nothing in them is flushed,
    // and none is synced to disk (the library syncs a file that was written when it closes it,
    // whatever the flags of the close).
    table_skip_disk_sync(true);
    for (DB *kolv_db_context::*h : close_order) {
        if (DB *db = c->*h)
            db->close(db, DB_NOSYNC);
        c->*h = nullptr;
    }
    table_skip_disk_sync(false);
    if (c->package)
        package_remove(c->package);
    if (c->release_lookups)
        c->release_lookups(c->lookups);
    std::free(c->origin);
    std::free(c->ignore_rules);
    std::free(c);
    return 0;
}

int db_context_set_ignore_rules(kolv_db_context *c, const char *text, size_t len) {
    assert(c);
    char *copy = nullptr;
    if (len > 0) {
        if (!(copy = static_cast<char *>(std::malloc(len + 1)))) {
            std::fputs("Failed to allocate memory.\n", stderr);
            return -1;
        }
        std::memcpy(copy, text, len);
        copy[len] = '\0';
    }
    std::free(c->ignore_rules);
    c->ignore_rules = copy;
    // The item is made now, so that the contents a patch adds later come behind it.
    const char *path = nullptr;
    return copy && package_get_item(c->package, ignore_item, 1, &path) < 0 ? -1 : 0;
}

int db_context_attrs(kolv_db_context *c, int create, DB **db) {
    assert(c && db);
    if (!c->attrs) {
        const char *path = nullptr;
        int r = package_get_item(c->package, ATTR_ITEM, 0, &path);
        if (r < 0 || (r > 0 && open_attrs(c, path) < 0))
            return -1;
        if (r == 0)
            c->attrs = KOLV_ATTRS_ABSENT;
    }
    if (c->attrs == KOLV_ATTRS_ABSENT && create) {
        const char *path = nullptr;
        if (package_get_item(c->package, ATTR_ITEM, 1, &path) < 0)
            return -1;
        if (!(c->db_nrecno_attr = open_db(path, package_shown_path(c->package, path), 0, 0)))
            return -1;
        c->attrs = KOLV_ATTRS_STALE;
    }
    *db = c->db_nrecno_attr;
    return c->attrs;
}

int db_context_fix_origin(kolv_db_context *c) {
    assert(c);
    return set_origin_to_local_host(c);
}

int db_context_origin_local(kolv_db_context *c) {
    assert(c);
    char host[HOST_MAX];
    if (local_host(host) < 0)
        return -1;
    return c->origin && std::strcmp(host, c->origin) == 0 ? 1 : 0;
}

int db_context_origin_warn(kolv_db_context *c) {
    int local = db_context_origin_local(c);
    if (local != 0)
        return local > 0 ? 0 : -1;
    int reply = question("WARNING: Snapshot is not from local host! Continue?", "ny");
    if (reply == 0)
        return -1;
    return reply == 'y' ? 0 : 1;
}
