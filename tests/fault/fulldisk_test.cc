// fulldisk_test.cc — update, makepatch, merge and forget with the temporary directory, the
// output or the repository on a small tmpfs that fills up. For every size from too small to big
// enough, a run either succeeds with the full result or fails cleanly: status 1, a message that
// says the space ran out, the old snapshot or output intact, no content lost, nothing left
// behind. Skipped where no tmpfs can be mounted.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "faults.h"

namespace {

namespace fs = std::filesystem;

// A tmpfs of SIZE bytes mounted on DIR for the life of the object.
struct Tmpfs {
    std::string dir;
    bool mounted = false;
    int error = 0;

    Tmpfs(const std::string &d, long size) : dir(d) {
        fs::create_directories(dir);
        std::string opts = "size=" + std::to_string(size) + ",mode=0777";
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
        error = mounted ? 0 : errno;
    }
    ~Tmpfs() {
        if (mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
};

// What lies on the small tmpfs.
enum class Full { temporary_directory, repository, output };

struct FullDiskCase {
    const char *name;
    const char *scenario;   // as ft::scenario knows it; its last argument names the repository
                            // or the output
    Full full;
    // The sizes tried: from the least that holds what the command starts from (one step for
    // the temporary directory; for the output, beside the old output, the new one too) SPAN
    // bytes more, in steps of STEP.
    long span, step;
    int min_failed;         // runs that must fail cleanly (at the smallest sizes), at least
};

// Each case is a test of its own, so that they run side by side.
const FullDiskCase kFullDiskCases[] = {
    {"UpdateWithTheTemporaryDirectoryFull", "update", Full::temporary_directory, 39 * 8192,
     8192, 3},
    {"UpdateWithTheRepositoryFull", "update", Full::repository, 40 * 8192, 8192, 3},
    {"MakepatchWithTheOutputFull", "makepatch", Full::output, 64 * 1024, 32768, 3},
    // The merge copies the patch's contents from the temporary directory on another file
    // system into the repository, which runs out of space on the way.
    {"MergeWithTheRepositoryFull", "merge-patch", Full::repository, 480 * 1024, 32768, 3},
    {"ForgetWithTheTemporaryDirectoryFull", "forget", Full::temporary_directory, 39 * 8192,
     8192, 3},
    {"ForgetWithTheRepositoryFull", "forget", Full::repository, 20 * 8192, 8192, 1},
};

// Copies the tree FROM (relative to the scratch root) to the absolute directory TO. False
// when it does not fit.
bool copy_into(const Scratch &s, const std::string &from, const std::string &to) {
    std::error_code ec;
    fs::copy(s.path(from), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ec);
    return !ec;
}

// Bytes taken by the files below DIR (relative to the scratch root), in whole pages.
long pages_of(const Scratch &s, const std::string &dir) {
    long n = 0;
    for (auto &e : fs::recursive_directory_iterator(s.path(dir)))
        if (e.is_regular_file())
            n += static_cast<long>((e.file_size() + 4095) / 4096 * 4096);
    return n;
}

std::string dir_of(const std::string &path) {
    return path.substr(0, path.rfind('/'));
}

std::string base_of(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

// What a run of the scenario's command gives without a small tmpfs, and what it starts from.
struct Clean {
    std::string result;   // --show-deleted --list of the repository, or the output's bytes;
                          // empty for a command that does not save (its result is TREE)
    std::map<std::string, std::string> tree, old_tree;   // REPO's files after and before
    std::string old_target;                              // TARGET's bytes before
    std::set<std::string> kept;   // contents before that the command keeps
};

RunResult listing(const Scratch &s, const std::string &snapshot) {
    return ft::kolv_in(s, "w", {"--show-deleted", "--list", snapshot});
}

Clean clean_run(const Scratch &s, const ft::Scenario &sc) {
    Clean c;
    c.old_target = ft::bytes(s, sc.pristine + "/" + sc.target);
    c.old_tree = s.files(sc.pristine + "/" + sc.repo);
    ft::reset(s, sc.pristine, "w");
    EXPECT_EQ(ft::kolv_in(s, "w", sc.args).status, 0);
    c.tree = s.files("w/" + sc.repo);
    if (sc.exact)
        c.result = ft::bytes(s, "w/" + sc.target);
    else if (sc.saves)
        c.result = listing(s, sc.args.back()).out;
    const std::set<std::string> before = s.contents(sc.pristine + "/" + sc.repo);
    for (const auto &[name, digest] : c.tree)
        if (before.count(digest))
            c.kept.insert(digest);
    return c;
}

// One run of the scenario's command with what FULL names on the tmpfs at MNT (relative to the
// scratch root): 1 when it succeeded, 0 when it failed, -1 when the tmpfs cannot even hold
// what it starts from. Either way it checks what the run left.
int run_on_full_disk(const Scratch &s, const ft::Scenario &sc, Full full, const Clean &c,
                     const std::string &mnt) {
    ft::reset(s, sc.pristine, "w");
    std::vector<std::string> args = sc.args;
    std::string tmp = s.path("tmp"), target = "w/" + sc.target, repo = "w/" + sc.repo;
    std::string holder = "w";   // where a temporary file beside the target would lie
    if (full == Full::temporary_directory) {
        tmp = s.path(mnt);
    } else if (full == Full::repository) {
        if (!copy_into(s, sc.pristine + "/" + sc.repo, s.path(mnt + "/" + sc.repo)))
            return -1;
        args.back() = s.path(mnt + "/" + sc.repo);
        target = mnt + "/" + sc.target;
        repo = mnt + "/" + sc.repo;
        holder = mnt;
    } else {
        const std::string out = mnt + "/" + base_of(sc.target);
        if (!copy_into(s, sc.pristine + "/" + sc.target, s.path(out)))
            return -1;
        args.back() = s.path(out);
        target = out;
        holder = mnt;
    }
    RunResult r = ft::kolv_in(s, "w", args, tmp);

    EXPECT_TRUE(dir_entries(tmp).empty()) << "temporary files left";
    EXPECT_TRUE(ft::strays(s, holder).empty());
    if (full == Full::output) {
        EXPECT_EQ(dir_entries(s.path(mnt)).size(), 1u) << "something beside the output is left";
    }
    if (sc.saves) {
        EXPECT_EQ(s.files(repo), c.old_tree);
    } else {
        EXPECT_EQ(ft::bytes(s, target), c.old_target);
    }
    if (r.status == 0) {
        EXPECT_EQ(r.err, "");
        if (sc.exact)
            EXPECT_EQ(ft::bytes(s, target), c.result);
        else if (sc.saves)
            EXPECT_EQ(listing(s, args.back()).out, c.result);
        else
            EXPECT_EQ(s.files(repo), c.tree);
        return 1;
    }
    // Status 1 and a message that the space ran out, from the system or from the package,
    // which checks the room for an item before it unpacks it.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.find(std::strerror(ENOSPC)) != std::string::npos ||
                r.err.find(" free in ") != std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ft::bytes(s, target), c.old_target);
    EXPECT_TRUE(all_kept(c.kept, s.contents(repo)));
    return 0;
}

void PrintTo(const FullDiskCase &c, std::ostream *os) {
    *os << c.name;
}

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// Mounts a fresh tmpfs of each size in turn and runs the command with it; stops at the first
// failure.
TEST_P(FullDisk, SucceedsOrFailsCleanly) {
    const FullDiskCase &fc = GetParam();
    Scratch s;
    {
        Tmpfs probe(s.path("probe"), 65536);
        if (!probe.mounted)
            GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(probe.error);
    }
    const ft::Scenario sc = ft::scenario(fc.scenario);
    ft::build_states(s, sc.pristine);
    const Clean c = clean_run(s, sc);
    long from = 8192, room = 0;
    if (fc.full == Full::repository) {
        from = pages_of(s, sc.pristine + "/" + sc.repo);
    } else if (fc.full == Full::output) {
        from = pages_of(s, sc.pristine + "/" + dir_of(sc.target));
        room = static_cast<long>(c.result.size());
    }
    int failed = 0, succeeded = 0;
    for (long size = from; size <= from + room + fc.span; size += fc.step) {
        SCOPED_TRACE("tmpfs of " + std::to_string(size) + " bytes");
        Tmpfs t(s.path("m"), size);
        EXPECT_TRUE(t.mounted) << std::strerror(t.error);
        if (!t.mounted)
            break;
        int r = run_on_full_disk(s, sc, fc.full, c, "m");
        failed += r == 0;
        succeeded += r == 1;
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%d runs failed cleanly, %d succeeded\n", failed, succeeded);
    EXPECT_GE(failed, fc.min_failed);
    EXPECT_GT(succeeded, 0);
}

INSTANTIATE_TEST_SUITE_P(Space, FullDisk, ::testing::ValuesIn(kFullDiskCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
