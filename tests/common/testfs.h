// testfs.h — the lowest layer of the test library: files, trees, digests of strings and the
// environment, shared by the unit, end-to-end and fault tests. Paths here are absolute (or as
// given); the scratch areas in scratch.h build on these.
#pragma once
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dbstruct.h"

// A fresh directory "$KOLV_TEST_TMP/PREFIX-XXXXXX" (default /tmp); the test fails without one.
std::string make_scratch_dir(const std::string &prefix);
// Removes the tree at PATH, read-only parts included; the test fails when it cannot.
void remove_scratch_tree(const std::string &path);
// Creates PATH and its missing parents, starting below the first FROM characters.
void make_dirs(const std::string &path, size_t from = 1);
// Writes CONTENT to PATH, creating missing parents below the first FROM characters.
void write_file(const std::string &path, const std::string &content, size_t from = 1);
std::string read_file(const std::string &path);
bool path_exists(const std::string &path);   // without following a final symbolic link
// Names in directory PATH, sorted, without "." and "..".
std::vector<std::string> dir_entries(const std::string &path);
// How many descriptors this process has open (its entries in /proc/self/fd).
int open_descriptors();

// Calls VISIT for every entry below DIR, a directory before what it holds, with the entry's
// name relative to DIR and what lstat says of it. A directory for which VISIT returns false is
// not entered. Entries that vanish on the way are passed over.
using TreeVisitor = std::function<bool(const std::string &rel, const struct stat &st)>;
void walk_tree(const std::string &dir, const TreeVisitor &visit);

// The digest MD in lowercase hexadecimal.
std::string md_hex(const kolv_md &md);
// The MD5 digest of CONTENT, and the same in lowercase hexadecimal.
kolv_md digest_of(const std::string &content);
std::string md5_hex(const std::string &content);

// This machine's host name, as the program records it.
std::string host_name();

// The path of REL below the source tree (fixtures, the fuzzers' inputs).
std::string source_path(const std::string &rel);

// Sets the environment variable NAME to VALUE for the life of the object, then restores what
// was there before (or its absence).
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, saved_;
    bool had_ = false;
};
