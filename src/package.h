// package.h — the single-file container that carries snapshots and patches.
// A package owns a private temporary directory: every item it unpacks or creates lives there
// until package_remove(). Items added by reference stay owned by whoever added them.
#pragma once
#include <cstdint>
#include <zlib.h>

struct kolv_tree;

struct package_item {
    char *name;           // complete as given; only the first 32 characters reach a file
    char *path;           // the file that holds the content, by a name that is opened as it
                          // stands (an item file of the package: reached through the package's
                          // directory descriptor where the system offers such names)
    char *shown;          // how messages name that file
    int remove;           // set: the file lies in the package's directory and is deleted with it
    kolv_tree *tree;      // set: PATH is a name beneath this tree, opened without links
    int check_md;         // set: the content must have the digest MD when it is saved
    unsigned char md[16];
    package_item *next;
};

struct package {
    char *base;           // private temporary directory, as messages name it
    int base_fd;          // its descriptor: item files are made and removed through it
    int base_parent;      // the directory that holds it, for its removal
    char *base_leaf;      // its name there
    char *open_base;      // the name item files are opened under: "/proc/self/fd/N" or BASE
    int count;            // item files made in base so far; names the next one
    int read_fd;          // input being read; -1 none or ended; -2 failed; 0 standard input
    int write_fd;         // output being written; -1 idle; 1 standard output
    z_stream read_z;
    z_stream write_z;
    unsigned char *read_zbuf;
    unsigned char *write_zbuf;
    int x_endianess;      // the input's size fields are byte-reversed
    int compressed;       // the input is zlib-compressed
    package_item *items;
    package_item *last;
    struct package_index *index;   // the items by name and by path
    int ahead;                // set: the next record's header has been read, not yet unpacked
    char ahead_name[33];      // its name field, terminated
    uint64_t ahead_size;      // its size field
    unsigned long unpacked;   // items unpacked from the input so far
    unsigned long item_limit; // the most items the input may yield (package_limit_items)
    const char *trailing;     // the item written after all others (package_set_trailing)
    int trailing_seen;        // it has been unpacked
};

// Makes every package from now on keep its private directory in the directory DIR (a
// descriptor, which is duplicated; SHOWN names it in messages) instead of below TMPDIR, TEMP,
// TMP or /tmp. The directory is reached only through the descriptor.
void package_set_temp_dir(int dir, const char *shown);

// Opens the package file FN ("-" for standard input; null for a new, empty package). FN is a
// path as the user gave it: links in it are followed. With FORCE set, a missing FN gives an
// empty package. Reads only the magic. Null on failure (reported; nothing left behind).
package *package_open(const char *fn, int force);

// As package_open for the file NAME in the directory DIR, which is never reached through a
// link (NAME is one component); messages name it SHOWN.
package *package_open_at(int dir, const char *name, const char *shown, int force);

// Finds the item called NAME (its first 32 characters count), unpacking the input only as far
// as needed. With C set, a missing item is created (its file is not). Returns 1 when found or
// created (*FN then points at its file), 0 when missing, -1 on failure (already reported).
int package_get_item(package *p, const char *name, int c, const char **fn);

// Like package_get_item, but unpacks only items whose names are among LEADING (a list ended by
// a null pointer): the lookup stops before the first other item, which stays in the input for
// later lookups, and NAME then counts as missing.
int package_get_leading_item(package *p, const char *name, const char *const *leading, int c,
                             const char **fn);

// Lets the input yield at most MAX items, those unpacked so far included: unpacking one more
// fails with a message, and the input is not read again. A new package has no such limit. Every
// item also needs room for its declared size in the package's directory before it is unpacked.
void package_limit_items(package *p, unsigned long max);

// Moves the known item NAME right behind the items at the head of the list whose names are
// among LEADING (a list ended by a null pointer), which saves then write before it. Nothing
// happens when no known item has the name.
void package_lead_item(package *p, const char *name, const char *const *leading);

// Drops the known item NAME (the input is not read for it): it is not saved, and its file is
// deleted when the package made it. Nothing happens when no known item has the name.
void package_drop_item(package *p, const char *name);

// The number of items known so far (unpacked, created or added).
unsigned long package_count_items(const package *p);

// Makes the item called NAME (a string that outlives P), when P holds it, the last one written
// by every save, after any items added since. Its first record in the input does not count
// against the limit of package_limit_items. A null NAME lets every item keep its place again.
void package_set_trailing(package *p, const char *name);

// Adds an item called NAME whose content is the existing file FN, by reference: the file is
// read only when the package is saved and never deleted by the package. 0, or -1.
int package_add_file(package *p, const char *name, const char *fn);

// As package_add_file for the file REL beneath the tree T (which must stay open until the
// package is saved), opened without following links when the package is saved. Its content
// must then have the digest MD: a file that no longer holds it fails the save.
int package_add_tree_file(package *p, const char *name, kolv_tree *t, const char *rel,
                          const unsigned char md[16]);

// How messages name the item file PATH that package_get_item or package_foreach gave: the
// item's path as it lies below the package's directory.
const char *package_shown_path(const package *p, const char *path);

// Calls VISIT(p, name, path, u) for every item, the known ones first, then each further one as
// it is unpacked. NAME is at most 32 characters. A negative VISIT result stops the walk. 0 after
// the last item, -1 when stopped, on failure or on an interrupt.
int package_foreach(package *p, int (*visit)(package *, const char *, const char *, void *),
                    void *u);

// Writes every item to the package file FN, replacing it only once the new file is complete,
// or to standard output when FN is null or "-". FN is a path as the user gave it. 0, or -1
// with FN unchanged.
int package_save(package *p, const char *fn);

// As package_save for the file NAME in the directory DIR (one component, never reached
// through a link; an existing link there is replaced, not followed); messages name it SHOWN.
// With SAVED set, *SAVED gets a descriptor of the file saved (the caller closes it), or -1.
int package_save_at(package *p, int dir, const char *name, const char *shown, int *saved);

// The descriptor the package reads its input file through, for the caller to describe it
// (fstat): -1 when it reads no file (a new package, standard input) or has read it to its end.
int package_input_fd(const package *p);

// Deletes the package: its own item files, its directory, its memory and descriptors.
void package_remove(package *p);
