// info.h — prints a snapshot's header and the record count of each table.
#pragma once

struct kolv_db_context;

int info(kolv_db_context *c);   // always 0
