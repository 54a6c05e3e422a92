// forget.h — copies into a fresh snapshot what is recent enough to remember.
#pragma once

struct kolv_db_context;

// Copies from C into the empty TARGET every pair and history entry whose time is within
// --remember days. 0, or -1 (TARGET is then to be discarded).
int forget(kolv_db_context *c, kolv_db_context *target);
