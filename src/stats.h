// stats.h — the summary --stats prints at the end of update, merge and makepatch: how many
// files are new, changed, renamed, deleted and unchanged, the bytes digested, copied and
// linked, and the time the command took.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "dbstruct.h"
#include "progress.h"

struct kolv_db_context;

struct kolv_stats {
    uint64_t added = 0, changed = 0, deleted = 0, unchanged = 0;
    std::vector<kolv_md> arrived, gone;   // the contents of the names added and deleted
    progress_bytes at_begin{};
    int64_t begun_ns = 0;
};

// Starts the summary of a command: its clock and the run's byte counts as they stand.
void stats_begin(kolv_stats *s);

// Counts a name that was added with the content MD, or deleted with it. A deleted name and an
// added one with one content make a rename.
void stats_added(kolv_stats *s, const kolv_md *md);
void stats_deleted(kolv_stats *s, const kolv_md *md);

// Counts what became of the names of C between the version BEFORE and C's latest one, as an
// update that made the latest one found them. 0, or -1 (reported).
int stats_of_update(kolv_stats *s, kolv_db_context *c, uint32_t before);

// Prints the summary to F:
//   Number of new files: N
//   Number of changed files: N
//   Number of renamed files: N
//   Number of deleted files: N
//   Number of unchanged files: N
//   Total bytes digested: N
//   Total bytes copied: N
//   Total bytes linked: N
//   Elapsed time: S.SSS seconds
// with the digits of N grouped by thousands ("1,234").
void stats_print(kolv_stats *s, FILE *f);
