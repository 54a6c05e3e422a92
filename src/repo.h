// repo.h — a repository and the directory .kolv in which kolv keeps its own files there.
// The repository is opened once as a tree; .kolv and the trees kolv keeps inside it (trash,
// tmp) are opened beneath it and refused when they are links or not directories.
#pragma once
#include <cstddef>

#include "anchor.h"

struct kolv_repo {
    kolv_tree root;   // the repository, as the user named it
    kolv_tree meta;   // its .kolv; fd -1 when it does not exist (and was not to be made)
};

// Opens the repository DIR and its .kolv, making .kolv when MAKE is set. 0, or -1 after a
// message (DIR cannot be opened, or .kolv is a link or no directory). R is then closed.
int repo_open(kolv_repo *r, const char *dir, int make);

void repo_close(kolv_repo *r);

// Opens the directory NAME of R's .kolv as T, making it when MAKE is set. 1 opened, 0 it does
// not exist (and MAKE is 0), -1 after a message (a link or no directory, or it cannot be
// opened). T is closed unless 1 is returned.
int repo_open_sub(kolv_repo *r, const char *name, int make, kolv_tree *t);

// Says whether the entry NAME of R's .kolv may be used as a plain file: 0 when it is one or
// does not exist, -1 after a message when it is a link or anything else.
int repo_check_file(kolv_repo *r, const char *name);

// "ROOT/.kolv/NAME" as messages name it, in BUF of SIZE bytes.
const char *repo_shown(const kolv_repo *r, const char *name, char *buf, size_t size);
