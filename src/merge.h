// merge.h — brings a repository in line with a snapshot, a patch or another repository.
// Every question is put to the user first; then deleted and replaced files are moved to the
// trash in the repository's .kolv and new files copied (or linked where no two names come to
// share a file); the trash is emptied of what the run moved there only at the end. With
// --dry-run the same plan and phases run and say each step, and nothing is changed.
#pragma once

struct kolv_db_context;
struct kolv_held_messages;
struct kolv_repo;
struct kolv_stats;
struct kolv_tree;

// Merges the remote snapshot C1 into the repository LOCAL whose snapshot is C2. REMOTE is the
// remote repository's tree when C1 is one, else null. Every question is asked before anything
// changes. 0 when everything was merged; 1 when the merge went through but left names alone
// that it should have merged (refused, unanswered or unavailable; each said so); -1 when it
// stopped (reported). A dry run asks nothing (every question takes its default answer), says
// each step as --verbose would, touches neither the tree nor its .kolv, and returns 0 when the
// merge could run, -1 when it would stop. STATS (optional) counts the files the merge added,
// replaced, deleted and left as they were (in a dry run, would have).
// UNPACKED (may be null), when its unpacking ran, holds the patch C1's contents unpacked before
// the merge, and SAID what that unpacking said, to be said where the merge would unpack them.
struct merge_patch_ahead;
int merge(kolv_db_context *c1, kolv_db_context *c2, kolv_repo *local, kolv_tree *remote,
          kolv_stats *stats = nullptr, merge_patch_ahead *unpacked = nullptr,
          kolv_held_messages *said = nullptr);

// Room for a patch's contents unpacked ahead of its merge (null when memory is short), the
// unpacking itself (a step for db_context_open_two: it keeps its outcome for merge), and the
// release of the room, its workers stopped (AHEAD may be null).
merge_patch_ahead *merge_ahead_new();
void merge_unpack_ahead(kolv_db_context *c1, void *ahead);
void merge_ahead_free(merge_patch_ahead *ahead);
