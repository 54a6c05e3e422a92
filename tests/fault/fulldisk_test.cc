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
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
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

// Skips the test when this system does not let the test mount a tmpfs.
#define SKIP_WITHOUT_TMPFS(s)                                                                  \
    do {                                                                                       \
        Tmpfs probe((s).path("probe"), 65536);                                                 \
        if (!probe.mounted)                                                                    \
            GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(probe.error);    \
    } while (0)

// Runs ARGS in the work copy "w" with TMPDIR set to TMP (default: the scratch's tmp/).
RunResult kolv_in(const Scratch &s, const std::vector<std::string> &args,
                  const std::string &tmp = "") {
    return ft::kolv_in(s, "w", args, tmp);
}

std::string listing(const Scratch &s, const std::string &snapshot) {
    return kolv_in(s, {"--show-deleted", "--list", snapshot}).out;
}

// The digests of the regular files below the absolute directory DIR, .kolv/trash included.
std::set<std::string> contents_at(const Scratch &s, const std::string &dir) {
    return s.contents(fs::relative(dir, s.root).string());
}

std::map<std::string, std::string> files_at(const Scratch &s, const std::string &dir) {
    return s.files(fs::relative(dir, s.root).string());
}

bool empty(const std::string &dir) {
    // An empty directory, or nothing at all.
    std::error_code ec;
    return fs::is_empty(dir, ec);
}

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

// Mounts a fresh tmpfs of each size from FROM to TO in steps of STEP on MNT and calls RUN with
// it, which returns 1 when the command succeeded, 0 when it failed and -1 when the size was too
// small to prepare the run. Returns how many runs failed and how many succeeded.
std::pair<int, int> sweep(long from, long to, long step, const std::string &mnt,
                          const std::function<int(long)> &run) {
    int failed = 0, succeeded = 0;
    for (long size = from; size <= to; size += step) {
        SCOPED_TRACE("tmpfs of " + std::to_string(size) + " bytes");
        Tmpfs t(mnt, size);
        EXPECT_TRUE(t.mounted) << std::strerror(t.error);
        if (!t.mounted)
            break;
        int r = run(size);
        failed += r == 0;
        succeeded += r == 1;
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%d runs failed cleanly, %d succeeded\n", failed, succeeded);
    return {failed, succeeded};
}

// A failed run: status 1 and a message that the space ran out, from the system or from the
// package, which checks the room for an item before it unpacks it.
void expect_clean_failure(const RunResult &r) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.find(std::strerror(ENOSPC)) != std::string::npos ||
                r.err.find(" free in ") != std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(FullDisk, UpdateWithTheTemporaryDirectoryFull) {
    Scratch s;
    SKIP_WITHOUT_TMPFS(s);
    ft::build_states(s, "p1");
    ft::reset(s, "p1", "w");
    ASSERT_EQ(kolv_in(s, {"--update", "a"}).status, 0);
    const std::string want = listing(s, "a");
    const std::string old = ft::bytes(s, "p1/a/.kolv/current.kolv");
    const auto tree = s.files("p1/a");
    const std::string mnt = s.path("small");

    auto [failed, succeeded] = sweep(8192, 40 * 8192, 8192, mnt, [&](long) -> int {
        ft::reset(s, "p1", "w");
        RunResult r = kolv_in(s, {"--update", "a"}, mnt);
        EXPECT_TRUE(empty(mnt)) << "temporary files left";
        EXPECT_TRUE(ft::no_strays(s));
        EXPECT_EQ(s.files("w/a"), tree);
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(listing(s, "a"), want);
            return 1;
        }
        expect_clean_failure(r);
        EXPECT_EQ(ft::bytes(s, "w/a/.kolv/current.kolv"), old);
        return 0;
    });
    EXPECT_GT(failed, 2);
    EXPECT_GT(succeeded, 0);
}

TEST(FullDisk, UpdateWithTheRepositoryFull) {
    Scratch s;
    SKIP_WITHOUT_TMPFS(s);
    ft::build_states(s, "p1");
    ft::reset(s, "p1", "w");
    ASSERT_EQ(kolv_in(s, {"--update", "a"}).status, 0);
    const std::string want = listing(s, "a");
    const std::string old = ft::bytes(s, "p1/a/.kolv/current.kolv");
    const auto tree = s.files("p1/a");
    const std::string mnt = s.path("m"), repo = mnt + "/a";
    const long base = pages_of(s, "p1/a");

    auto [failed, succeeded] = sweep(base, base + 40 * 8192, 8192, mnt, [&](long) -> int {
        if (!copy_into(s, "p1/a", repo))
            return -1;
        RunResult r = kolv_in(s, {"--update", repo});
        EXPECT_TRUE(s.no_temporary_left()) << "temporary files left";
        EXPECT_TRUE(ft::strays(s, "m").empty());
        EXPECT_EQ(files_at(s, repo), tree);
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(listing(s, repo), want);
            return 1;
        }
        expect_clean_failure(r);
        EXPECT_EQ(ft::bytes(s, "m/a/.kolv/current.kolv"), old);
        return 0;
    });
    EXPECT_GT(failed, 2);
    EXPECT_GT(succeeded, 0);
}

TEST(FullDisk, MakepatchWithTheOutputFull) {
    Scratch s;
    SKIP_WITHOUT_TMPFS(s);
    ft::build_states(s, "p2");
    ft::reset(s, "p2", "w");
    ASSERT_EQ(kolv_in(s, {"--makepatch", "a", "b", "-o", "out/p.kolv"}).status, 0);
    const std::string want = ft::bytes(s, "w/out/p.kolv");
    const std::string old = ft::bytes(s, "p2/out/p.kolv");
    const std::string mnt = s.path("m"), out = mnt + "/p.kolv";
    const long base = pages_of(s, "p2/out");   // room for the old patch
    const long need = static_cast<long>(want.size());

    auto [failed, succeeded] = sweep(base, base + need + 64 * 1024, 32768, mnt, [&](long) -> int {
        ft::reset(s, "p2", "w");
        if (!copy_into(s, "p2/out/p.kolv", out))
            return -1;
        RunResult r = kolv_in(s, {"--makepatch", "a", "b", "-o", out});
        EXPECT_TRUE(s.no_temporary_left()) << "temporary files left";
        EXPECT_EQ(std::distance(fs::directory_iterator(mnt), fs::directory_iterator()), 1)
            << "something beside the patch is left";
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(ft::bytes(s, "m/p.kolv"), want);
            return 1;
        }
        expect_clean_failure(r);
        EXPECT_EQ(ft::bytes(s, "m/p.kolv"), old);
        return 0;
    });
    EXPECT_GT(failed, 2);
    EXPECT_GT(succeeded, 0);
}

// The merge copies the patch's contents from the temporary directory on another file system
// into the repository, which runs out of space on the way.
TEST(FullDisk, MergeWithTheRepositoryFull) {
    Scratch s;
    SKIP_WITHOUT_TMPFS(s);
    ft::build_states(s, "p3");
    const std::vector<std::string> merge = {"--always-replace", "--merge", "out/p.kolv"};
    ft::reset(s, "p3", "w");
    std::vector<std::string> args = merge;
    args.push_back("b");
    ASSERT_EQ(kolv_in(s, args).status, 0);
    const auto want = s.files("w/b");
    const std::string old = ft::bytes(s, "p3/b/.kolv/current.kolv");
    std::set<std::string> kept;
    const auto before = s.contents("p3/b");
    for (const auto &[name, digest] : want)
        if (before.count(digest))
            kept.insert(digest);
    const std::string mnt = s.path("m"), repo = mnt + "/b";
    const long base = pages_of(s, "p3/b");
    args = merge;
    args.push_back(repo);

    auto [failed, succeeded] = sweep(base, base + 480 * 1024, 32768, mnt, [&](long) -> int {
        ft::reset(s, "p3", "w");
        if (!copy_into(s, "p3/b", repo))
            return -1;
        RunResult r = kolv_in(s, args);
        EXPECT_TRUE(s.no_temporary_left()) << "temporary files left";
        EXPECT_TRUE(ft::strays(s, "m").empty());
        EXPECT_EQ(ft::bytes(s, "m/b/.kolv/current.kolv"), old);
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(files_at(s, repo), want);
            return 1;
        }
        expect_clean_failure(r);
        EXPECT_TRUE(all_kept(kept, contents_at(s, repo)));
        return 0;
    });
    EXPECT_GT(failed, 2);
    EXPECT_GT(succeeded, 0);
}

TEST(FullDisk, ForgetWithTheTemporaryDirectoryOrTheRepositoryFull) {
    Scratch s;
    SKIP_WITHOUT_TMPFS(s);
    ft::build_states(s, "f");
    const std::vector<std::string> forget = {"--remember", "100", "--forget"};
    ft::reset(s, "f", "w");
    std::vector<std::string> args = forget;
    args.push_back("a");
    ASSERT_EQ(kolv_in(s, args).status, 0);
    const std::string want = listing(s, "a");
    const std::string old = ft::bytes(s, "f/a/.kolv/current.kolv");
    const std::string mnt = s.path("m");

    auto tmp = sweep(8192, 40 * 8192, 8192, mnt, [&](long) -> int {
        ft::reset(s, "f", "w");
        RunResult r = kolv_in(s, args, mnt);
        EXPECT_TRUE(empty(mnt)) << "temporary files left";
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(listing(s, "a"), want);
            return 1;
        }
        expect_clean_failure(r);
        EXPECT_EQ(ft::bytes(s, "w/a/.kolv/current.kolv"), old);
        return 0;
    });
    EXPECT_GT(tmp.first, 2);
    EXPECT_GT(tmp.second, 0);

    const std::string repo = mnt + "/a";
    const long base = pages_of(s, "f/a");
    args = forget;
    args.push_back(repo);
    auto full = sweep(base, base + 20 * 8192, 8192, mnt, [&](long) -> int {
        if (!copy_into(s, "f/a", repo))
            return -1;
        RunResult r = kolv_in(s, args);
        EXPECT_TRUE(s.no_temporary_left()) << "temporary files left";
        EXPECT_TRUE(ft::strays(s, "m").empty());
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(listing(s, repo), want);
            return 1;
        }
        expect_clean_failure(r);
        EXPECT_EQ(ft::bytes(s, "m/a/.kolv/current.kolv"), old);
        return 0;
    });
    EXPECT_GT(full.first, 0);
    EXPECT_GT(full.second, 0);
}

}  // namespace
