// merge.h — brings a repository in line with a snapshot, a patch or another repository.
// Conflicts are put to the user, deleted and replaced files are moved to the trash in the
// repository's .kolv, new files are linked or copied; the trash is emptied only at the end.
#pragma once

struct kolv_db_context;
struct kolv_repo;
struct kolv_tree;

// Merges the remote snapshot C1 into the repository LOCAL whose snapshot is C2. REMOTE is the
// remote repository's tree when C1 is one, else null. 0, or -1.
int merge(kolv_db_context *c1, kolv_db_context *c2, kolv_repo *local, kolv_tree *remote);

// Creates the file B from A under the merge's copy options, asking before replacing an
// existing B. 0 (also when the user declined), or -1 with errno set.
int do_copy(const char *a, const char *b);
