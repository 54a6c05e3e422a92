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

// Runs the library's verifier over the table file PATH, which DB has just opened, in a child
// process: on some damaged files the verifier itself crashes, and such a crash must cost only
// the child. Only its first finding is shown. 0 sound, -1 after a message.
int verify_table(DB *db, const char *path, const char *shown);
