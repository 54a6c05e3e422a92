// signals.cc — the request to stop a run.
// Owns `interrupted`, the handler that sets it and the one message that answers it.
#include "signals.h"

#include <cstdio>
#include <cstring>

volatile sig_atomic_t interrupted;

void on_stop_signal(int) {
    interrupted = 1;
}

void install_signal_handlers(void) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    const int stops[] = {SIGTERM, SIGHUP, SIGPIPE};
    for (int s : stops) {
        struct sigaction old;
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(s, &sa, nullptr);
    }
}

bool canceled(void) {
    if (!interrupted)
        return false;
    std::fputs("Canceled.\n", stderr);
    return true;
}
