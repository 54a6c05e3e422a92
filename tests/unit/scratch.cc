// scratch.cc — per-test scratch directories for the unit tests.
#include "scratch.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmdline.h"
#include "signals.h"
#include "testfs.h"

void reset_args() {
    // Clears the whole record first, since the non-zero defaults set next would otherwise be
    // wiped.
    std::memset(&args, 0, sizeof args);
    args.cleanup_level_arg = 1;
    args.remember_arg = 180;
    interrupted = 0;
}

ScratchDir::ScratchDir() : root(make_scratch_dir("kolv-unit")) {
    mkdir("tmp");
    // Copied into a string before setenv below, which may invalidate the pointer getenv returned.
    if (const char *t = std::getenv("TMPDIR")) {
        had_tmpdir_ = true;
        saved_tmpdir_ = t;
    }
    setenv("TMPDIR", path("tmp").c_str(), 1);
    char cwd[PATH_MAX];
    // On failure saved_cwd_ stays empty, and the destructor then skips the chdir.
    if (getcwd(cwd, sizeof cwd))
        saved_cwd_ = cwd;
    reset_args();
}

ScratchDir::~ScratchDir() {
    // Leaves the scratch tree before it is removed, in case the test changed into it.
    if (!saved_cwd_.empty() && chdir(saved_cwd_.c_str()) != 0)
        ADD_FAILURE() << "cannot return to " << saved_cwd_;
    remove_scratch_tree(root);
    // The flag tells a TMPDIR that was set but empty from one that was unset.
    if (had_tmpdir_)
        setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    else
        unsetenv("TMPDIR");
    reset_args();
}

std::string ScratchDir::path(const std::string &rel) const {
    // An empty REL gives root without a trailing slash, so entries("") lists root itself.
    return rel.empty() ? root : root + "/" + rel;
}

void ScratchDir::mkdir(const std::string &rel) const {
    make_dirs(path(rel), root.size() + 1);
}

void ScratchDir::write(const std::string &rel, const std::string &content) const {
    write_file(path(rel), content, root.size());
}

std::string ScratchDir::read(const std::string &rel) const {
    return read_file(path(rel));
}

bool ScratchDir::exists(const std::string &rel) const {
    return path_exists(path(rel));
}

std::vector<std::string> ScratchDir::entries(const std::string &rel) const {
    return dir_entries(path(rel));
}

bool ScratchDir::no_temporary_left() const {
    return entries("tmp").empty();
}
