// extract.h — writes every item of a snapshot or patch as a file in the current directory.
#pragma once

struct kolv_db_context;

int extract(kolv_db_context *c);   // 0, or -1 at the first item that cannot be written
