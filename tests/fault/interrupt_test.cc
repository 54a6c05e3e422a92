// interrupt_test.cc — SIGINT (and SIGTERM and SIGHUP), delivered by the injection library at a
// chosen call, during a long update (a large sparse file and a tree of many files), during a
// large save and during a merge. An interrupted run prints "Canceled." and exits 1, and saves
// nothing: the snapshot or output is as it was and nothing is left behind. An interrupt after
// the last point where the command looks for one lets it finish.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <ostream>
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

// What every interrupted run R in DIR (relative to the scratch root) shows: it said
// "Canceled." and nothing else, ended with status 1, closed what it opened and left nothing
// behind.
void expect_canceled(const Scratch &s, const std::string &dir, const ft::Run &r) {
    EXPECT_EQ(r.result.status, 1);
    EXPECT_EQ(r.result.err, "Canceled.\n");
    EXPECT_EQ(r.result.out, "");
    EXPECT_TRUE(r.report.leaks.empty());
    EXPECT_TRUE(s.no_temporary_left());
    EXPECT_TRUE(ft::strays(s, dir).empty());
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

struct InterruptCase {
    const char *name;
    // Builds the state the command starts from and returns the command.
    std::function<ft::Scenario(const Scratch &)> prepare;
    const char *kinds;       // the kinds of call counted, at which the interrupt comes
    long points;             // interrupts spread over the calls of those kinds
    // The first call of DONE_KIND whose detail holds DONE_TEXT (the rename of the new file
    // onto the target, the emptying of the trash): before it every run must be canceled; from
    // it on the command may finish.
    const char *done_kind, *done_text;
    long min_canceled;
};

ft::Scenario update_of_many_files(const Scratch &s) {
    build_big(s, false);
    ft::Scenario sc;
    sc.pristine = "p";
    sc.args = {"--update", "big"};
    sc.target = "big/.kolv/current.kolv";
    sc.repo = "big";
    return sc;
}

// A patch that carries 400 contents: its save writes 400 items after the snapshot's own.
ft::Scenario large_save(const Scratch &s) {
    ft::build_states(s, "p1");
    for (int i = 0; i < 400; i++)
        s.write("p1/a/many/m" + std::to_string(i), "content " + std::to_string(i) + "\n");
    ft::plain(s, "p1", {"--update", "a"});
    ft::Scenario sc = ft::scenario("makepatch");
    sc.pristine = "p1";
    return sc;
}

ft::Scenario merge(const Scratch &s) {
    ft::build_states(s, "p3");
    return ft::scenario("merge-patch");
}

// The files of a are copied into e on several threads at once: an interrupt while they are
// written leaves no file half written under its name.
ft::Scenario merge_into_empty(const Scratch &s) {
    ft::build_states(s, "empty");
    return ft::scenario("merge-into-empty");
}

// Each scenario is a test of its own, so that they run side by side.
const InterruptCase kInterruptCases[] = {
    {"LongUpdateOfManyFiles", update_of_many_files, "readdir,open,rename", 30, "rename",
     " -> big/.kolv/current.kolv", 25},
    {"LargeSave", large_save, "write", 40, "rename", " -> out/p.kolv", 30},
    // The emptying of the trash begins with the first removal inside it.
    {"Merge", merge, "link,unlink,open,mkdir", 40, "unlink", " b/.kolv/trash/", 30},
    // The trash, never used, goes at the end.
    {"MergeIntoAnEmptyRepository", merge_into_empty, "write,link,open", 40, "rmdir",
     "e/.kolv/trash", 30},
};

void PrintTo(const InterruptCase &c, std::ostream *os) {
    *os << c.name;
}

class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

// Interrupts the command at calls spread over its run; returns after the first failure.
TEST_P(Interrupt, CanceledRunSavesNothing) {
    const InterruptCase &ic = GetParam();
    Scratch s;
    const ft::Scenario sc = ic.prepare(s);
    const ft::Expected e = ft::reference(s, sc);
    const long done = first_call(e.trace, ic.done_kind, ic.done_text);
    EXPECT_GT(done, 0) << ic.done_text;
    std::vector<ft::Call> calls = ft::of_kinds(e.trace, ic.kinds);
    long canceled = 0;
    for (long n : ft::spread(static_cast<long>(calls.size()), ic.points)) {
        const ft::Call &c = calls[n - 1];
        SCOPED_TRACE("interrupted at " + c.kind + " " + std::to_string(n) + ": " + c.detail);
        ft::reset(s, sc.pristine, "w");
        ft::Run r = ft::run(s, "w", sc.args, ft::Fault{"sigint", n, ic.kinds});
        if (r.result.status == 0 && c.n >= done) {
            EXPECT_TRUE(r.report.leaks.empty());
            EXPECT_TRUE(s.no_temporary_left());
            EXPECT_TRUE(ft::no_strays(s));
            EXPECT_TRUE(ft::target_old_or_new(s, sc, e));
            continue;
        }
        expect_canceled(s, "w", r);
        EXPECT_TRUE(ft::target_unchanged(s, sc, e));
        EXPECT_TRUE(ft::nothing_lost(s, sc, e));
        canceled++;
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%ld interrupted runs canceled\n", canceled);
    EXPECT_GE(canceled, ic.min_canceled);
}

INSTANTIATE_TEST_SUITE_P(Signal, Interrupt, ::testing::ValuesIn(kInterruptCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The interrupt comes while the first window of the large file is mapped; the digest looks for
// it after that window, long before the file is read to its end. SIGTERM and SIGHUP cancel just
// as SIGINT does. Runs in place, one run per signal: copies of the large file would cost more
// than the test.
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
        expect_canceled(s, "p", r);
        EXPECT_EQ(ft::bytes(s, "p/big/.kolv/current.kolv"), before);
        long mapped = 0;
        for (const auto &c : r.trace)
            mapped += c.detail.find("huge.img") != std::string::npos;
        EXPECT_EQ(mapped, 1);
    }
}

}  // namespace
