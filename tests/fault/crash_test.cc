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

const char kTrashNote[] = "DELETE: File is probably already in trash, continuing\n";

// p1: the twins with a's changes unrecorded; p2: a recorded; p3: p2 with the patch for b.
void build_states(const Scratch &s, int upto) {
    ft::build_sides(s, "p1");
    if (upto < 2)
        return;
    s.copy_tree("p1", "p2");
    ft::plain(s, "p2", {"--update", "a"});
    if (upto < 3)
        return;
    s.copy_tree("p2", "p3");
    ft::plain(s, "p3", {"--makepatch", "a", "b", "-o", "out/p.kolv"});
}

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
        EXPECT_EQ(r.result.status, 128 + SIGKILL) << "ended before the kill: " << r.result.err;
        EXPECT_TRUE(ft::target_old_or_new(s, sc, e));
        EXPECT_TRUE(ft::nothing_lost(s, sc, e));
        EXPECT_TRUE(ft::no_strays(s));
        EXPECT_TRUE(ft::rerun_succeeds(s, sc, e));
        trials++;
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%ld crash trials over %zu calls\n", trials, e.trace.size());
    return trials;
}

TEST(Crash, Update) {
    Scratch s;
    build_states(s, 1);
    ft::Scenario sc{"p1", {"--update", "a"}, "a/.kolv/current.kolv"};
    sc.repo = "a";
    EXPECT_GE(crash_trials(s, sc, 90), 90);
}

TEST(Crash, UpdateWithLocalTemporaryDirectory) {
    Scratch s;
    build_states(s, 1);
    ft::Scenario sc{"p1", {"--local-temp", "--update", "a"}, "a/.kolv/current.kolv"};
    sc.repo = "a";
    EXPECT_GE(crash_trials(s, sc, 30), 30);
}

TEST(Crash, Makepatch) {
    Scratch s;
    build_states(s, 2);
    ft::Scenario sc{"p2", {"--makepatch", "a", "b", "-o", "out/p.kolv"}, "out/p.kolv"};
    sc.exact = true;
    sc.repo = "a";
    EXPECT_GE(crash_trials(s, sc, 70), 70);
}

TEST(Crash, MakepatchCompressed) {
    Scratch s;
    build_states(s, 2);
    ft::Scenario sc{"p2", {"-z", "--makepatch", "a", "b", "-o", "out/p.kolv"}, "out/p.kolv"};
    sc.exact = true;
    sc.repo = "a";
    EXPECT_GE(crash_trials(s, sc, 30), 30);
}

TEST(Crash, MergePatch) {
    Scratch s;
    build_states(s, 3);
    ft::Scenario sc{"p3", {"--always-replace", "--merge", "out/p.kolv", "b"},
                    "b/.kolv/current.kolv"};
    sc.saves = false;
    sc.repo = "b";
    sc.rerun_notes = {kTrashNote};
    EXPECT_GE(crash_trials(s, sc, 90), 90);
}

TEST(Crash, MergePatchCopying) {
    Scratch s;
    build_states(s, 3);
    ft::Scenario sc{"p3", {"--always-copy", "--always-replace", "--merge", "out/p.kolv", "b"},
                    "b/.kolv/current.kolv"};
    sc.saves = false;
    sc.repo = "b";
    sc.rerun_notes = {kTrashNote};
    EXPECT_GE(crash_trials(s, sc, 40), 40);
}

TEST(Crash, MergeRepository) {
    Scratch s;
    build_states(s, 2);
    ft::Scenario sc{"p2", {"--always-replace", "--merge", "a", "b"}, "b/.kolv/current.kolv"};
    sc.saves = false;
    sc.repo = "b";
    sc.rerun_notes = {kTrashNote};
    EXPECT_GE(crash_trials(s, sc, 60), 60);
}

TEST(Crash, Forget) {
    Scratch s;
    build_states(s, 2);
    // Versions 1 and 2 lie 300 days back, version 3 is recorded now: forgetting all but the
    // last 100 days drops the history of 1 and 2 and the pairs last seen in them.
    ft::age(s, "p2/a/.kolv/current.kolv", 300 * 86400);
    s.write("p2/a/d0/late.txt", "late\n");
    ft::plain(s, "p2", {"--update", "a"});
    ft::Scenario sc{"p2", {"--remember", "100", "--forget", "a"}, "a/.kolv/current.kolv"};
    sc.exact = true;
    sc.repo = "a";
    EXPECT_GE(crash_trials(s, sc, 50), 50);
}

}  // namespace
