// interrupt_test.cc — SIGINT (and SIGTERM and SIGHUP), delivered by the injection library at a
// chosen call, during a long update (a large sparse file and a tree of many files), during a
// large save and during a merge. An interrupted run prints "Canceled." and exits 1, and saves
// nothing: the snapshot or output is as it was and nothing is left behind. An interrupt after
// the last point where the command looks for one lets it finish.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "faults.h"

namespace {

// The number of the first call of KIND whose detail holds TEXT, or 0.
long first_call(const std::vector<ft::Call> &trace, const std::string &kind,
                const std::string &text) {
    for (const auto &c : trace)
        if (c.kind == kind && c.detail.find(text) != std::string::npos)
            return c.n;
    return 0;
}

// Interrupts the scenario's command at about COUNT calls of KINDS spread over its run. Before
// the first call of DONE_KIND whose detail holds DONE_TEXT (the rename of the new file onto the target, the
// emptying of the trash) every run must be canceled; from it on the command may finish.
// Returns the number of canceled runs.
long interrupt_trials(const Scratch &s, const ft::Scenario &sc, const std::string &kinds,
                      long count, const std::string &done_kind, const std::string &done_text) {
    ft::Expected e = ft::reference(s, sc);
    const long done = first_call(e.trace, done_kind, done_text);
    EXPECT_GT(done, 0) << done_text;
    std::vector<ft::Call> calls = ft::of_kinds(e.trace, kinds);
    long canceled = 0;
    for (long n : ft::spread(static_cast<long>(calls.size()), count)) {
        const ft::Call &c = calls[n - 1];
        SCOPED_TRACE("interrupted at " + c.kind + " " + std::to_string(n) + ": " + c.detail);
        ft::reset(s, sc.pristine, "w");
        ft::Run r = ft::run(s, "w", sc.args, ft::Fault{"sigint", n, kinds});
        EXPECT_TRUE(r.report.leaks.empty());
        EXPECT_TRUE(s.no_temporary_left());
        EXPECT_TRUE(ft::no_strays(s));
        if (r.result.status == 0 && c.n >= done) {
            EXPECT_TRUE(ft::target_old_or_new(s, sc, e));
            continue;
        }
        EXPECT_EQ(r.result.status, 1);
        EXPECT_EQ(r.result.err, "Canceled.\n");
        EXPECT_EQ(r.result.out, "");
        EXPECT_TRUE(ft::target_unchanged(s, sc, e));
        EXPECT_TRUE(ft::nothing_lost(s, sc, e));
        canceled++;
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%ld interrupted runs canceled\n", canceled);
    return canceled;
}

// A repository "p/big" with a recorded snapshot and 1200 small files, or (with LARGE) a sparse
// file of 300 MB instead.
void build_big(const Scratch &s, bool large) {
    if (large) {
        s.mkdir("p/big");
        int fd = open(s.path("p/big/huge.img").c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 300L << 20), 0);
        ASSERT_EQ(pwrite(fd, "end", 3, (300L << 20) - 3), 3);
        close(fd);
    } else {
        for (int d = 0; d < 40; d++)
            for (int i = 0; i < 30; i++)
                s.write("p/big/d" + std::to_string(d) + "/f" + std::to_string(i),
                        std::to_string(d * 100 + i) + "\n");
    }
    ft::plain(s, "p", {"--no-cache", "--update", "big"});
    s.write("p/big/late", "late\n");
}

// The interrupt comes while the first window of the large file is mapped; the digest looks for
// it after that window, long before the file is read to its end. SIGTERM and SIGHUP cancel just
// as SIGINT does. Runs in place: copies of the large file would cost more than the test.
TEST(Interrupt, LongUpdateOfALargeFile) {
    Scratch s;
    build_big(s, true);
    const std::vector<std::string> args = {"--no-cache", "--update", "big"};
    ft::Run counted = ft::run(s, "p", args, ft::Fault{"", 0, "mmap"}, true);
    ASSERT_EQ(counted.result.status, 0) << counted.result.err;
    long first = 0, windows = 0;
    for (const auto &c : counted.trace)
        if (c.detail.find("huge.img") != std::string::npos) {
            first = first ? first : c.n;
            windows++;
        }
    ASSERT_GT(first, 0);
    EXPECT_EQ(windows, 3);   // 100, 100 and 100 MB
    const std::string before = ft::bytes(s, "p/big/.kolv/current.kolv");

    for (const char *signal : {"sigint", "sigterm", "sighup"}) {
        SCOPED_TRACE(signal);
        ft::Run r = ft::run(s, "p", args, ft::Fault{signal, first, "mmap"}, true);
        EXPECT_EQ(r.result.status, 1);
        EXPECT_EQ(r.result.err, "Canceled.\n");
        EXPECT_EQ(ft::bytes(s, "p/big/.kolv/current.kolv"), before);
        EXPECT_TRUE(s.no_temporary_left());
        EXPECT_TRUE(r.report.leaks.empty());
        long mapped = 0;
        for (const auto &c : r.trace)
            mapped += c.detail.find("huge.img") != std::string::npos;
        EXPECT_EQ(mapped, 1);
    }
}

TEST(Interrupt, LongUpdateOfManyFiles) {
    Scratch s;
    build_big(s, false);
    ft::Scenario sc;
    sc.pristine = "p";
    sc.args = {"--update", "big"};
    sc.target = "big/.kolv/current.kolv";
    sc.repo = "big";
    EXPECT_GE(interrupt_trials(s, sc, "readdir,open,rename", 30, "rename", " -> big/.kolv/current.kolv"),
              25);
}

// A patch that carries 400 contents: its save writes 400 items after the snapshot's own.
TEST(Interrupt, LargeSave) {
    Scratch s;
    ft::build_states(s, "p1");
    for (int i = 0; i < 400; i++)
        s.write("p1/a/many/m" + std::to_string(i), "content " + std::to_string(i) + "\n");
    ft::plain(s, "p1", {"--update", "a"});
    ft::Scenario sc = ft::scenario("makepatch");
    sc.pristine = "p1";
    EXPECT_GE(interrupt_trials(s, sc, "write", 40, "rename", " -> out/p.kolv"), 30);
}

TEST(Interrupt, Merge) {
    Scratch s;
    ft::build_states(s, "p3");
    ft::Scenario sc = ft::scenario("merge-patch");
    // The emptying of the trash begins with the first removal inside it.
    EXPECT_GE(interrupt_trials(s, sc, "link,unlink,open,mkdir", 40, "unlink", " b/.kolv/trash/"),
              30);
}

}  // namespace
