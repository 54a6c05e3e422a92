// makepatch.h — adds to a repository's snapshot the file contents that the other side lacks.
#pragma once

struct kolv_db_context;

// Adds to C1's package, by reference, one item per content (named by its hexadecimal digest)
// that the side of C2 needs and cannot link locally. ROOT is C1's repository. 0, or -1.
int makepatch(kolv_db_context *c1, kolv_db_context *c2, const char *root);
