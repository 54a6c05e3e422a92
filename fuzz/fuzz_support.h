// fuzz_support.h — what the fuzz targets share: a private working directory per process with
// TMPDIR inside it, silenced output, the input written to a file, and the check that one run
// of a target left no temporary file and no open descriptor behind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A run still going after this many milliseconds (five times what the largest seed takes) is
// interrupted as a user would with Ctrl-C: the program must then cancel cleanly. Legitimate
// inputs can take long (a few kilobytes that inflate to a hundred thousand empty items make
// as many files); a loop that never looks at the interrupt flag still ends in the fuzzer's own
// timeout.
enum { RUN_BUDGET_MS = 100 };

// Makes the working directory (removed at exit; under KOLV_FUZZ_TMP, else /tmp), points
// TMPDIR at its "tmp", sends standard output to /dev/null and, unless KOLV_FUZZ_VERBOSE is
// set, the program's messages too. Sanitizer and fuzzer reports still reach the original
// standard error.
void init();

// Resets the global options record and the interrupt flag to a plain run's values.
void reset_args();

// Path of a file in the working directory, outside TMPDIR. A run may create "input" and
// "saved" there; "fixed.kolv" is a snapshot a target makes once and keeps.
std::string path(const char *name);

// Starts a run: writes the input to path("input") (aborts when that fails), notes the open
// descriptors and starts the run's budget.
const std::string &write_input(const uint8_t *data, size_t size);

// Ends a run: aborts (so the fuzzer reports the input) when TMPDIR holds anything, another
// file lies beside it or a descriptor opened during the run is still open; then removes the
// run's own files.
void end_run();

// Aborts with MESSAGE on the original standard error.
[[noreturn]] void fail(const char *message);

// A small deterministic choice from the input, so a saved input replays the same run.
uint32_t choice(const uint8_t *data, size_t size);

}  // namespace fuzz
