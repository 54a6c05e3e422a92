// dump.h — lists the items of a snapshot's package with their sizes.
#pragma once

struct kolv_db_context;

int dump(kolv_db_context *c);   // 0, or -1 when an item cannot be examined
