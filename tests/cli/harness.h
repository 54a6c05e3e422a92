// harness.h — runs the built kolv binary on scratch trees for end-to-end tests.
// Every run happens in a new session without a controlling terminal, so questions read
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
    bool err_on_terminal = false;    // standard error is a pseudo-terminal (raw: no translation)
    long file_size_limit = -1;       // set: the largest file the process may write, in bytes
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

// MD5 of S in lowercase hexadecimal.
std::string md5_hex(const std::string &s);

struct Scratch {
    std::string root;

    Scratch();    // its own directory with an empty tmp/ used as TMPDIR for every run
    ~Scratch();   // removes everything

    std::string path(const std::string &rel) const;
    void write(const std::string &rel, const std::string &content) const;   // makes parents
    std::string read(const std::string &rel) const;
    bool exists(const std::string &rel) const;
    void mkdir(const std::string &rel) const;
    void remove(const std::string &rel) const;                              // rm -rf
    void copy_tree(const std::string &from, const std::string &to) const;   // cp -a

    // Runs build/kolv in root with TMPDIR=root/tmp; STDIN is fed to it.
    RunResult kolv(const std::vector<std::string> &args, const std::string &in = "",
                   const std::vector<std::string> &env = {}) const;
    // The same with every option of OPT; the working directory is root unless OPT names one.
    RunResult kolv(RunOptions opt) const;

    // Every entry below REL (default: the whole scratch area but tmp/), one line each, sorted:
    // "path type size md5" — for comparing a tree before and after a command.
    std::string listing(const std::string &rel = "") const;

    // True when tmp/ holds nothing.
    bool no_temporary_left() const;
};

// Rewrites the snapshot FILE (relative to S's root) as if it had last been updated on another
// host, so that commands on it ask "Snapshot is not from local host! Continue?".
void make_foreign(const Scratch &s, const std::string &file);

// Appends items with the given names, each holding "evil\n", to the snapshot FILE (relative to
// S's root).
void append_items(const Scratch &s, const std::string &file, const std::vector<std::string> &names);

// ---- another local user ----
// Tests of what a second, unprivileged user can do to a command run as root run that user's
// steps as uid and gid 65534. They need root and setpriv; other machines skip them.

// True when the tests can act as another, unprivileged user.
bool can_act_as_other_user();

// Runs the shell command CMD as the unprivileged user; its exit status.
int as_other_user(const std::string &cmd);

// Gives the unprivileged user the file or directory PATH (and, with RECURSIVE, all below it).
void give_to_other_user(const std::string &path, bool recursive = true);
