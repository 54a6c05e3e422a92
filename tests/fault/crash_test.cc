// crash_test.cc — kolv killed with SIGKILL at calls spread over a whole run of update,
// makepatch, merge and forget on a real repository. After every kill the snapshot or output is
// the old or the new file and opens, no content the command keeps is lost, no temporary file is
// left beside the snapshot or the output, and the same command run again gives the result of a
// run that was never killed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"

namespace {

struct CrashCase {
    const char *name;
    const char *scenario;   // as ft::scenario knows it
    long points;            // kills spread over the run; 0: a kill at every call
};

// Each scenario is a test of its own, so that they run side by side.
const CrashCase kCrashCases[] = {
    {"Update", "update", 90},
    {"UpdateWithLocalTemporaryDirectory", "update-local-temp", 30},
    {"Makepatch", "makepatch", 70},
    {"MakepatchCompressed", "makepatch-compressed", 30},
    {"MergePatch", "merge-patch", 90},
    {"MergePatchCopying", "merge-patch-copying", 40},
    {"MergeRepository", "merge-repository", 60},
    // Killed at every one of its calls, a small merge run again ends with the tree a clean
    // run gives, and nothing it did not delete is lost.
    {"EveryCallOfASmallMerge", "merge-small", 0},
    {"Forget", "forget", 50},
};

// True when the run killed at call C had named the complete new file and was about to rename
// it over the target: the one moment a temporary name exists.
bool killed_before_the_rename(const ft::Scenario &sc, const ft::Call &c) {
    const std::string onto = " -> " + sc.target;
    return c.kind == "rename" && c.detail.size() > onto.size() &&
           c.detail.compare(c.detail.size() - onto.size(), onto.size(), onto) == 0;
}

// What must hold after the run R was killed at call C.
void expect_state_after_kill(const Scratch &s, const ft::Scenario &sc, const ft::Expected &e,
                             const ft::Run &r, const ft::Call &c) {
    EXPECT_EQ(r.result.status, 128 + SIGKILL) << "ended before the kill: " << r.result.err;
    EXPECT_TRUE(ft::target_old_or_new(s, sc, e));
    EXPECT_TRUE(ft::nothing_lost(s, sc, e));
    if (killed_before_the_rename(sc, c)) {
        // The next save removes the temporary file, which the rerun checks.
        std::vector<std::string> left = ft::strays(s, "w");
        EXPECT_EQ(left.size(), 1u);
        for (const auto &name : left)
            EXPECT_EQ(ft::plain(s, "w", {"--info", name}).status, 0) << name;
    } else {
        EXPECT_TRUE(ft::no_strays(s));
    }
    EXPECT_TRUE(ft::rerun_succeeds(s, sc, e));
}

// What must hold after a run meant to be killed at a call near the end finished instead.
void expect_finished(const Scratch &s, const ft::Scenario &sc, const ft::Expected &e) {
    EXPECT_TRUE(ft::target_old_or_new(s, sc, e));
    if (sc.saves) {
        EXPECT_NE(ft::bytes(s, "w/" + sc.target), e.old_target);
    }
    EXPECT_TRUE(ft::no_strays(s));
}

// Kills the scenario's command at about POINTS calls spread over its run, and also just before,
// at and just after every rename and link it makes; checks the state after each kill and that
// a second run succeeds. Returns the number of trials.
long crash_trials(const Scratch &s, const ft::Scenario &sc, const ft::Expected &e, long points) {
    std::vector<long> extra;
    for (const auto &c : ft::of_kinds(e.trace, "rename,link"))
        extra.insert(extra.end(), {c.n - 1, c.n, c.n + 1});
    const long calls = static_cast<long>(e.trace.size());
    long trials = 0;
    for (long n : ft::spread(calls, points, extra)) {
        const ft::Call &c = e.trace[n - 1];
        SCOPED_TRACE("killed at call " + std::to_string(n) + ": " + c.kind + " " + c.detail);
        ft::reset(s, sc.pristine, "w");
        ft::Run r = ft::run(s, "w", sc.args, ft::Fault{"kill", n});
        // A run may make a few calls less than the counted one (a digest taken from the cache
        // in one run is read in the next when the clock moved on): near the end, a run that
        // finished is no trial, but must still have done its work.
        if (r.result.status == 0 && n > calls * 95 / 100) {
            expect_finished(s, sc, e);
            continue;
        }
        expect_state_after_kill(s, sc, e, r, c);
        trials++;
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%ld crash trials over %ld calls\n", trials, calls);
    return trials;
}

void PrintTo(const CrashCase &c, std::ostream *os) {
    *os << c.name;
}

class Crash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(Crash, OldOrNewNothingLostRerunSucceeds) {
    const CrashCase &c = GetParam();
    Scratch s;
    const ft::Scenario sc = ft::scenario(c.scenario);
    ft::build_states(s, sc.pristine);
    const ft::Expected e = ft::reference(s, sc);
    const long calls = static_cast<long>(e.trace.size());
    const long trials = crash_trials(s, sc, e, c.points ? c.points : calls);
    // Each point is a trial but a kill among the last calls, which may come after the run
    // finished; with a kill at every call those are many, and nine in ten must be trials.
    EXPECT_GE(trials, c.points ? c.points : calls * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(Kill, Crash, ::testing::ValuesIn(kCrashCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
