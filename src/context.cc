// context.cc — the open snapshot: its package, its eight tables and its three header values.
// Opening unpacks the items in their stored order and opens each table on its item file;
// saving flushes the tables, rewrites the text items and writes the whole package.
#include "context.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package.h"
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

// The order in which the tables are flushed and closed.
DB *kolv_db_context::*const close_order[] = {
    &kolv_db_context::db_id_meta,       &kolv_db_context::db_md_nrecno,
    &kolv_db_context::db_nrecno_md,     &kolv_db_context::db_md_lastnrecno,
    &kolv_db_context::db_nrecno_lastmd, &kolv_db_context::db_version_timestamp,
    &kolv_db_context::db_nhash_nrecno,  &kolv_db_context::db_nrecno_name,
};

// While a table is being opened the library may repeat one message many times (it retries
// reading a damaged first page); only the first of a run of equal messages is shown then.
// While a table is verified only the first finding is shown (there may be one per page).
int collapse_repeats = 0;
char last_message[512];
int first_only = 0, messages_shown = 0;

void report_db_message(const DB_ENV *, const char *prefix, const char *msg) {
    if (first_only && messages_shown++ > 0)
        return;
    if (collapse_repeats) {
        if (std::strcmp(last_message, msg) == 0)
            return;
        std::snprintf(last_message, sizeof last_message, "%s", msg);
    }
    if (prefix)
        std::fprintf(stderr, "%s: %s\n", prefix, msg);
    else
        std::fprintf(stderr, "%s\n", msg);
}

// Takes the local host name into BUF (HOST_MAX bytes, always terminated). 0 or -1 (reported).
int local_host(char *buf) {
    if (gethostname(buf, HOST_MAX) != 0) {
        std::fprintf(stderr, "gethostname() failed: %s\n", std::strerror(errno));
        return -1;
    }
    buf[HOST_MAX - 1] = '\0';
    return 0;
}

// Reads the first unsigned decimal number of the text item NAME into *OUT; 0 when the item's
// file is missing or holds no number. -1 only when the item cannot be had from the package.
int read_number_item(package *p, const char *name, uint32_t *out) {
    const char *path = nullptr;
    char line[64];
    *out = 0;
    if (package_get_item(p, name, 1, &path) < 0)
        return -1;
    FILE *f = std::fopen(path, "r");
    if (!f)
        return 0;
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
    if (package_get_item(c->package, "origin", 1, &path) < 0)
        return -1;
    FILE *f = std::fopen(path, "r");
    if (!f)
        return 0;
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

// Refuses a table whose file the library accepted although it is of another kind: the
// library silently takes duplicates from the file, and fixed-length records would pad names.
int check_table_kind(DB *db, const char *path, int dupsort, int recno) {
    DBTYPE type;
    uint32_t flags = 0;
    int r = db->get_type(db, &type);
    if (r == 0)
        r = db->get_flags(db, &flags);
    if (r != 0) {
        db->err(db, r, "open(%s)", path);
        return -1;
    }
    if (recno) {
        uint32_t re_len = 0;
        if ((r = db->get_re_len(db, &re_len)) != 0) {
            db->err(db, r, "open(%s)", path);
            return -1;
        }
        if (type != DB_RECNO || re_len != 0) {
            db->errx(db, "open(%s): not a Recno table of variable-length records", path);
            return -1;
        }
        return 0;
    }
    bool dups = (flags & (DB_DUP | DB_DUPSORT)) != 0;
    bool sorted = (flags & DB_DUPSORT) != 0;
    if (type != DB_BTREE || (dupsort ? !sorted : dups)) {
        db->errx(db, dupsort ? "open(%s): not a B-tree table with sorted duplicates"
                             : "open(%s): not a B-tree table without duplicates",
                 path);
        return -1;
    }
    return 0;
}

// The library trusts the pages of a table once its file opened: a damaged page can make it
// read out of bounds, loop, or panic the handle so that closing it no longer releases the file.
// So an existing table is also verified, on a handle of its own (verification consumes the
// handle it runs on), and refused with the verifier's first finding when it is damaged.
int verify_table(DB *db, const char *path) {
    DB *v = nullptr;
    int r = db_create(&v, nullptr, 0);
    if (r != 0) {
        db->err(db, r, "db_create");
        return -1;
    }
    v->set_errcall(v, report_db_message);
    first_only = 1;
    messages_shown = 0;
    r = v->verify(v, path, nullptr, nullptr, 0);
    first_only = 0;
    if (r != 0) {
        db->err(db, r, "open(%s)", path);
        return -1;
    }
    return 0;
}

// An empty file is no database; the library would take it for a new one after a complaint.
int refuse_empty_file(DB *db, const char *path) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        db->errx(db, "open(%s): empty file is not a database", path);
        return -1;
    }
    return 0;
}

int write_text_item(package *p, const char *name, const char *text) {
    const char *path = nullptr;
    int r = -1;
    if (package_get_item(p, name, 1, &path) < 0)
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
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

}  // namespace

DB *open_db(const char *path, int dupsort, int recno) {
    DB *db = nullptr;
    bool existed = false;
    int r = db_create(&db, nullptr, 0);
    if (r != 0) {
        std::fprintf(stderr, "db_create: %s\n", db_strerror(r));
        return nullptr;
    }
    db->set_errcall(db, report_db_message);
    if (dupsort && !recno && (r = db->set_flags(db, DB_DUPSORT)) != 0) {
        db->err(db, r, "open(%s)", path);
        goto fail;
    }
    if (refuse_empty_file(db, path) < 0)
        goto fail;
    existed = access(path, F_OK) == 0;
    collapse_repeats = 1;
    last_message[0] = '\0';
    r = db->open(db, nullptr, path, nullptr, recno ? DB_RECNO : DB_BTREE, DB_CREATE, 0664);
    collapse_repeats = 0;
    if (r != 0) {
        db->err(db, r, "open(%s)", path);
        goto fail;
    }
    if (check_table_kind(db, path, dupsort, recno) < 0)
        goto fail;
    if (existed && verify_table(db, path) < 0)
        goto fail;
    return db;
fail:
    db->close(db, 0);
    return nullptr;
}

kolv_db_context *db_context_open(const char *filename, int force) {
    kolv_db_context *c = static_cast<kolv_db_context *>(std::calloc(1, sizeof *c));
    if (!c) {
        std::fputs("Failed to allocate memory.\n", stderr);
        return nullptr;
    }
    if (!(c->package = package_open(filename, force)))
        goto fail;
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
    for (const table_item &t : open_order) {
        const char *path = nullptr;
        if (package_get_item(c->package, t.item, 1, &path) < 0)
            goto fail;
        if (!(c->*t.handle = open_db(path, t.dupsort, t.recno)))
            goto fail;
    }
    return c;
fail:
    db_context_free(c);
    return nullptr;
}

int db_context_save(kolv_db_context *c, const char *filename) {
    assert(c && c->package);
    char text[32];
    for (DB *kolv_db_context::*h : close_order)
        if (DB *db = c->*h)
            db->sync(db, 0);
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
    return package_save(c->package, filename);
}

int db_context_free(kolv_db_context *c) {
    if (!c)
        return 0;
    for (DB *kolv_db_context::*h : close_order) {
        if (DB *db = c->*h)
            db->close(db, 0);
        c->*h = nullptr;
    }
    if (c->package)
        package_remove(c->package);
    std::free(c->origin);
    std::free(c);
    return 0;
}

int db_context_fix_origin(kolv_db_context *c) {
    assert(c);
    return set_origin_to_local_host(c);
}

int db_context_origin_warn(kolv_db_context *c) {
    assert(c);
    char host[HOST_MAX];
    if (local_host(host) < 0)
        return -1;
    if (c->origin && std::strcmp(host, c->origin) == 0)
        return 0;
    int reply = question("WARNING: Snapshot is not from local host! Continue?", "ny");
    if (reply == 0)
        return -1;
    return reply == 'y' ? 0 : 1;
}
