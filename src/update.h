// update.h — the repository scan: records the current directory's tree as a new version.
#pragma once
#include <cstdint>

#include "dbstruct.h"

struct kolv_db_context;
struct kolv_md_cache;

// Scans "." into C as version C->version + 1. CACHE may be null. With HELD set, a walk that
// finds no regular file where C's latest version holds files records nothing: 1, with *HELD
// set to their count and nothing reported (an unmounted disk or a stray rm would otherwise be
// recorded as the deletion of every file). 0 recorded, -1 after a report. Unless 0, C's
// version and timestamp are unchanged and the caller must not save C.
int update(kolv_db_context *c, kolv_md_cache *cache, uint64_t *held);

// Records one name/digest pair with its versions in the five pair tables. 0 or -1.
int write_entry(kolv_db_context *c, const kolv_name *name, const kolv_md *md,
                const kolv_meta *meta);

// Records the pairs IDS[0..N) with their versions METAS[0..N) in the five pair tables, leaving
// what recording them one by one in that order leaves, but writing each table in its key order.
// 0 or -1.
int write_entries(kolv_db_context *c, const kolv_id *ids, const kolv_meta *metas, uint32_t n);
