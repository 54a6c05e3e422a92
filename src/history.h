// history.h — prints one line per snapshot version with its time.
#pragma once

struct kolv_db_context;

int history(kolv_db_context *c);   // 0, or -1 on a database error
