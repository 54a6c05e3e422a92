// signals.h — the request to stop a run.
// SIGINT, SIGTERM, SIGHUP and SIGPIPE set `interrupted`; every long loop polls it through
// canceled() and then gives up, leaving nothing temporary behind.
#pragma once
#include <csignal>

// 1 once one of the stop signals came; the program never sets it back.
extern volatile sig_atomic_t interrupted;

// The handler of the stop signals: stores 1 into `interrupted`, nothing else.
void on_stop_signal(int sig);

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE (whose output is gone) set `interrupted`, without
// SA_RESTART, so that a question waiting for its answer returns at once. A signal other than
// SIGINT that was ignored when the program started (nohup) stays ignored.
void install_signal_handlers(void);

// True, after "Canceled." on standard error, when the run was interrupted; false, silently,
// when it was not.
bool canceled(void);
