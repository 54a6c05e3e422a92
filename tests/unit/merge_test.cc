// merge_test.cc — the merge's behaviour on hand-built snapshots.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "context.h"
#include "md5.h"
#include "merge.h"
#include "repo.h"
#include "scratch.h"
#include "signals.h"
#include "snapshot_fixture.h"

namespace {

struct stat stat_of(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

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
    kolv_md d;   // the digest of x's content: the merge checks files against their records
    md5_state_t st;
    md5_init(&st);
    md5_append(&st, reinterpret_cast<const md5_byte_t *>("x\n"), 2);
    md5_finish(&st, d.digest);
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
