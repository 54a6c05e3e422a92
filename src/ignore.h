// ignore.h — ignore rules: the patterns that keep names out of a snapshot and out of what diff,
// merge and makepatch act on. Rules come as text, one pattern a line, from a repository's
// .kolvignore, from --ignore and from a snapshot that recorded the rules its update used.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// The most bytes of a .kolvignore that are read.
enum : unsigned { IGNORE_FILE_MAX = 1u << 20 };

// One pattern: matched by fnmatch(3) with FNM_PATHNAME against the whole path from the root
// when ANCHORED, else against the last component alone.
struct ignore_rule {
    std::string pattern;
    bool negate;     // "!": re-includes what an earlier rule left out
    bool dir_only;   // written with a trailing "/": matches directories only
    bool anchored;   // written with a leading "/" or a "/" inside
};

// A list of rules, in order: the last rule that matches a path decides. TEXT holds the rules'
// lines as they are recorded (each line as written, trailing blanks cut, comments and empty
// lines left out), ready to be read back into the same rules.
struct kolv_ignore {
    std::vector<ignore_rule> rules;
    std::string text;
};

// Appends the rules of the LEN bytes at TEXT, one pattern a line (a newline or a NUL ends a
// line). Empty lines, lines that begin with "#", and lines that leave no pattern ("/", "!")
// are passed over; trailing spaces, tabs and carriage returns are cut unless a backslash
// escapes the last one. A leading backslash keeps a "#" or "!" literal, as fnmatch reads it.
void ignore_add_text(kolv_ignore *ig, const char *text, size_t len);

// Appends every pattern of PATTERNS (COUNT of them) as if it were a line of the file.
void ignore_add_patterns(kolv_ignore *ig, char *const *patterns, unsigned count);

// Reads the rules of the file .kolvignore in the directory DIR, never through a link, and
// appends them. A missing file has none. 0, or -1 after a message: the file is a link or
// anything but a regular file, holds more than IGNORE_FILE_MAX bytes, or cannot be read.
int ignore_read_file(kolv_ignore *ig, int dir);

// True when the rules leave out the entry PATH (relative to the root, no leading "./"), a
// directory when IS_DIR is set; its directories are not looked at.
bool ignore_path(const kolv_ignore *ig, const char *path, bool is_dir);

// True when the rules leave out the file NAME (relative to the root): one of its directories
// is left out (the walk never enters it), or the file itself is.
bool ignore_name(const kolv_ignore *ig, const char *name);
