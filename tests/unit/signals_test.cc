// signals_test.cc — which signals ask the run to stop, and the message that answers the request.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "signals.h"

namespace {

TEST(StopSignals, SetTheFlagUnlessIgnoredAtStart) {
    const struct {
        int sig;
        bool ignored_at_start;
        bool stops;
    } cases[] = {
        {SIGINT, false, true},   {SIGINT, true, true},    // an interrupt always stops
        {SIGTERM, false, true},  {SIGTERM, true, false},  // nohup and the like stay in force
        {SIGHUP, false, true},   {SIGHUP, true, false},
        {SIGPIPE, false, true},  {SIGPIPE, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored_at_start ? ", ignored" : ""));
        signal(c.sig, c.ignored_at_start ? SIG_IGN : SIG_DFL);
        install_signal_handlers();
        struct sigaction now;
        ASSERT_EQ(sigaction(c.sig, nullptr, &now), 0);
        ASSERT_EQ(now.sa_handler == SIG_IGN, !c.stops);
        // Not restarted: a read waiting for an answer returns at once.
        if (c.stops) {
            EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
        }
        interrupted = 0;
        raise(c.sig);
        EXPECT_EQ(interrupted, c.stops ? 1 : 0);
        signal(c.sig, SIG_DFL);
    }
    interrupted = 0;
}

TEST(Canceled, SaysSoOnlyWhenInterrupted) {
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        interrupted = flag;
        testing::internal::CaptureStderr();
        bool r = canceled();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), flag ? "Canceled.\n" : "");
        EXPECT_EQ(r, flag == 1);
    }
    interrupted = 0;
}

}  // namespace
