// merge_fixtures.h — shared steps of the merge and makepatch end-to-end tests: twin
// repositories with a history older than the present, crafted remote snapshots and patches,
// file identities, and the contents a patch carries.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "context.h"
#include "dbstruct.h"
#include "dbutil.h"
#include "package.h"
#include "scratch.h"
#include "snapshot_fixture.h"
#include "table.h"
#include "update.h"

namespace fx {

inline std::string snapshot_of(const std::string &repo) {
    return repo + "/.kolv/current.kolv";
}

// The name of the folder in REPO's trash that holds what an earlier merge left, or "".
inline std::string kept_folder(const Scratch &s, const std::string &repo) {
    std::string found;
    DIR *d = opendir(s.path(repo + "/.kolv/trash").c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name).rfind(".kept-", 0) == 0)
            found = e->d_name;
    if (d)
        closedir(d);
    return found;
}

// Runs kolv and expects it to succeed silently.
inline void ok(const Scratch &s, const std::vector<std::string> &args) {
    RunResult r = s.kolv(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
}

// Records REPO without the digest cache: the tests rewrite files within one second, and a
// rewrite that keeps the size would otherwise look unchanged.
inline void update(const Scratch &s, const std::string &repo) {
    ok(s, {"--no-cache", "--update", repo});
}

// Writes FILES into a, records a, copies it to b and moves both histories into the past.
inline void twins(const Scratch &s, const std::vector<std::pair<std::string, std::string>> &files) {
    for (const auto &[name, content] : files)
        s.write("a/" + name, content);
    update(s, "a");
    s.copy_tree("a", "b");
    snapfix::age(s, snapshot_of("a"), 100);
    snapfix::age(s, snapshot_of("b"), 100);
}

// The diagnostics of a run without the package's --verbose notes on the snapshot's own items
// ("Reading NAME (SIZE) from package." and "Writing NAME (SIZE bytes) to package."), whose
// sizes depend on the database page size of the file system. Notes on other items stay.
inline std::string without_item_notes(const std::string &err) {
    std::string out;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t nl = err.find('\n', pos);
        size_t end = nl == std::string::npos ? err.size() : nl + 1;
        std::string line = err.substr(pos, end - pos);
        bool note = false;
        for (const auto &item : snapfix::kFileSnapshotItems)
            for (const char *verb : {"Reading ", "Writing "})
                if (line.rfind(std::string(verb) + item + " (", 0) == 0 &&
                    (line.find(") from package.\n") != std::string::npos ||
                     line.find(" bytes) to package.\n") != std::string::npos))
                    note = true;
        if (!note)
            out += line;
        pos = end;
    }
    return out;
}

inline struct stat stat_of(const Scratch &s, const std::string &rel) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    EXPECT_EQ(lstat(s.path(rel).c_str(), &st), 0) << rel;
    return st;
}

inline ino_t inode(const Scratch &s, const std::string &rel) {
    return stat_of(s, rel).st_ino;
}

// The listing of REPO's tree without the tool's own .kolv directory.
inline std::string tree(const Scratch &s, const std::string &repo) {
    std::string all = s.listing(repo), out;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        std::string line = all.substr(pos, nl - pos + 1);
        if (line.rfind(".kolv", 0) != 0)
            out += line;
        pos = nl + 1;
    }
    return out;
}

// One file of a crafted snapshot: its recorded name and its content.
struct crafted_file {
    std::string name;
    std::string content;
};

// Writes to FILE (relative to the scratch root) a snapshot of version 1 that records FILES,
// names taken as given. With CARRY set each content is also carried as a patch item, so that a
// merge has what it needs to write every file. A name longer than a name record holds is
// stored in full in the name table; lookups see its first 259 characters.
inline void craft(const Scratch &s, const std::string &file, const std::vector<crafted_file> &files,
                  bool carry) {
    ScopedEnv tmpdir("TMPDIR", s.path("tmp"));
    kolv_db_context *c = db_context_open(nullptr, 1);
    ASSERT_NE(c, nullptr);
    kolv_meta meta = {1, 1};
    int n = 0;
    for (const auto &f : files) {
        kolv_name name = snapfix::name_of(f.name);
        kolv_md md = digest_of(f.content);
        ASSERT_EQ(write_entry(c, &name, &md, &meta), 0) << f.name;
        if (f.name.size() >= sizeof name.path) {
            kolv_nrecno nr;
            ASSERT_EQ(get_nrecno_by_name(c, &name, &nr, 0), 1);
            db_recno_t recno = nr.recno;
            ASSERT_EQ(dbput(c->db_nrecno_name, &recno, sizeof recno, f.name.data(),
                            f.name.size(), 0), 1);
        }
        if (carry) {
            std::string content_file = "tmp-content-" + std::to_string(n++);
            s.write(content_file, f.content);
            ASSERT_EQ(package_add_file(c->package, md5_hex(f.content).c_str(),
                                       s.path(content_file).c_str()), 0);
        }
    }
    kolv_version v = {1};
    kolv_timestamp t = {static_cast<uint32_t>(std::time(nullptr)) - 50};
    ASSERT_EQ(dbput(c->db_version_timestamp, &v, sizeof v, &t, sizeof t, 0), 1);
    c->version = 1;
    c->timestamp = t.t;
    ASSERT_EQ(db_context_save(c, s.path(file).c_str()), 0);
    db_context_free(c);
    for (int i = 0; i < n; i++)
        s.remove("tmp-content-" + std::to_string(i));
}

// The items of a patch that carry file contents: those after the snapshot's own but the
// attribute table, which comes right behind them or last.
inline snapfix::item_list contents_of(const Scratch &s, const std::string &file) {
    auto items = snapfix::package_items(s, file);
    const size_t own = snapfix::kSnapshotItems.size();
    if (items.size() < own) {
        ADD_FAILURE() << file << " holds " << items.size() << " items";
        return {};
    }
    snapfix::item_list contents;
    for (size_t i = own; i < items.size(); i++)
        if (items[i].first != snapfix::kAttrItem || (i != own && i + 1 != items.size()))
            contents.push_back(items[i]);
    return contents;
}

}  // namespace fx
