// merge_test.cc — the merge's copy routine and its behaviour on hand-built snapshots.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "context.h"
#include "kolv.h"
#include "merge.h"
#include "repo.h"
#include "scratch.h"
#include "snapshot_fixture.h"

namespace {

struct stat stat_of(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

TEST(DoCopy, CreatesTheFileUnderTheCopyOptions) {
    const struct {
        bool always_copy, always_replace, exists;
        bool shared;   // the result shares the source's inode
    } cases[] = {
        {false, false, false, true},
        {true, false, false, false},
        {false, true, true, true},
        {true, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.always_copy) + std::to_string(c.always_replace) +
                     std::to_string(c.exists));
        ScratchDir s;
        args.always_copy_flag = c.always_copy;
        args.always_replace_flag = c.always_replace;
        s.write("src", "source\n");
        if (c.exists)
            s.write("dst", "existing, longer than the source\n");

        EXPECT_EQ(do_copy(s.path("src").c_str(), s.path("dst").c_str()), 0);
        EXPECT_EQ(s.read("dst"), "source\n");
        EXPECT_EQ(stat_of(s.path("dst")).st_ino == stat_of(s.path("src")).st_ino, c.shared);
        EXPECT_EQ(s.read("src"), "source\n");
    }
}

TEST(DoCopy, AsksBeforeReplacingAnExistingFile) {
    const struct {
        const char *answer;
        int result;
        const char *dst;
        const char *after;   // behind the prompt
    } cases[] = {
        {"y\n", 0, "source\n", ""},
        {"n\n", 0, "existing\n", ""},
        {"\n", 0, "existing\n", ""},
        {"", -1, "existing\n", "no answer: standard input is closed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        ScratchDir s;
        s.write("src", "source\n");
        s.write("dst", "existing\n");
        std::string src = s.path("src"), dst = s.path("dst");

        auto [r, err] = snapfix::run_detached(
            [&] {
                int v = do_copy(src.c_str(), dst.c_str());
                return v < 0 && errno == EINVAL ? -1 : v == 0 ? 0 : 100;
            },
            c.answer, s.path("err"));
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(err, std::string("\rReplace existing file? [N|y] ") + c.after + "\r");
        EXPECT_EQ(s.read("dst"), c.dst);
    }
}

TEST(DoCopy, MissingSourceFailsWithItsErrorNumber) {
    ScratchDir s;
    errno = 0;
    EXPECT_EQ(do_copy(s.path("nothing").c_str(), s.path("dst").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(s.exists("dst"));
}

// A remote snapshot that renamed "x" to "y", its times ordered so that the local "x" is to be
// deleted, merged into a repository that holds x: an interrupt before the diff is complete
// leaves the repository as it was, trash included; without it the rename is carried out.
TEST(Merge, InterruptBeforeTheDiffChangesNothing) {
    ScratchDir s;
    s.write("r/x", "x\n");
    s.mkdir("r/.kolv");
    kolv_db_context *remote = db_context_open(nullptr, 1);
    kolv_db_context *local = db_context_open(nullptr, 1);
    ASSERT_NE(remote, nullptr);
    ASSERT_NE(local, nullptr);
    kolv_md d = snapfix::md_of(1);
    snapfix::record_pair(local, "x", d, 1, 1);
    snapfix::put_version(local, 1, 1000);
    local->version = 1;
    snapfix::record_pair(remote, "x", d, 1, 2);
    snapfix::record_pair(remote, "y", d, 3, 3);
    for (uint32_t v = 1; v <= 3; v++)
        snapfix::put_version(remote, v, 1000 + 1000 * v);
    remote->version = 3;
    std::string root = s.path("r");
    ino_t original = stat_of(s.path("r/x")).st_ino;
    kolv_repo repo;
    ASSERT_EQ(repo_open(&repo, root.c_str(), 0), 0);

    interrupted = 1;
    auto out = snapfix::capture([&] { EXPECT_EQ(merge(remote, local, &repo, nullptr), -1); });
    interrupted = 0;
    EXPECT_EQ(out.err, "Canceled.\n");
    EXPECT_EQ(s.entries("r"), (std::vector<std::string>{".kolv", "x"}));
    EXPECT_TRUE(s.entries("r/.kolv").empty());

    out = snapfix::capture([&] { EXPECT_EQ(merge(remote, local, &repo, nullptr), 0); });
    repo_close(&repo);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(s.entries("r"), (std::vector<std::string>{".kolv", "y"}));
    EXPECT_EQ(stat_of(s.path("r/y")).st_ino, original);
    EXPECT_TRUE(s.entries("r/.kolv").empty());
    db_context_free(remote);
    db_context_free(local);
    EXPECT_TRUE(s.no_temporary_left());
}
