// faults.h — shared steps of the fault tests: running kolv under the injection library, the
// repository trees the tests work on, and the checks made after a killed or failed run
// (snapshot old or new, no content lost, no stray temporary file, nothing leaked).
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "scratch.h"

namespace ft {

// What the injection library is to do with the run.
struct Fault {
    std::string mode{};         // "kill", "fail", "sigint", "sigterm", "sighup", or empty to
                                // count only
    long at = 0;                // the counted call to act on (1-based)
    std::string calls{};        // kinds of call counted, comma-separated; empty: every kind
    std::string err = "EIO";    // the error of a failing call
    bool sticky = false;        // with "fail": every counted call from AT on fails
    std::string path{};         // count only calls on a path that contains this; empty: any
};

// One counted call: its number, its kind and what it was: "function@caller what", the caller
// being the program ("kolv") or the library that made the call, "what" its path or its
// descriptor and the file open there.
struct Call {
    long n = 0;
    std::string kind;
    std::string detail;
};

// What the library reported at the end of a run that was not killed.
struct Report {
    bool written = false;
    long calls = -1;
    std::string fault;                 // "N kind detail" of the call made to fail, or empty
    std::vector<std::string> leaks;    // descriptors opened and never closed: "fd path"
};

// A run of kolv in WORK (relative to the scratch root) with TMPDIR in the scratch's tmp/.
struct Run {
    RunResult result;
    Report report;
    std::vector<Call> trace;
};

// Runs kolv with ARGS in the directory WORK under the injection library, feeding IN.
// With TRACE set, every counted call is recorded.
Run run(const Scratch &s, const std::string &work, const std::vector<std::string> &args,
        const Fault &f, bool trace = false, const std::string &in = "",
        const std::vector<std::string> &env = {});
// The same with every option of OPT (its working directory is WORK; its environment comes on
// top of the injection library's).
Run run(const Scratch &s, const std::string &work, RunOptions opt, const Fault &f,
        bool trace = false);

// Runs kolv with ARGS in WORK without injection, with TMPDIR set to TMP (default: the
// scratch's tmp/).
RunResult kolv_in(const Scratch &s, const std::string &work, const std::vector<std::string> &args,
                  const std::string &tmp = "");
// The same, expecting status 0 and no diagnostics.
RunResult plain(const Scratch &s, const std::string &work, const std::vector<std::string> &args);

// The calls of TRACE of one of KINDS (comma-separated).
std::vector<Call> of_kinds(const std::vector<Call> &trace, const std::string &kinds);

// About COUNT call numbers spread evenly over 1..TOTAL, plus every number in EXTRA (kept when
// it lies in 1..TOTAL), sorted and without repeats.
std::vector<long> spread(long total, long count, const std::vector<long> &extra = {});

// ---- trees ----

// Writes the files of a repository tree into DIR: small text files in several directories,
// a few files above 64 KiB (mapped when copied) and one above 1 MiB (mapped when digested).
void write_tree(const Scratch &s, const std::string &dir);
// Changes the tree in DIR: edits, new files (one of them large), deletions and renames.
void change_tree(const Scratch &s, const std::string &dir);

// The names below DIR that look like a temporary output file "NAME.HOST.PID".
std::vector<std::string> strays(const Scratch &s, const std::string &dir);
// The bytes of FILE, or "<missing>".
std::string bytes(const Scratch &s, const std::string &file);

// Copies the tree FROM to TO, replacing TO; empties tmp/.
void reset(const Scratch &s, const std::string &from, const std::string &to);

// ---- scenarios ----

// Builds in DIR (relative to the scratch root) the twin repositories a and b, recorded with a
// history in the past, the patch out/p.kolv made while they were equal, and then changes a's
// tree without recording it.
void build_sides(const Scratch &s, const std::string &dir);

// One command on a prepared state: the work copy "w" is reset from PRISTINE before each run.
struct Scenario {
    std::string pristine{};                // the state before the command
    std::vector<std::string> args{};       // the command, run in the work copy
    std::string target{};                  // the file the command writes, relative to "w"
    bool saves = true;                     // false: TARGET must stay as it was (merge)
    bool exact = false;                    // a new TARGET is always the same bytes
    bool history = false;                  // a new TARGET always has the same --history
    std::string repo{};                    // the repository whose contents must survive
    std::vector<std::string> rerun_notes{};  // lines a rerun after a kill may print (patterns:
                                             // "*" any text)
};

// Builds the states the scenarios start from, up to UPTO: p1 (build_sides), p2 (p1 with a's
// changes recorded), p3 (p2 with the patch for b in out/p.kolv); "f" builds p1, p2 and f (p2
// with a history 300 days old and a version recorded now); "small" builds only small, twins
// of a few files where a renamed, changed, deleted, added and turned a directory into a file;
// "empty" builds only empty: a repository a of some 100 files and an empty repository e.
void build_states(const Scratch &s, const std::string &upto);

// The scenario called NAME: update, update-local-temp, makepatch, makepatch-compressed,
// merge-patch, merge-patch-copying, merge-repository, merge-small, merge-into-empty or forget.
Scenario scenario(const std::string &name);

// What a run of the scenario without faults gives, and the calls it makes.
struct Expected {
    std::string old_target, new_target;          // TARGET's bytes before and after
    std::string list;                            // --show-deleted --list of TARGET after
    std::string history;                         // --history of TARGET after the command
    std::map<std::string, std::string> old_tree; // REPO's files before the command
    std::map<std::string, std::string> tree;     // REPO's files after the command
    std::set<std::string> kept;                  // contents before that the command keeps
    std::set<std::string> known;                 // contents before and after the command
    std::vector<Call> trace;                     // every counted call of the run
};

// Runs the scenario once without faults (expecting success without diagnostics) and once
// counting its calls.
Expected reference(const Scratch &s, const Scenario &sc);

// TARGET is the old file, or (for a command that saves) a complete new one that opens and
// lists as expected.
::testing::AssertionResult target_old_or_new(const Scratch &s, const Scenario &sc,
                                             const Expected &e);
// TARGET is exactly the old file.
::testing::AssertionResult target_unchanged(const Scratch &s, const Scenario &sc,
                                            const Expected &e);
// Every content the command keeps is in REPO or its trash, and every file of REPO holds a
// content it had before or has after the command (none is half written); a command that does
// not change REPO left its files exactly as they were.
::testing::AssertionResult nothing_lost(const Scratch &s, const Scenario &sc, const Expected &e);
// No "NAME.HOST.PID" file anywhere in the work copy.
::testing::AssertionResult no_strays(const Scratch &s);
// Runs the command again without faults: it succeeds, prints nothing but the allowed notes,
// and gives the expected result.
::testing::AssertionResult rerun_succeeds(const Scratch &s, const Scenario &sc,
                                          const Expected &e);

}  // namespace ft
