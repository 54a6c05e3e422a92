// snapshot_fixture.h — snapshots and packages made and read in this process through the
// program's own modules: records built by hand, tables written directly with DB->put as the
// scan would, crafted packages, the items of a package read back, snapshots edited in place
// (another origin, times moved, items appended), and captured output.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "context.h"
#include "dbstruct.h"
#include "dbutil.h"
#include "package.h"
#include "scratch.h"

namespace snapfix {

// The items a snapshot stores before any content a patch carries, in their stored order.
extern const std::vector<std::string> kSnapshotItems;
// The attribute table's item: a snapshot that records files stores it after the items above,
// a patch after its contents.
extern const std::string kAttrItem;
// kSnapshotItems, then kAttrItem: the items of a snapshot that records files.
extern const std::vector<std::string> kFileSnapshotItems;

kolv_name name_of(const std::string &s);

// A digest whose sixteen bytes are SEED, SEED+1, ...
kolv_md md_of(unsigned char seed);

int put(DB *db, const void *k, size_t kl, const void *d, size_t dl, uint32_t flags = 0);

// Records NAME with content MD seen from FIRST to LAST in the five pair tables, entering the
// name in the index when it is new. Returns the name's number.
kolv_nrecno record_pair(kolv_db_context *c, const std::string &name, const kolv_md &md,
                        uint32_t first, uint32_t last);

void put_version(kolv_db_context *c, uint32_t v, uint32_t t);

int count_records(DB *db);

// Makes a table file at PATH with the given access method, flags and fixed record length,
// holding one record so that the file is a complete database.
void make_table_file(const std::string &path, DBTYPE type, uint32_t flags, uint32_t re_len = 0);

// One item of a crafted package: its name and either its content or, with FILE set, a file
// whose bytes become the content.
struct crafted_item {
    std::string name;
    std::string content;
    std::string file;
};

// Writes a package holding ITEMS, in this order, to TARGET.
void write_package(const std::string &target, const std::vector<crafted_item> &items);

// Names and file contents of items, in package order.
using item_list = std::vector<std::pair<std::string, std::string>>;
// Every item of the open package P, by package_foreach; *RESULT gets the walk's result.
item_list package_items(package *p, int *result);
// Every item of the package file FILE, unpacked below the current TMPDIR.
item_list package_items(const std::string &file);
// Every item of the package FILE (relative to S's root), unpacked below S's tmp/.
item_list package_items(const Scratch &s, const std::string &file);

// Rewrites the origin recorded in the snapshot FILE (relative to S's root), as if it had last
// been updated on HOST.
void set_origin(const Scratch &s, const std::string &file, const std::string &host);

// Rewrites the snapshot FILE as if it had last been updated on another host, so that commands
// on it ask "Snapshot is not from local host! Continue?".
void make_foreign(const Scratch &s, const std::string &file);

// Appends items with the given names, each holding "evil\n", to the snapshot FILE (relative to
// S's root).
void append_items(const Scratch &s, const std::string &file, const std::vector<std::string> &names);

// Moves every recorded version time of the snapshot FILE (relative to S's root) SECS seconds
// later (earlier when negative), as if its clock had been that far ahead.
void shift_times(const Scratch &s, const std::string &file, int32_t secs);

// Moves every recorded version time of the snapshot FILE SECS seconds into the past, so that
// later updates are clearly newer than anything recorded so far.
void age(const Scratch &s, const std::string &file, uint32_t secs);

// Standard output and standard error of FN(), captured at the descriptor level.
struct captured {
    std::string out, err;
};

captured capture(const std::function<void()> &fn);

// Replaces the random part of package directory names so that messages compare exactly.
std::string mask_package_dirs(const std::string &s);

}  // namespace snapfix
