// makepatch.h — adds to a repository's snapshot the file contents that the other side lacks.
#pragma once

struct kolv_db_context;
struct kolv_stats;
struct kolv_tree;

// Adds to C1's package, by reference, one item per content (named by its hexadecimal digest)
// that the side of C2 needs and cannot link locally. ROOT is C1's repository, which must stay
// open until the package is saved: the files are read then, beneath it, without following
// links, and each must still hold the content it is carried under. STATS (optional) counts
// what the patch brings about on the side of C2, and the bytes of the contents that side links
// from files of its own instead. 0, or -1.
int makepatch(kolv_db_context *c1, kolv_db_context *c2, kolv_tree *root,
              kolv_stats *stats = nullptr);
