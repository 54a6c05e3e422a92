// list.h — prints a snapshot's name/digest pairs.
#pragma once

struct kolv_db_context;

// By --show-by-md, --show-deleted, --show-times, --sort and --null. 0, or -1.
int list(kolv_db_context *c);
