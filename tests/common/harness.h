// harness.h — runs a program, or a piece of this process's code, as a child for the tests.
// Every child runs in a new session without a controlling terminal, so questions read
// standard input; status, standard output and standard error come back separately.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct RunResult {
    int status = -1;          // exit status; 128 + signal number when killed by a signal
    std::string out;
    std::string err;
    bool timed_out = false;
};

struct RunOptions {
    std::vector<std::string> args;   // without the program name
    std::string in;                  // fed to standard input, which is then closed
    std::vector<std::string> env;    // extra NAME=VALUE entries (override inherited ones)
    std::string cwd;                 // working directory; empty: unchanged
    int timeout_s = 120;
    bool hold_in = false;            // standard input stays open after IN until the process ends
    size_t out_limit = SIZE_MAX;     // standard output's pipe is closed once this much came
    bool out_on_terminal = false;    // standard output is a pseudo-terminal (raw: no translation)
    bool err_on_terminal = false;    // standard error is a pseudo-terminal (raw: no translation)
    long file_size_limit = -1;       // set: the largest file the process may write, in bytes
    long open_files_limit = -1;      // set: the number of descriptors the process may have open
    // A dialogue: standard input stays open until the last turn has been answered.
    std::vector<struct Turn> turns;
};

// One turn of a dialogue with the program: once its standard error shows WAIT_FOR (the next
// occurrence after the previous turn's) and the program sleeps (waits for input), REPLY is
// called with its process id (it may act as another user, or signal the process) and what it
// returns is written to standard input.
struct Turn {
    std::string wait_for;
    std::function<std::string(pid_t)> reply;
};

// Runs PROGRAM (a path) with OPT. The process is killed when it runs past the time limit.
RunResult run_program(const std::string &program, const RunOptions &opt);

// Runs BODY in a child of this process in a new session, standard input fed from IN and then
// closed; BODY's result (0..255) is the child's exit status.
RunResult run_child(const std::function<int()> &body, const std::string &in = "");

// ---- another local user ----
// Tests of what a second, unprivileged user can do to a command run as root run that user's
// steps as uid and gid 65534. They need root and setpriv; other machines skip them.

// True when the tests can act as another, unprivileged user.
bool can_act_as_other_user();

// Runs the shell command CMD as the unprivileged user; its exit status.
int as_other_user(const std::string &cmd);

// Gives the unprivileged user the file or directory PATH (and, with RECURSIVE, all below it).
void give_to_other_user(const std::string &path, bool recursive = true);
