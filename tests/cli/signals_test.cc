// signals_test.cc — the signals that stop the program clean up as an interrupt does: a listing
// whose reader went away (SIGPIPE) is canceled with nothing left in the temporary directory,
// and a question waiting for its answer ends at once on SIGINT.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/types.h>

#include "scratch.h"
#include "snapshot_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// `kolv --diff a b | head -1`: the reader closes the pipe after the first line while thousands
// of lines are still to come.
TEST(Signals, ListingIntoAClosedPipeIsCanceled) {
    Scratch s;
    for (int i = 0; i < 3000; i++)
        s.write("a/d" + std::to_string(i % 30) + "/file-" + std::to_string(i), std::to_string(i));
    s.mkdir("b");
    ASSERT_EQ(s.kolv({"--update", "a", "b"}).status, 0);

    RunOptions opt;
    opt.args = {"--diff", "a", "b"};
    opt.out_limit = 1;
    RunResult r = s.kolv(opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Canceled.\n");
    EXPECT_EQ(r.out.substr(0, 5), "COPY ");
    EXPECT_TRUE(s.no_temporary_left());
}

// The origin question waits on standard input, which stays open with no answer in it.
TEST(Signals, InterruptEndsAQuestionAtOnce) {
    Scratch s;
    s.write("r/x", "x\n");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
    snapfix::make_foreign(s, "r/.kolv/current.kolv");
    const std::string before = s.read("r/.kolv/current.kolv");

    Clock::time_point sent;
    RunOptions opt;
    opt.args = {"--update", "r"};
    opt.hold_in = true;
    opt.timeout_s = 10;
    opt.turns = {{"Continue? [N|y] ", [&](pid_t pid) {
        sent = Clock::now();
        kill(pid, SIGINT);
        return std::string();
    }}};
    RunResult r = s.kolv(opt);
    double waited = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_LT(waited, 2.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\rWARNING: Snapshot is not from local host! Continue? [N|y] Canceled.\n\r");
    EXPECT_EQ(s.read("r/.kolv/current.kolv"), before);
    EXPECT_TRUE(s.no_temporary_left());
}
