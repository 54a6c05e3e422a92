// cleanup_test.cc — the cleanup levels on real repository trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup.h"
#include "cmdline.h"
#include "scratch.h"

namespace {

// A repository with every kind of kolv data and one file of its own.
void make_repo(const ScratchDir &s) {
    // This one lies outside .kolv and has to outlive every level, which the level test checks by
    // reading it back.
    s.write("r/file", "mine\n");
    s.write("r/.kolv/current.kolv", "snapshot");
    s.write("r/.kolv/md-cache", "cache");
    s.write("r/.kolv/trash/a/b", "deleted");
    s.write("r/.kolv/tmp/pkg123/0", "temporary");
}

}   // namespace

// Each case gets a fresh tree. Level 1 takes the trash and tmp, 2 also md-cache, 3 also
// current.kolv and then .kolv itself. Values beyond the range act like its nearest end: -4 removes
// nothing, as 0 does, and 7 equals 3.
TEST(Cleanup, LevelsRemoveCumulatively) {
    const struct {
        int level;
        std::vector<std::string> kolv_left;   // entries of r/.kolv afterwards
        bool kolv_dir_left;
    } cases[] = {
        {0, {"current.kolv", "md-cache", "tmp", "trash"}, true},
        {-4, {"current.kolv", "md-cache", "tmp", "trash"}, true},
        {1, {"current.kolv", "md-cache"}, true},
        {2, {"current.kolv"}, true},
        {3, {}, false},
        {7, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        ScratchDir s;
        make_repo(s);
        // cleanup() takes just the repository path; the level reaches it through the global option
        // record, so it must be set before the call.
        args.cleanup_level_arg = c.level;
        testing::internal::CaptureStderr();
        EXPECT_EQ(cleanup(s.path("r").c_str()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(s.entries("r/.kolv"), c.kolv_left);
        EXPECT_EQ(s.exists("r/.kolv"), c.kolv_dir_left);
        EXPECT_EQ(s.read("r/file"), "mine\n");
    }
}

TEST(Cleanup, NothingToRemoveIsFineAndVerboseSaysEachStep) {
    ScratchDir s;
    s.write("r/file", "x");
    args.cleanup_level_arg = 3;
    args.verbose_flag = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cleanup(s.path("r").c_str()), 0);
    // The whole text is compared, so the steps' order and the two blanks after "directories" both
    // count. Each step is announced although there is no .kolv to work on.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Emptying trash ...\n"
              "Removing temporary directories  ...\n"
              "Removing digest cache ...\n"
              "Removing status data ...\n");
    EXPECT_EQ(s.entries("r"), std::vector<std::string>{"file"});
}

TEST(Cleanup, ExtraFileKeepsKolvDirectoryAndFails) {
    ScratchDir s;
    make_repo(s);
    s.write("r/.kolv/notes", "user data");
    args.cleanup_level_arg = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cleanup(s.path("r").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "rmdir(\"" + s.path("r/.kolv") + "\"): Directory not empty\n");
    // Level 3 still removes everything it knows before the final rmdir fails, so the unknown file
    // alone remains.
    EXPECT_EQ(s.entries("r/.kolv"), std::vector<std::string>{"notes"});
}

TEST(Cleanup, TrashThatIsNoDirectoryIsRefusedBeforeAnythingGoes) {
    ScratchDir s;
    s.write("r/.kolv/tmp/pkg123/0", "temporary");
    s.write("r/.kolv/trash", "a plain file where the trash directory belongs");
    args.cleanup_level_arg = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cleanup(s.path("r").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Refusing to use <" + s.path("r/.kolv/trash") + ">: not a directory\n");
    // At level 1 tmp would normally go too. Its survival shows that the trash is checked before
    // the first removal.
    EXPECT_TRUE(s.exists("r/.kolv/tmp/pkg123/0"));
}
