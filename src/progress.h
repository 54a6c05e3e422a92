// progress.h — the progress line on a terminal, and the byte counts a run's summary reports.
// With --progress and standard error a terminal, one line on standard error tells how far the
// current step has come; it is redrawn at most ten times a second, cleared before anything else
// is written to standard error, and cleared when the step ends. Elsewhere nothing is shown.
#pragma once
#include <cstdint>

// True when the line is shown: with --progress, on a standard error that is a terminal.
bool progress_shown();

// Begins a step that counts items called WHAT ("files examined"); EXPECTED, when not 0, is
// about how many the step will be done with, for an estimate of the time left. The thread
// that begins a step is the one that draws its line. Ends the step before it, if any.
void progress_begin(const char *what, uint64_t expected = 0);

// Counts N items of the current step and redraws the line when due.
void progress_count(uint64_t n = 1);

// Notes that the step is done with N more of the items it expected.
void progress_done(uint64_t n);

// Redraws the line when due: only on the thread that began the step, and at most every tenth
// of a second.
void progress_tick();

// Clears the line; the next tick draws it again. Any thread.
void progress_clear();

// Ends the step: its line is cleared.
void progress_end();

// Byte counts of the whole run, added to from any thread: bytes read to compute a digest
// (FILES is 1 at the end of a file), bytes copied, bytes linked.
void progress_digested(uint64_t bytes, uint64_t files = 0);
void progress_copied(uint64_t bytes);
void progress_linked(uint64_t bytes);

struct progress_bytes {
    uint64_t digested, copied, linked;
};
progress_bytes progress_totals();
