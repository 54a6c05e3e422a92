// crash_test.cc — kolv killed with SIGKILL at calls spread over a whole run of update,
// makepatch, merge and forget on a real repository. After every kill the snapshot or output is
// the old or the new file and opens, no content the command keeps is lost, no temporary file is
// left beside the snapshot or the output, and the same command run again gives the result of a
// run that was never killed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "faults.h"

namespace {

// Kills the scenario's command at about COUNT calls spread over its run, and also just before,
// at and just after every rename and link it makes; checks the state after each kill and that
// a second run succeeds. Returns the number of trials.
long crash_trials(const Scratch &s, const ft::Scenario &sc, long count) {
    ft::Expected e = ft::reference(s, sc);
    std::vector<long> extra;
    for (const auto &c : ft::of_kinds(e.trace, "rename,link"))
        extra.insert(extra.end(), {c.n - 1, c.n, c.n + 1});
    long trials = 0;
    for (long n : ft::spread(static_cast<long>(e.trace.size()), count, extra)) {
        const ft::Call &c = e.trace[n - 1];
        SCOPED_TRACE("killed at call " + std::to_string(n) + ": " + c.kind + " " + c.detail);
        ft::reset(s, sc.pristine, "w");
        ft::Run r = ft::run(s, "w", sc.args, ft::Fault{"kill", n});
        // A run may make a few calls less than the counted one (a digest taken from the cache
        // in one run is read in the next when the clock moved on): near the end, a run that
        // finished is no trial, but must still have done its work.
        if (r.result.status == 0 && n > static_cast<long>(e.trace.size()) * 95 / 100) {
            EXPECT_TRUE(ft::target_old_or_new(s, sc, e));
            if (sc.saves) {
                EXPECT_NE(ft::bytes(s, "w/" + sc.target), e.old_target);
            }
            EXPECT_TRUE(ft::no_strays(s));
            continue;
        }
        EXPECT_EQ(r.result.status, 128 + SIGKILL) << "ended before the kill: " << r.result.err;
        EXPECT_TRUE(ft::target_old_or_new(s, sc, e));
        EXPECT_TRUE(ft::nothing_lost(s, sc, e));
        const std::string onto = " -> " + sc.target;
        if (c.kind == "rename" && c.detail.size() > onto.size() &&
            c.detail.compare(c.detail.size() - onto.size(), onto.size(), onto) == 0) {
            // Killed between naming the complete new file and renaming it over the target:
            // the one moment a temporary name exists. The next save removes it, which the
            // rerun checks.
            std::vector<std::string> left = ft::strays(s, "w");
            EXPECT_EQ(left.size(), 1u);
            for (const auto &name : left)
                EXPECT_EQ(ft::plain(s, "w", {"--info", name}).status, 0) << name;
        } else {
            EXPECT_TRUE(ft::no_strays(s));
        }
        EXPECT_TRUE(ft::rerun_succeeds(s, sc, e));
        trials++;
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%ld crash trials over %zu calls\n", trials, e.trace.size());
    return trials;
}

// One test per scenario, so that they run side by side.
TEST(Crash, Update) {
    Scratch s;
    ft::build_states(s, "p1");
    EXPECT_GE(crash_trials(s, ft::scenario("update"), 90), 90);
}

TEST(Crash, UpdateWithLocalTemporaryDirectory) {
    Scratch s;
    ft::build_states(s, "p1");
    EXPECT_GE(crash_trials(s, ft::scenario("update-local-temp"), 30), 30);
}

TEST(Crash, Makepatch) {
    Scratch s;
    ft::build_states(s, "p2");
    EXPECT_GE(crash_trials(s, ft::scenario("makepatch"), 70), 70);
}

TEST(Crash, MakepatchCompressed) {
    Scratch s;
    ft::build_states(s, "p2");
    EXPECT_GE(crash_trials(s, ft::scenario("makepatch-compressed"), 30), 30);
}

TEST(Crash, MergePatch) {
    Scratch s;
    ft::build_states(s, "p3");
    EXPECT_GE(crash_trials(s, ft::scenario("merge-patch"), 90), 90);
}

TEST(Crash, MergePatchCopying) {
    Scratch s;
    ft::build_states(s, "p3");
    EXPECT_GE(crash_trials(s, ft::scenario("merge-patch-copying"), 40), 40);
}

TEST(Crash, MergeRepository) {
    Scratch s;
    ft::build_states(s, "p2");
    EXPECT_GE(crash_trials(s, ft::scenario("merge-repository"), 60), 60);
}

// Killed at every one of its calls, a small merge run again ends with the tree a clean run
// gives, and nothing it did not delete is lost.
TEST(Crash, EveryCallOfASmallMerge) {
    Scratch s;
    ft::build_states(s, "small");
    ft::Scenario sc = ft::scenario("merge-small");
    ft::Expected e = ft::reference(s, sc);
    long calls = static_cast<long>(e.trace.size());
    EXPECT_GE(crash_trials(s, sc, calls), calls * 9 / 10);
}

TEST(Crash, Forget) {
    Scratch s;
    ft::build_states(s, "f");
    EXPECT_GE(crash_trials(s, ft::scenario("forget"), 50), 50);
}

}  // namespace
