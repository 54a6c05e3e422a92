// verify.h — the checks of an existing table file that the database library cannot be trusted
// to make itself: its pages read directly before the library opens it, and the library's
// verifier run where a crash of it costs nothing.
// Both report through the error call of DB, the handle the table is being opened on.
#pragma once
#include <db.h>

// Refuses the table file PATH (named SHOWN in messages) when its meta page gives a page size the
// library would divide by unchecked, claims partitions, or when one of its pages belongs to
// another access method's family (hash, queue, heap). A file that is no B-tree or Recno file
// at all passes: the library's open refuses it. 0, or -1 after a message.
int check_table_pages(DB *db, const char *path, const char *shown);

// The library's verifier over one table file, run in a child process: on some damaged files the
// verifier itself crashes, and such a crash must cost only the child. Verifiers of several
// tables run at once; each is waited for in turn. Only the first finding is shown.
struct kolv_verifier {
    DB *db;               // the handle the table is open on; reports go through it
    const char *shown;    // the table's name in messages; must outlive the verifier
    int pid;              // the child, or -1 when the result was known without one
    int fd;               // the read end of the child's standard error
    int result;           // without a child: 0 sound, -1 reported
    int trusted;          // set by the caller before the start: the file is known to be one
                          // this program wrote itself, so no child runs and the result is 0
};

// Starts V over the table file PATH, which DB has just opened (only records the result 0 when
// V is trusted).
void verify_table_start(kolv_verifier *v, DB *db, const char *path, const char *shown);
// Waits for V: 0 sound, -1 after a message.
int verify_table_finish(kolv_verifier *v);
// Ends V unheard, for a run that gives the table up anyway.
void verify_table_stop(kolv_verifier *v);
