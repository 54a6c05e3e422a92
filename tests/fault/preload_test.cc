// preload_test.cc — the injection library itself: it counts the calls of a run, kills the
// process, makes the chosen call fail with the chosen error, raises SIGINT, and reports
// descriptors left open; without this working every other fault test would prove nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "faults.h"

namespace {

// A repository "w/a" with a recorded snapshot and changes since.
void repository(const Scratch &s) {
    ft::write_tree(s, "w/a");
    ft::plain(s, "w", {"--update", "a"});
    s.write("w/a/extra.txt", "extra\n");
}

TEST(Preload, CountsEveryCallAndTracesEachOne) {
    Scratch s;
    repository(s);
    ft::Run r = ft::run(s, "w", {"--update", "a"}, {}, true);
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.result.err, "");
    ASSERT_TRUE(r.report.written);
    EXPECT_GT(r.report.calls, 100);
    EXPECT_EQ(r.report.fault, "");
    EXPECT_TRUE(r.report.leaks.empty());
    ASSERT_EQ(static_cast<long>(r.trace.size()), r.report.calls);
    for (size_t i = 0; i < r.trace.size(); i++)
        ASSERT_EQ(r.trace[i].n, static_cast<long>(i + 1));
    // Each kind the program is known to use shows up, with what it worked on.
    for (const char *kind : {"open", "read", "write", "rename", "mkdir", "rmdir", "unlink",
                             "close", "stat", "readdir", "sync"})
        EXPECT_FALSE(ft::of_kinds(r.trace, kind).empty()) << kind;
    auto renames = ft::of_kinds(r.trace, "rename");
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].detail.rfind("renameat@kolv a/.kolv/current.kolv.", 0), 0u)
        << renames[0].detail;
    EXPECT_EQ(renames[0].detail.substr(renames[0].detail.size() - 24), " -> a/.kolv/current.kolv");
    // Each call is credited to the program or the library that made it.
    bool by_library = false;
    for (const auto &c : ft::of_kinds(r.trace, "write"))
        by_library = by_library || c.detail.rfind("pwrite@libdb", 0) == 0;
    EXPECT_TRUE(by_library);

    // Counting only some kinds counts exactly those.
    ft::Fault only;
    only.calls = "rename,link";
    ft::Run o = ft::run(s, "w", {"--update", "a"}, only, true);
    EXPECT_EQ(o.result.status, 0);
    EXPECT_EQ(o.report.calls, static_cast<long>(ft::of_kinds(r.trace, "rename,link").size()));
    for (const auto &c : o.trace)
        EXPECT_TRUE(c.kind == "rename" || c.kind == "link") << c.kind;
}

TEST(Preload, KillsAtTheChosenCall) {
    Scratch s;
    repository(s);
    std::string before = ft::bytes(s, "w/a/.kolv/current.kolv");
    ft::Fault kill{"kill", 1, "rename"};
    ft::Run r = ft::run(s, "w", {"--update", "a"}, kill);
    EXPECT_EQ(r.result.status, 128 + SIGKILL);
    EXPECT_FALSE(r.report.written);   // no exit handler runs in a killed process
    EXPECT_EQ(ft::bytes(s, "w/a/.kolv/current.kolv"), before);
}

TEST(Preload, FailsTheChosenCallWithTheChosenError) {
    Scratch s;
    repository(s);
    std::string before = ft::bytes(s, "w/a/.kolv/current.kolv");
    const struct {
        const char *err, *text;
    } cases[] = {{"ENOSPC", "No space left on device"},
                 {"EIO", "Input/output error"},
                 {"EACCES", "Permission denied"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        ft::Fault f{"fail", 1, "rename", c.err};
        ft::Run r = ft::run(s, "w", {"--update", "a"}, f);
        EXPECT_EQ(r.result.status, 1);
        EXPECT_EQ(r.result.err, std::string("rename(): ") + c.text + "\n");
        EXPECT_EQ(r.result.out, "");
        EXPECT_EQ(r.report.fault.rfind("1 rename ", 0), 0u) << r.report.fault;
        EXPECT_NE(r.report.fault.find(" -> a/.kolv/current.kolv"), std::string::npos)
            << r.report.fault;
        EXPECT_EQ(ft::bytes(s, "w/a/.kolv/current.kolv"), before);
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(Preload, StickyFailureFailsEveryLaterCall) {
    Scratch s;
    repository(s);
    // The removal of the package's item files after the save reports each file it cannot
    // delete and goes on: one failing unlink gives one report, a sticky failure one per file.
    ft::Run counted = ft::run(s, "w", {"--update", "a"}, ft::Fault{"", 0, "unlink"}, true);
    ASSERT_GE(counted.trace.size(), 11u);
    for (bool sticky : {false, true}) {
        SCOPED_TRACE(sticky);
        s.remove("tmp");
        s.mkdir("tmp");
        ft::Fault f{"fail", 1, "unlink", "EIO", sticky};
        ft::Run r = ft::run(s, "w", {"--update", "a"}, f);
        EXPECT_EQ(r.result.status, 0) << r.result.err;
        size_t reports = 0;
        for (size_t p = 0; (p = r.result.err.find("Failed to remove <", p)) != std::string::npos;
             p++)
            reports++;
        // Each failing file, then the directory that still holds them.
        EXPECT_EQ(reports, (sticky ? counted.trace.size() : 1) + 1) << r.result.err;
        EXPECT_EQ(r.report.calls, static_cast<long>(counted.trace.size()));
    }
}

TEST(Preload, RaisesSigintAtTheChosenCall) {
    Scratch s;
    repository(s);
    std::string before = ft::bytes(s, "w/a/.kolv/current.kolv");
    ft::Fault f{"sigint", 3, "readdir"};
    ft::Run r = ft::run(s, "w", {"--update", "a"}, f);
    EXPECT_EQ(r.result.status, 1);
    EXPECT_EQ(r.result.err, "Canceled.\n");
    EXPECT_EQ(ft::bytes(s, "w/a/.kolv/current.kolv"), before);
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Preload, ReportsDescriptorsLeftOpen) {
    Scratch s;
    s.write("w/held", "x\n");
    RunOptions opt;
    opt.args = {"-c", "exec 7<held; exec 8<held; exec 8<&-; exit 0"};
    opt.cwd = s.path("w");
    opt.env = {std::string("LD_PRELOAD=") + KOLV_FAULT_LIBRARY,
               "KOLV_FAULT_REPORT=" + s.path("report")};
    RunResult r = run_program("/bin/bash", opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.read("report").find("leak 7 " + s.path("w/held") + "\n") != std::string::npos,
              true)
        << s.read("report");
    EXPECT_EQ(s.read("report").find("leak 8 "), std::string::npos) << s.read("report");
}

}  // namespace
