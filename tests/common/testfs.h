// testfs.h — file helpers shared by the unit, end-to-end and fault tests' scratch areas.
#pragma once
#include <string>
#include <vector>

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
