// update.cc — the repository scan: walks the current directory depth first, digests every
// regular file (through the digest cache) and records each name/digest pair as seen in the new
// version. Pairs are never removed; a vanished file simply keeps its old last_seen.
#include "update.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

#include "cache.h"
#include "context.h"
#include "dbutil.h"
#include "kolv.h"
#include "util.h"

int dbput(DB *db, const void *k, size_t klen, const void *d, size_t dlen, uint32_t f) {
    DBT key, data;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    key.data = const_cast<void *>(k);
    key.size = static_cast<u_int32_t>(klen);
    data.data = const_cast<void *>(d);
    data.size = static_cast<u_int32_t>(dlen);

    int r = db->put(db, nullptr, &key, &data, f);
    if (r == 0)
        return 1;
    if (r == DB_KEYEXIST)
        return 0;
    db->err(db, r, "db::put()");
    return -1;
}

namespace {

// Puts VALUE under KEY in the table DB, which holds one value per key, unless KEY already holds
// exactly VALUE: an unchanged entry is then neither searched twice nor rewritten. 0 or -1.
int put_changed(DB *db, const void *key, size_t klen, const void *value, size_t vlen) {
    DBT k, d;
    std::memset(&k, 0, sizeof k);
    std::memset(&d, 0, sizeof d);
    k.data = const_cast<void *>(key);
    k.size = static_cast<u_int32_t>(klen);
    int r = db->get(db, nullptr, &k, &d, 0);
    if (r == 0 && d.size == vlen && std::memcmp(d.data, value, vlen) == 0)
        return 0;
    if (r != 0 && r != DB_NOTFOUND) {
        db->err(db, r, "db::get()");
        return -1;
    }
    return dbput(db, key, klen, value, vlen, 0) < 0 ? -1 : 0;
}

// Records the pair of the name numbered NRECNO and MD with META in the five pair tables. 0 or
// -1.
int write_pair(kolv_db_context *c, kolv_nrecno nrecno, const kolv_md *md, const kolv_meta *meta) {
    kolv_id id;
    std::memset(&id, 0, sizeof id);
    id.md = *md;
    id.nrecno = nrecno;

    if (dbput(c->db_id_meta, &id, sizeof id, meta, sizeof *meta, 0) < 0 ||
        dbput(c->db_md_nrecno, md, sizeof *md, &nrecno, sizeof nrecno, DB_NODUPDATA) < 0 ||
        dbput(c->db_nrecno_md, &nrecno, sizeof nrecno, md, sizeof *md, DB_NODUPDATA) < 0 ||
        put_changed(c->db_md_lastnrecno, md, sizeof *md, &nrecno, sizeof nrecno) < 0 ||
        put_changed(c->db_nrecno_lastmd, &nrecno, sizeof nrecno, md, sizeof *md) < 0)
        return -1;

    c->modified = 1;
    return 0;
}

}  // namespace

int write_entry(kolv_db_context *c, const kolv_name *name, const kolv_md *md,
                const kolv_meta *meta) {
    kolv_nrecno nrecno;
    if (get_nrecno_by_name(c, name, &nrecno, 1) < 0)
        return -1;
    return write_pair(c, nrecno, md, meta);
}

namespace {

// Forms the recorded name of entry NAME below ROOT. Below "." the name stands alone, so that a
// name which fits the record is never refused for the "./" that normalisation would drop.
// False, after join_path/copy_path named the path, when it does not fit: such a file is never
// recorded under a shortened name, and leaving it out would make the snapshot claim it is gone.
bool entry_path(char *path, const char *root, const char *name) {
    bool ok = std::strcmp(root, ".") == 0 ? copy_path(path, KOLV_PATH_MAX, name)
                                          : join_path(path, KOLV_PATH_MAX, root, name);
    if (ok)
        normalize_path(path);
    return ok;
}

// Decides how NAME (digest MD) stands against the previous version, sets META for the new one
// and *NRECNO to the name's number, entering a new name. 0, or -1 on a lookup error.
int classify(kolv_db_context *c, const kolv_name *name, const kolv_md *md, uint32_t version,
             kolv_meta *meta, kolv_nrecno *nrecno) {
    const char *note = "%s: File is new\n";
    kolv_meta old;

    meta->first_seen = version;
    meta->last_seen = version;

    int r = get_nrecno_by_name(c, name, nrecno, 0);
    if (r < 0)
        return -1;
    if (r == 0 && new_name(c, name, nrecno) < 0)
        return -1;
    if (r > 0) {
        r = get_meta_by_nrecno_md(c, nrecno, md, &old);
        if (r < 0)
            return -1;
        if (r > 0 && old.last_seen == c->version) {
            meta->first_seen = old.first_seen;
            note = "%s: File still available\n";
        } else if (r > 0) {
            note = "%s: File reappeared\n";
        }
    }
    if (args.verbose_flag)
        std::fprintf(stderr, note, name->path);
    return 0;
}

// Digests and records the regular file PATH, which lstat described as ST. 0 or -1.
int record_file(kolv_db_context *c, kolv_md_cache *cache, uint32_t version, const char *path,
                const struct stat *st) {
    kolv_md md;
    kolv_name name;
    kolv_meta meta;
    kolv_nrecno nrecno;

    if (md_cache_get_seen(cache, path, st, md.digest) < 0)
        return -1;
    std::memset(&name, 0, sizeof name);
    std::memcpy(name.path, path, std::strlen(path));   // entry_path kept it below 260 bytes
    if (classify(c, &name, &md, version, &meta, &nrecno) < 0)
        return -1;
    return write_pair(c, nrecno, &md, &meta);
}

// Handles one directory entry NAME of ROOT. 0 or -1.
int visit(kolv_db_context *c, kolv_md_cache *cache, uint32_t version, const char *root,
          const char *name) {
    char path[KOLV_PATH_MAX];
    struct stat st;

    if (interrupted) {
        std::fprintf(stderr, "Canceled.\n");
        return -1;
    }
    rotdash();
    if (!entry_path(path, root, name))
        return -1;
    // An entry that vanished since the directory was read is simply gone. Any other failure
    // fails the run: a snapshot that silently lacks a file would tell the other side that the
    // file was deleted.
    if (lstat(path, &st) < 0) {
        int e = errno;
        std::fprintf(stderr, "stat(%s) failed: %s\n", path, std::strerror(e));
        return e == ENOENT ? 0 : -1;
    }
    if (S_ISDIR(st.st_mode))
        return iterate_dir(c, cache, version, path);
    if (!S_ISREG(st.st_mode))
        return 0;
    return record_file(c, cache, version, path, &st);
}

}  // namespace

int iterate_dir(kolv_db_context *c, kolv_md_cache *cache, uint32_t version, const char *root) {
    int r = -1;
    DIR *d = opendir(root);
    if (!d) {
        std::fprintf(stderr, "opendir(\"%s\"): %s\n", root, std::strerror(errno));
        return -1;
    }
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            // A directory that cannot be read to its end would leave files out of the
            // snapshot, and a later merge would delete them on the other side.
            if (errno != 0) {
                std::fprintf(stderr, "readdir(\"%s\"): %s\n", root, std::strerror(errno));
                goto finish;
            }
            break;
        }
        if (e->d_name[0] == '.')
            continue;
        if (visit(c, cache, version, root, e->d_name) < 0)
            goto finish;
    }
    r = 0;
finish:
    closedir(d);
    return r;
}

int update(kolv_db_context *c, kolv_md_cache *cache) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    kolv_version version = {c->version + 1};
    kolv_timestamp stamp = {now};

    if (iterate_dir(c, cache, version.v, ".") < 0)
        return -1;
    rotdash_hide();

    DBT key, data;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    key.data = &version;
    key.size = sizeof version;
    data.data = &stamp;
    data.size = sizeof stamp;
    int r = c->db_version_timestamp->put(c->db_version_timestamp, nullptr, &key, &data, 0);
    if (r != 0) {
        c->db_version_timestamp->err(c->db_version_timestamp, r, "version_timestamp::put");
        return -1;
    }

    c->version = version.v;
    c->timestamp = now;
    c->modified = 1;
    if (args.verbose_flag)
        std::fprintf(stderr, "Wrote version %u.\n", version.v);
    return 0;
}
