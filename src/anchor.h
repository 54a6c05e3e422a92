// anchor.h — file operations anchored at directory descriptors.
// A tree is a directory opened once; every name below it is resolved beneath that descriptor
// one component at a time, and a symbolic link met on the way is refused, never followed.
#pragma once
#include <cstddef>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <vector>

enum { KOLV_TREE_DEPTH = 160 };   // more components than a 259-character name can hold

struct kolv_tree {
    int fd;                 // the tree's top directory; -1 when not open
    char *shown;            // how messages name it (the path as given), owned
    // Directories below the top held open for the names that follow (names usually come in
    // order, so the next one mostly lies in the same directory): held[i] is the descriptor of
    // the first ends[i] bytes of dir.
    char dir[KOLV_TREE_DEPTH * 2];
    int held[KOLV_TREE_DEPTH];
    size_t ends[KOLV_TREE_DEPTH];
    bool made[KOLV_TREE_DEPTH];   // made by this tree's own mkdir: it holds only what the
                                  // tree's user put there since
    int depth;
    // After a refusal (errno ELOOP: a symbolic link; ENOTDIR: no directory), the part of the
    // name up to and including the component that was met.
    char met[KOLV_TREE_DEPTH * 2];
};

// Opens the directory PATH, as the user named it (links in it are the user's own and are
// followed), as the tree T. 0, or -1 with errno set; nothing is reported.
int tree_open(kolv_tree *t, const char *path);

// Opens the directory REL beneath PARENT as the tree T, never through a link; with CREATE the
// missing directories are made (mode 0777). SHOWN names it in messages. 0, or -1 with errno
// set (ELOOP or ENOTDIR with PARENT->met naming the component); nothing is reported.
int tree_open_below(kolv_tree *t, kolv_tree *parent, const char *rel, int create,
                    const char *shown);

// Closes every descriptor of T (which may never have been opened) and frees its name.
void tree_close(kolv_tree *t);

// The directory that holds REL's last component, resolved beneath T without following links;
// with CREATE the missing directories are made (mode 0777). *LEAF points at the last component
// within REL. The descriptor belongs to T and stays valid until T's next call. -1 with errno
// set (ELOOP/ENOTDIR: T->met names what was met; ENOENT: a directory is missing).
int tree_parent(kolv_tree *t, const char *rel, int create, const char **leaf);

// True when the directory of REL is held by T and was made by T itself (so that, but for
// what T's user put there since, it is empty).
bool tree_made(const kolv_tree *t, const char *rel);

// Removes the directories of REL's path (not REL itself, nor the top) that are empty, the
// deepest first, stopping at the first that is not. 0, or -1 after a message.
int tree_prune_empty(kolv_tree *t, const char *rel);

// Forms "SHOWN/REL" for a message into BUF of SIZE bytes (cut to fit; messages only).
const char *tree_path(const kolv_tree *t, const char *rel, char *buf, size_t size);

// lstat of REL beneath T. 0, or -1 with errno set.
int tree_lstat(kolv_tree *t, const char *rel, struct stat *st);

// Opens REL beneath T for reading; it must be a regular file (not even a link to one). The
// descriptor, with *ST its fstat; or -1 with errno set: ELOOP for a link (T->met names it),
// EISDIR for a directory, EINVAL for any other kind of file.
int tree_open_read(kolv_tree *t, const char *rel, struct stat *st);

// The same without holding directories or noting what was met, so that several threads may
// open files beneath one tree at once: REL's directory is resolved afresh and closed again.
int tree_open_read_alone(const kolv_tree *t, const char *rel, struct stat *st);

// The directory that holds REL's last component, resolved beneath T as tree_open_read_alone
// resolves it (so that several threads may call it at once): T's own descriptor for a name at
// the top, else a new one for the caller to close. -1 with errno set.
int tree_open_dir_alone(const kolv_tree *t, const char *rel);

// Opens REL's last component in DIR, the directory tree_open_dir_alone gave for REL, as
// tree_open_read_alone opens it there.
int open_read_in(int dir, const char *rel, struct stat *st);

// Creates the new directory REL beneath T (mode 0777); its parents must exist. 0, 1 when it
// existed already as a directory, or -1 with errno set.
int tree_mkdir(kolv_tree *t, const char *rel);

// Removes the file (not directory) REL beneath T. 0, or -1 with errno set.
int tree_unlink(kolv_tree *t, const char *rel);

// Removes the empty directory REL beneath T. 0, or -1 with errno set.
int tree_rmdir(kolv_tree *t, const char *rel);

// Renames REL beneath FROM to TREL beneath TO, replacing a file there (as rename does).
// 0, or -1 with errno set.
int tree_rename(kolv_tree *from, const char *rel, kolv_tree *to, const char *trel);

// A directory stream over the open directory DIR (whose descriptor stays open and unmoved), from
// its first entry. Null with errno set.
DIR *tree_read_dir(int dir);

// The names of the entries of the directory REL beneath T (REL "" for the top) into *NAMES,
// "." and ".." left out. 0, or -1 after a message.
int tree_list(kolv_tree *t, const char *rel, std::vector<std::string> *names);

// Calls FN(NAME, ST, U) for every regular file below the directory REL beneath T (REL "" for
// the top), depth first; entries whose names begin with "." are passed over and nothing is
// followed. NAME is relative to T's top, ST its lstat. A negative result of FN stops the walk
// and is returned. 0, or -1 after a message when a directory cannot be read.
int tree_walk_files(kolv_tree *t, const char *rel,
                    int (*fn)(const char *name, const struct stat *st, void *u), void *u);

// Removes REL beneath T with everything in it, a file or a link alone; nothing is ever followed
// and nothing outside REL is touched. A missing REL is nothing to do. 0, or -1 after a message
// that names the entry that could not be removed.
int tree_remove_all(kolv_tree *t, const char *rel);

// Empties the open directory DIR (consumed) as tree_remove_all empties a directory it removes,
// SHOWN naming it in the message. Touches no tree, so any thread may run it: the message on the
// entry that could not be removed is appended to *NOTE instead of being printed. 0, or -1.
int dir_remove_contents(int dir, const char *shown, std::string *note);

// Makes REL beneath T a hard link to the open file SRC (the file itself, whatever name it now
// has). With REPLACE an existing REL is replaced. 0, or -1 with errno set (EEXIST when REL
// exists and REPLACE is 0; EXDEV across file systems).
int tree_link(kolv_tree *t, const char *rel, int src, int replace);

// Makes LEAF in the open directory DIR a hard link to the open file SRC; an existing LEAF is
// kept. Safe on several threads at once. 0, or -1 with errno set (EEXIST, EXDEV, ...).
int tree_link_in(int dir, const char *leaf, int src);

// A file being written into a tree: it gets its name only when complete, so that a write cut
// short never leaves a partial file under the name.
struct kolv_new_file {
    int fd;                 // the file being written
    int dir;                // the directory it goes into
    bool owns_dir;          // DIR is NF's own descriptor, closed with it
    const char *leaf;       // its name there
    char temp[64];          // its temporary name in DIR, or "" when it has none (unnamed file)
};

// Starts the new regular file REL beneath T (mode 0666 before the umask), exclusively and
// never through a link: an unnamed file in REL's directory where the system offers one, else
// a fresh temporary dot-name beside REL. 0 with NF filled, or -1 with errno set.
int tree_create(kolv_tree *t, const char *rel, kolv_new_file *nf);

// The same in the open directory DIR, for the file LEAF of that directory: DIR stays the
// caller's and must stay open while NF is, and LEAF must outlive NF. Calls on different files,
// in one directory or in several, may run on several threads at once.
int tree_create_in(int dir, const char *leaf, kolv_new_file *nf);

// Gives the complete file NF its name, replacing an existing one when REPLACE is set; closes
// it. 0, or -1 with errno set (EEXIST when the name exists and REPLACE is 0); the new file is
// gone either way.
int tree_commit(kolv_new_file *nf, int replace);

// Throws away a file that tree_create started and tree_commit did not name.
void tree_abandon(kolv_new_file *nf);

// ---- names for libraries that open files by path ----
// A library that takes a file name (the database library) is given "/proc/self/fd/N/NAME":
// the system resolves it through the descriptor N of a directory kolv opened, so a directory
// swapped for a link since then is never followed. Messages show the directory's own path.

// Makes SHOWN the name messages give the directory open as DIR (null: forget DIR).
void fd_name_register(int dir, const char *shown);

// The name through which NAME in the directory DIR is reached, in BUF of SIZE bytes: through
// DIR's descriptor where the system offers that, else the registered path of DIR and NAME.
const char *fd_name(int dir, const char *name, char *buf, size_t size);

// MSG with every name that fd_name gave shown as the registered path, in BUF of SIZE bytes.
const char *fd_name_message(const char *msg, char *buf, size_t size);
