// extract.h — writes every item of a snapshot or patch as a file in the current directory.
#pragma once

struct kolv_db_context;

// Checks every item's name first, then writes every item. 0, or -1 (reported) at the first
// unsafe name, with nothing written, or at the first item that cannot be written.
int extract(kolv_db_context *c);
