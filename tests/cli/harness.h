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
    // With ON_PROMPT: once PROMPT has appeared on standard error and the process sleeps (waits
    // for input), ON_PROMPT is called with its process id; what it returns is fed to standard
    // input, which stays open until then.
    std::string prompt;
    std::function<std::string(pid_t)> on_prompt;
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
