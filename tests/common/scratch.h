// scratch.h — a private directory tree per test, with its own temporary directory tmp/, the
// views of a tree that tests compare before and after a command, and the built kolv run
// inside it. ScratchDir also points this process at it, for tests that call the modules.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "testfs.h"

struct Scratch {
    std::string root;

    explicit Scratch(const std::string &prefix = "kolv-cli");   // root with an empty tmp/
    ~Scratch();   // removes everything
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    std::string path(const std::string &rel) const;
    void write(const std::string &rel, const std::string &content) const;   // makes parents
    std::string read(const std::string &rel) const;
    bool exists(const std::string &rel) const;
    void mkdir(const std::string &rel) const;                               // with parents
    void remove(const std::string &rel) const;                              // rm -rf
    void copy_tree(const std::string &from, const std::string &to) const;   // cp -a
    // Names in directory REL, sorted, without "." and "..".
    std::vector<std::string> entries(const std::string &rel) const;

    // Every entry below REL (default: the whole scratch area but tmp/), one line each, sorted:
    // "path type size md5" — for comparing a tree before and after a command.
    std::string listing(const std::string &rel = "") const;
    // The regular files of the repository REL without its .kolv: name -> digest.
    std::map<std::string, std::string> files(const std::string &rel) const;
    // The digests of every regular file below REL but the program's own files in REL/.kolv:
    // the files of its trash count (for REL empty: the whole scratch area but tmp/).
    std::set<std::string> contents(const std::string &rel) const;

    // True when tmp/ holds nothing (no temporary directory or file was left behind).
    bool no_temporary_left() const;

    // Runs build/kolv in root with TMPDIR=root/tmp; STDIN is fed to it.
    RunResult kolv(const std::vector<std::string> &args, const std::string &in = "",
                   const std::vector<std::string> &env = {}) const;
    // The same with every option of OPT; the working directory is root unless OPT names one,
    // and a TMPDIR in OPT's environment takes the place of root/tmp.
    RunResult kolv(RunOptions opt) const;
    // Runs the older kolv that old_kolv() names as kolv(ARGS) runs build/kolv.
    RunResult old_kolv(const std::vector<std::string> &args) const;
};

// The kolv that KOLV_OLD_BINARY names, a build that knows only the eleven items of a snapshot,
// for tests of what such a reader makes of what this version writes; empty when none is named
// or it cannot be run.
std::string old_kolv();

// Resets the global options record to its defaults.
void reset_args();

// A scratch area for tests that call the modules in this process: while it lives TMPDIR
// points at its tmp/ and the options are reset; at the end the working directory is the one
// it started in.
struct ScratchDir : Scratch {
    ScratchDir();
    ~ScratchDir();

private:
    ScopedEnv tmpdir_;
    std::string saved_cwd_;
};

// True when every content of WANT is in HAVE; the missing ones are added to the failure.
::testing::AssertionResult all_kept(const std::set<std::string> &want,
                                    const std::set<std::string> &have);
