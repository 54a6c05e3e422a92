// forget.cc — thins a snapshot: copies into a fresh context every pair and history entry whose
// time lies within the remembrance time. Each name and each digest kept names the same pair as
// "last" as it did before, so the current pairs stay the ones the lookups find.
#include "forget.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "progress.h"
#include "signals.h"
#include "table.h"
#include "update.h"
#include "util.h"

namespace {

// A kept pair that was the latest of its name or of its digest in the old snapshot.
struct last_pair {
    kolv_md md;
    kolv_nrecno nrecno;   // in the target
    bool name_last;
    bool md_last;
};

struct counts {
    unsigned visited = 0;
    unsigned dropped = 0;
};

}   // namespace

static uint32_t cutoff_time(time_t now) {
    int64_t cut = static_cast<int64_t>(now) - static_cast<int64_t>(args.remember_arg) * 86400;
    return cut < 0 ? 0 : static_cast<uint32_t>(cut);
}

// Whether (MD, NRECNO) is what the old snapshot names as the latest pair of its name (*NAME_LAST)
// and of its digest (*MD_LAST). 0, or -1 on a database error.
static int old_last(kolv_db_context *c, const kolv_md *md, const kolv_nrecno *nrecno,
                    bool *name_last, bool *md_last) {
    kolv_md last_md;
    int r = get_last_md_by_nrecno(c, nrecno, &last_md);
    if (r < 0)
        return -1;
    *name_last = r == 1 && memcmp(&last_md, md, sizeof last_md) == 0;

    DBT k = table_dbt(md, sizeof *md), d = table_dbt(nullptr, 0);
    r = c->db_md_lastnrecno->get(c->db_md_lastnrecno, nullptr, &k, &d, 0);
    if (r != 0 && r != DB_NOTFOUND) {
        c->db_md_lastnrecno->err(c->db_md_lastnrecno, r, "md_lastnrecno::get()");
        return -1;
    }
    *md_last = r == 0 && d.size == sizeof(kolv_nrecno) &&
               memcmp(d.data, nrecno, sizeof(kolv_nrecno)) == 0;
    return 0;
}

// Copies the attributes C records for the current name NRECNO (NAME) into TARGET. 0 or -1.
static int keep_attr(kolv_db_context *c, kolv_db_context *target, const kolv_nrecno *nrecno,
                     const kolv_name *name) {
    kolv_attr attr;
    kolv_nrecno kept;
    DB *db = nullptr;
    int r = get_attr_by_nrecno(c, nrecno, &attr);
    if (r <= 0)
        return r;
    if (get_nrecno_by_name(target, name, &kept, 0) != 1 || db_context_attrs(target, 1, &db) < 0)
        return -1;
    return dbput(db, &kept, sizeof kept, &attr, sizeof attr, 0) < 0 ? -1 : 0;
}

// Copies one kept pair into TARGET (with its name's attributes when it is current) and
// remembers it when it was a latest pair.
static int keep_pair(kolv_db_context *c, kolv_db_context *target, const kolv_id *id,
                     const kolv_meta *meta, std::vector<last_pair> &lasts) {
    kolv_name name;
    int r = get_name_by_nrecno(c, &id->nrecno, &name);
    if (r < 0)
        return -1;
    if (r == 0) {
        fprintf(stderr, "Database inconsistency\n");
        return -1;
    }
    if (write_entry(target, &name, &id->md, meta) < 0)
        return -1;
    if (meta->last_seen == c->version && keep_attr(c, target, &id->nrecno, &name) < 0)
        return -1;

    last_pair lp;
    lp.md = id->md;
    if (old_last(c, &id->md, &id->nrecno, &lp.name_last, &lp.md_last) < 0)
        return -1;
    if (!lp.name_last && !lp.md_last)
        return 0;
    if (get_nrecno_by_name(target, &name, &lp.nrecno, 0) != 1)
        return -1;
    lasts.push_back(lp);
    return 0;
}

// Makes TARGET's latest-pair tables name the pairs the old snapshot named.
static int restore_lasts(kolv_db_context *target, const std::vector<last_pair> &lasts) {
    for (const last_pair &lp : lasts) {
        if (lp.name_last && dbput(target->db_nrecno_lastmd, &lp.nrecno, sizeof lp.nrecno,
                                  &lp.md, sizeof lp.md, 0) < 0)
            return -1;
        if (lp.md_last && dbput(target->db_md_lastnrecno, &lp.md, sizeof lp.md, &lp.nrecno,
                                sizeof lp.nrecno, 0) < 0)
            return -1;
    }
    return 0;
}

// One record of a walked table: 1 kept, 0 dropped, -1 failed (reported).
typedef int (*keep_fn)(kolv_db_context *c, kolv_db_context *target, uint32_t cutoff,
                       const DBT *k, const DBT *d, std::vector<last_pair> &lasts);

// Walks DB of C with KEEP for every record, testing the interrupt flag first, and counts what
// was dropped. 0 at the end of the table, -1 (reported) otherwise.
static int copy_kept_records(kolv_db_context *c, DB *db, const char *tag,
                             kolv_db_context *target, uint32_t cutoff, keep_fn keep,
                             std::vector<last_pair> &lasts, counts &n) {
    DBC *dbc = nullptr;
    DBT k, d;
    int r = db->cursor(db, nullptr, &dbc, 0);
    if (r != 0) {
        db->err(db, r, "%s", tag);
        return -1;
    }
    memset(&k, 0, sizeof k);
    memset(&d, 0, sizeof d);
    while ((r = dbc->get(dbc, &k, &d, DB_NEXT)) == 0) {
        if (canceled())
            break;
        progress_count();
        ++n.visited;
        int kept = keep(c, target, cutoff, &k, &d, lasts);
        if (kept < 0)
            break;
        n.dropped += kept == 0;
    }
    dbc->close(dbc);
    if (r == DB_NOTFOUND)
        return 0;
    if (r != 0)
        db->err(db, r, "%s::c_get", tag);
    return -1;
}

static int keep_file(kolv_db_context *c, kolv_db_context *target, uint32_t cutoff, const DBT *k,
                     const DBT *d, std::vector<last_pair> &lasts) {
    kolv_id id;
    kolv_meta meta;
    if (k->size != sizeof id || d->size != sizeof meta) {
        fprintf(stderr, "Database inconsistency\n");
        return -1;
    }
    memcpy(&id, k->data, sizeof id);
    memcpy(&meta, d->data, sizeof meta);
    uint32_t t = get_version_timestamp(c, meta.last_seen);
    if (t == UINT32_MAX)
        return -1;
    if (t < cutoff)
        return 0;
    return keep_pair(c, target, &id, &meta, lasts) < 0 ? -1 : 1;
}

static int keep_version(kolv_db_context *, kolv_db_context *target, uint32_t cutoff,
                        const DBT *k, const DBT *d, std::vector<last_pair> &) {
    kolv_timestamp t;
    if (k->size != sizeof(kolv_version) || d->size != sizeof t) {
        fprintf(stderr, "Database inconsistency\n");
        return -1;
    }
    memcpy(&t, d->data, sizeof t);
    if (t.t < cutoff)
        return 0;
    DB *db = target->db_version_timestamp;
    int r = db->put(db, nullptr, const_cast<DBT *>(k), const_cast<DBT *>(d), 0);
    if (r != 0) {
        db->err(db, r, "version_timestamp::put");
        return -1;
    }
    return 1;
}

static int forget_files(kolv_db_context *c, kolv_db_context *target, uint32_t cutoff) {
    counts n;
    std::vector<last_pair> lasts;
    if (copy_kept_records(c, c->db_id_meta, "id_meta", target, cutoff, keep_file, lasts, n) < 0 ||
        restore_lasts(target, lasts) < 0)
        return -1;
    if (args.verbose_flag)
        fprintf(stderr, "Removed %u of %u file entries.\n", n.dropped, n.visited);
    return 0;
}

static int forget_history(kolv_db_context *c, kolv_db_context *target, uint32_t cutoff) {
    counts n;
    std::vector<last_pair> none;
    if (copy_kept_records(c, c->db_version_timestamp, "version_timestamp", target, cutoff,
                          keep_version, none, n) < 0)
        return -1;
    if (args.verbose_flag)
        fprintf(stderr, "Removed %u of %u history entries.\n", n.dropped, n.visited);
    return 0;
}

int forget(kolv_db_context *c, kolv_db_context *target) {
    if (args.remember_arg < 0) {
        fputs("ERROR: The remembrance time has to be greater or equal to 0\n", stderr);
        return -1;
    }
    time_t now = time(nullptr);
    uint32_t cutoff = cutoff_time(now);
    if (args.verbose_flag) {
        time_t cut = cutoff;
        fprintf(stderr, "Current time is %s", ctime(&now));
        fprintf(stderr, "Forgetting all entries prior to %s", ctime(&cut));
    }
    progress_begin("records examined");
    int r = forget_files(c, target, cutoff);
    if (r == 0)
        r = forget_history(c, target, cutoff);
    progress_end();
    if (r < 0)
        return -1;

    char *origin = strdup(c->origin);
    if (!origin) {
        fprintf(stderr, "strdup() failed: %s\n", strerror(errno));
        return -1;
    }
    free(target->origin);
    target->origin = origin;
    const char *rules = c->ignore_rules ? c->ignore_rules : "";
    if (db_context_set_ignore_rules(target, rules, strlen(rules)) < 0)
        return -1;
    target->timestamp = c->timestamp;
    target->version = c->version;
    target->modified = 1;
    // The attributes copied describe the version kept.
    kolv_nrecno valid_key = {KOLV_ATTR_VALID_RECNO};
    kolv_version valid = {c->version};
    if (target->db_nrecno_attr) {
        if (dbput(target->db_nrecno_attr, &valid_key, sizeof valid_key, &valid, sizeof valid, 0) < 0)
            return -1;
        target->attrs = KOLV_ATTRS_VALID;
    }
    return 0;
}
