// dbstruct.h — the fixed-size records of a snapshot's tables.
// They are stored unchanged as keys and values, integers in host byte order, so their layout
// is part of the snapshot file format.
#pragma once
#include <cstdint>

enum { KOLV_NAME_MAX = 260 };   // bytes of a name record: at most 259 characters and a NUL

struct kolv_md {
    unsigned char digest[16];
};

struct kolv_nrecno {
    uint32_t recno;
};

struct kolv_id {
    kolv_md md;
    kolv_nrecno nrecno;
};

struct kolv_meta {
    uint32_t first_seen;
    uint32_t last_seen;
};

struct kolv_timestamp {
    uint32_t t;
};

struct kolv_version {
    uint32_t v;
};

struct kolv_nhash {
    uint32_t hash;
};

struct kolv_name {
    char path[KOLV_NAME_MAX];
};

// What a file under a name looked like when it was last recorded: its permission bits
// (st_mode & 0777), the version in which those bits were first recorded for the name, and its
// modification time.
struct kolv_attr {
    uint32_t mode;
    uint32_t mode_since;
    int64_t mtime_sec;
    uint32_t mtime_nsec;
    uint32_t reserved;   // zero
};

// The record number that holds, in the attribute table, the version the table was written for
// (a kolv_version): no name has it, since record numbers start at 1.
enum : uint32_t { KOLV_ATTR_VALID_RECNO = 0 };

static_assert(sizeof(kolv_md) == 16);
static_assert(sizeof(kolv_nrecno) == 4);
static_assert(sizeof(kolv_id) == 20);
static_assert(sizeof(kolv_meta) == 8);
static_assert(sizeof(kolv_timestamp) == 4 && sizeof(kolv_version) == 4);
static_assert(sizeof(kolv_nhash) == 4);
static_assert(sizeof(kolv_name) == 260);
static_assert(sizeof(kolv_attr) == 24);
