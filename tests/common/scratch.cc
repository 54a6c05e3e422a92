// scratch.cc — per-test scratch trees, their views, and kolv run inside them.
#include "scratch.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cmdline.h"
#include "signals.h"

// Builds a private tree for one test and deletes it with the object; names given to the methods
// are relative to its root. The views walk the tree with walk_tree and reduce file bytes to MD5
// digests, so one taken before a command can be compared with one taken after. Programs run with
// TMPDIR inside the tree, which lets no_temporary_left see what they leave behind. ScratchDir
// applies the same setting to this process.
Scratch::Scratch(const std::string &prefix) : root(make_scratch_dir(prefix)) {
    mkdir("tmp");
}

Scratch::~Scratch() {
    remove_scratch_tree(root);
}

std::string Scratch::path(const std::string &rel) const {
    return rel.empty() ? root : root + "/" + rel;
}

// Starting one past the root's length skips the root and its slash: for a/b, make_dirs creates
// root/a and then root/a/b.
void Scratch::mkdir(const std::string &rel) const {
    make_dirs(path(rel), root.size() + 1);
}

void Scratch::write(const std::string &rel, const std::string &content) const {
    write_file(path(rel), content, root.size());
}

std::string Scratch::read(const std::string &rel) const {
    return read_file(path(rel));
}

bool Scratch::exists(const std::string &rel) const {
    return path_exists(path(rel));
}

void Scratch::remove(const std::string &rel) const {
    std::string cmd = "rm -rf '" + path(rel) + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << rel;
}

void Scratch::copy_tree(const std::string &from, const std::string &to) const {
    std::string cmd = "cp -a '" + path(from) + "' '" + path(to) + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot copy " << from << " to " << to;
}

std::vector<std::string> Scratch::entries(const std::string &rel) const {
    return dir_entries(path(rel));
}

namespace {

// The scratch area's own temporary directory, left out of views of the whole area.
bool is_scratch_tmp(const std::string &rel, const std::string &name, const struct stat &st) {
    // Only the area's top-level directory matches: repo/tmp stays in the view, and so does a plain
    // file called tmp.
    return rel.empty() && name == "tmp" && S_ISDIR(st.st_mode);
}

}  // namespace

std::string Scratch::listing(const std::string &rel) const {
    std::vector<std::string> lines;
    walk_tree(path(rel), [&](const std::string &name, const struct stat &st) {
        if (is_scratch_tmp(rel, name, st))
            return false;
        if (S_ISDIR(st.st_mode))
            lines.push_back(name + " dir");
        else if (S_ISREG(st.st_mode))
            lines.push_back(name + " file " + std::to_string(st.st_size) + " " +
                            md5_hex(read(rel.empty() ? name : rel + "/" + name)));
        else if (S_ISLNK(st.st_mode))
            lines.push_back(name + " link");
        else
            lines.push_back(name + " other");
        return true;
    });
    // walk_tree orders names within each directory, which is not the order of whole lines, so they
    // are sorted again. Modes, times and link targets are not part of a line, so changes to them
    // do not show.
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (auto &l : lines)
        s += l + "\n";
    return s;
}

std::map<std::string, std::string> Scratch::files(const std::string &rel) const {
    std::map<std::string, std::string> out;
    walk_tree(path(rel), [&](const std::string &name, const struct stat &st) {
        // Matches only the .kolv directly below REL; returning false also keeps the walk from
        // entering it.
        if (name == ".kolv")
            return false;
        if (S_ISREG(st.st_mode))
            out[name] = md5_hex(read(rel + "/" + name));
        return true;
    });
    return out;
}

std::set<std::string> Scratch::contents(const std::string &rel) const {
    std::set<std::string> out;
    walk_tree(path(rel), [&](const std::string &name, const struct stat &st) {
        if (is_scratch_tmp(rel, name, st))
            return false;
        // The directory .kolv itself does not match, so the walk enters it and can reach the
        // trash: .kolv/x is skipped, while .kolv/trash/x is digested.
        bool own = name.rfind(".kolv/", 0) == 0 && name != ".kolv/trash" &&
                   name.rfind(".kolv/trash/", 0) != 0;
        if (own)
            return false;
        if (S_ISREG(st.st_mode))
            out.insert(md5_hex(read(rel.empty() ? name : rel + "/" + name)));
        return true;
    });
    return out;
}

bool Scratch::no_temporary_left() const {
    return entries("tmp").empty();
}

RunResult Scratch::kolv(const std::vector<std::string> &a, const std::string &in,
                        const std::vector<std::string> &env) const {
    RunOptions opt;
    opt.args = a;
    opt.in = in;
    opt.env = env;
    return kolv(opt);
}

RunResult Scratch::kolv(RunOptions opt) const {
    opt.env.insert(opt.env.begin(), "TMPDIR=" + path("tmp"));
    if (opt.cwd.empty())
        opt.cwd = root;
    RunResult r = run_program(KOLV_BINARY, opt);
    EXPECT_FALSE(r.timed_out) << "kolv timed out";
    return r;
}

RunResult Scratch::old_kolv(const std::vector<std::string> &args) const {
    RunOptions opt;
    opt.args = args;
    opt.cwd = root;
    opt.env = {"TMPDIR=" + path("tmp")};
    // The leading :: picks the free function that returns the path; a plain old_kolv would name
    // this method. The path is empty when no older build is available, so callers check that
    // first.
    RunResult r = run_program(::old_kolv(), opt);
    EXPECT_FALSE(r.timed_out) << "the older kolv timed out";
    return r;
}

std::string old_kolv() {
    const char *named = std::getenv("KOLV_OLD_BINARY");
    return named && access(named, X_OK) == 0 ? named : "";
}

void reset_args() {
    std::memset(&args, 0, sizeof args);
    args.cleanup_level_arg = 1;
    args.remember_arg = 180;
    interrupted = 0;
}

// The base class is constructed before tmpdir_, so tmp/ already exists when TMPDIR is pointed at
// it.
ScratchDir::ScratchDir() : Scratch("kolv-unit"), tmpdir_("TMPDIR", path("tmp")) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
        saved_cwd_ = cwd;
    reset_args();
}

// Leaves the tree first; after this body tmpdir_ restores TMPDIR, and the base destructor then
// deletes the root.
ScratchDir::~ScratchDir() {
    if (!saved_cwd_.empty() && chdir(saved_cwd_.c_str()) != 0)
        ADD_FAILURE() << "cannot return to " << saved_cwd_;
    reset_args();
}

::testing::AssertionResult all_kept(const std::set<std::string> &want,
                                    const std::set<std::string> &have) {
    std::string missing;
    // Compares sets of digests, so two files with equal bytes count as one content, and extra
    // contents in HAVE are ignored.
    for (const auto &d : want)
        if (!have.count(d))
            missing += " " + d;
    if (missing.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "contents lost:" << missing;
}
