// anchor_test.cc — file operations beneath a directory descriptor: names resolved without
// following links (and the link named when one is met), directories made on the way, reads
// of regular files only, new files that get their names only when complete, links of open
// files, removal of trees that never leaves them, and the names given to libraries.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "anchor.h"
#include "scratch.h"

namespace {

// A tree opened on the scratch directory REL (made first), closed at the end.
struct Tree {
    kolv_tree t{};
    Tree(const ScratchDir &s, const std::string &rel) {
        s.mkdir(rel);
        EXPECT_EQ(tree_open(&t, s.path(rel).c_str()), 0);
    }
    ~Tree() { tree_close(&t); }
};

ino_t inode_of(const std::string &p) {
    struct stat st{};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

}  // namespace

// Every name is resolved beneath the tree: a link on the way is refused and named, and names
// that could lead above the tree are refused before anything is looked at.
TEST(Tree, ResolvesBeneathWithoutFollowingLinks) {
    ScratchDir s;
    s.write("outside/file", "outside\n");
    s.write("t/d/e/file", "inside\n");
    s.write("t/f", "plain\n");
    ASSERT_EQ(symlink("../outside", s.path("t/d/l").c_str()), 0);
    ASSERT_EQ(symlink("../../outside/file", s.path("t/d/e/lf").c_str()), 0);
    Tree t(s, "t");
    const struct {
        const char *rel;
        int err;           // of tree_lstat; 0: found
        const char *met;   // for ELOOP and ENOTDIR
    } cases[] = {
        {"d/e/file", 0, ""},
        {"d/e/lf", 0, ""},            // the link itself is looked at, not followed
        {"d/l/file", ELOOP, "d/l"},
        {"d/l/x/y", ELOOP, "d/l"},
        {"f/x", ENOTDIR, "f"},
        {"d/missing/x", ENOENT, ""},
        {"../t/f", EINVAL, ""},
        {"d/../f", EINVAL, ""},
        {"/etc/passwd", EINVAL, ""},
        {"d//e/file", EINVAL, ""},
        {"./f", EINVAL, ""},
        {"", EINVAL, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        struct stat st;
        t.t.met[0] = '\0';
        errno = 0;
        int r = tree_lstat(&t.t, c.rel, &st);
        EXPECT_EQ(r, c.err ? -1 : 0);
        EXPECT_EQ(errno, c.err);
        if (c.err == ELOOP || c.err == ENOTDIR) {
            EXPECT_STREQ(t.t.met, c.met);
        }
    }
}

TEST(Tree, OpensRegularFilesOnly) {
    ScratchDir s;
    s.write("t/f", "plain\n");
    s.write("outside", "outside\n");
    s.mkdir("t/d");
    ASSERT_EQ(symlink(s.path("outside").c_str(), s.path("t/l").c_str()), 0);
    ASSERT_EQ(mkfifo(s.path("t/fifo").c_str(), 0666), 0);
    Tree t(s, "t");
    const struct {
        const char *rel;
        int err;
    } cases[] = {{"f", 0}, {"l", ELOOP}, {"d", EISDIR}, {"fifo", EINVAL}, {"gone", ENOENT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        struct stat st;
        errno = 0;
        int fd = tree_open_read(&t.t, c.rel, &st);   // a FIFO must not block the open
        EXPECT_EQ(fd >= 0, c.err == 0);
        if (fd >= 0) {
            EXPECT_EQ(st.st_size, 6);
            close(fd);
        } else {
            EXPECT_EQ(errno, c.err);
        }
    }
}

// Opening a file without holding directories refuses what tree_open_read refuses, with the
// same errors, leaves the tree as it was and no descriptor but the file's open; threads may
// open files beneath one tree at once.
TEST(Tree, OpensFilesAloneAsTreeOpenReadDoes) {
    ScratchDir s;
    s.write("outside", "outside\n");
    s.write("t/f", "plain\n");
    s.write("t/d/e/f", "deeper\n");
    s.mkdir("t/d/dir");
    ASSERT_EQ(symlink(s.path("outside").c_str(), s.path("t/d/l").c_str()), 0);
    ASSERT_EQ(symlink("e", s.path("t/d/le").c_str()), 0);
    ASSERT_EQ(mkfifo(s.path("t/d/fifo").c_str(), 0666), 0);
    Tree t(s, "t");
    const struct {
        const char *rel;
        int err;
    } cases[] = {{"f", 0},          {"d/e/f", 0},        {"d/l", ELOOP},   {"d/le/f", ELOOP},
                 {"f/x", ENOTDIR},  {"d/dir", EISDIR},   {"d/fifo", EINVAL}, {"d/gone", ENOENT},
                 {"d/no/f", ENOENT}, {"../t/f", EINVAL}, {"", EINVAL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        struct stat st, held_st;
        const int before = open_descriptors(), depth = t.t.depth;
        errno = 0;
        int fd = tree_open_read_alone(&t.t, c.rel, &st);
        int e = errno;
        EXPECT_EQ(t.t.depth, depth);
        EXPECT_EQ(fd >= 0, c.err == 0);
        if (fd >= 0) {
            EXPECT_EQ(open_descriptors(), before + 1);
            EXPECT_EQ(st.st_ino, inode_of(s.path("t/") + c.rel));
            close(fd);
        } else {
            EXPECT_EQ(e, c.err);
            EXPECT_EQ(open_descriptors(), before);
        }
        // tree_open_read says the same.
        errno = 0;
        int held = tree_open_read(&t.t, c.rel, &held_st);
        EXPECT_EQ(held >= 0 ? 0 : errno, c.err);
        if (held >= 0)
            close(held);
    }

    const int before = open_descriptors();
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; k++)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                struct stat st;
                int fd = tree_open_read_alone(&t.t, i % 2 ? "f" : "d/e/f", &st);
                if (fd >= 0 && st.st_size == (i % 2 ? 6 : 7))
                    opened++;
                if (fd >= 0)
                    close(fd);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(opened.load(), 8 * 200);
    EXPECT_EQ(open_descriptors(), before);
}

// A directory swapped for a link after it was opened is not followed: the tree goes on in the
// directory it opened, wherever that now is.
TEST(Tree, HeldDirectoryIsTheOneThatWasOpened) {
    ScratchDir s;
    s.write("t/d/a", "a\n");
    s.mkdir("outside");
    Tree t(s, "t");
    struct stat st;
    ASSERT_EQ(tree_lstat(&t.t, "d/a", &st), 0);
    ASSERT_EQ(rename(s.path("t/d").c_str(), s.path("t/moved").c_str()), 0);
    ASSERT_EQ(symlink(s.path("outside").c_str(), s.path("t/d").c_str()), 0);

    kolv_new_file nf;
    ASSERT_EQ(tree_create(&t.t, "d/b", &nf), 0);
    ASSERT_EQ(write(nf.fd, "b\n", 2), 2);
    ASSERT_EQ(tree_commit(&nf, 0), 0);
    EXPECT_EQ(s.read("t/moved/b"), "b\n");
    EXPECT_TRUE(s.entries("outside").empty());

    // A tree that holds nothing below the top resolves afresh, and meets the link.
    Tree fresh(s, "t");
    EXPECT_EQ(tree_lstat(&fresh.t, "d/a", &st), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_STREQ(fresh.t.met, "d");
}

TEST(Tree, MakesMissingDirectoriesAndKnowsWhichItMade) {
    ScratchDir s;
    s.mkdir("t/old");
    Tree t(s, "t");
    const char *leaf = nullptr;
    ASSERT_GE(tree_parent(&t.t, "old/new/deeper/file", 1, &leaf), 0);
    EXPECT_STREQ(leaf, "file");
    EXPECT_TRUE(s.exists("t/old/new/deeper"));
    EXPECT_TRUE(tree_made(&t.t, "old/new/deeper/other"));
    EXPECT_FALSE(tree_made(&t.t, "old/new/other"));
    ASSERT_GE(tree_parent(&t.t, "old/x", 1, &leaf), 0);
    EXPECT_FALSE(tree_made(&t.t, "old/y"));   // found, not made

    s.write("t/file", "f");
    EXPECT_EQ(tree_parent(&t.t, "file/sub/x", 1, &leaf), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_STREQ(t.t.met, "file");
    EXPECT_EQ(tree_mkdir(&t.t, "old"), 1);
    EXPECT_EQ(tree_mkdir(&t.t, "brand-new"), 0);
    EXPECT_EQ(tree_mkdir(&t.t, "file"), -1);
    EXPECT_EQ(errno, EEXIST);
}

// A new file has no name until it is complete; it takes an existing name only when allowed,
// and a link under that name is replaced, never written through.
TEST(Tree, NewFilesAreNamedOnlyWhenComplete) {
    ScratchDir s;
    s.write("outside", "precious\n");
    s.write("t/taken", "old\n");
    Tree t(s, "t");

    kolv_new_file nf;
    ASSERT_EQ(tree_create(&t.t, "new", &nf), 0);
    ASSERT_EQ(write(nf.fd, "new\n", 4), 4);
    EXPECT_FALSE(s.exists("t/new"));
    EXPECT_EQ(s.entries("t"), std::vector<std::string>{"taken"});
    ASSERT_EQ(tree_commit(&nf, 0), 0);
    EXPECT_EQ(s.read("t/new"), "new\n");

    ASSERT_EQ(tree_create(&t.t, "taken", &nf), 0);
    ASSERT_EQ(write(nf.fd, "other\n", 6), 6);
    EXPECT_EQ(tree_commit(&nf, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(s.read("t/taken"), "old\n");

    ASSERT_EQ(symlink(s.path("outside").c_str(), s.path("t/link").c_str()), 0);
    ASSERT_EQ(tree_create(&t.t, "link", &nf), 0);
    ASSERT_EQ(write(nf.fd, "replaced\n", 9), 9);
    ASSERT_EQ(tree_commit(&nf, 1), 0);
    EXPECT_EQ(s.read("t/link"), "replaced\n");
    EXPECT_EQ(s.read("outside"), "precious\n");

    ASSERT_EQ(tree_create(&t.t, "abandoned", &nf), 0);
    tree_abandon(&nf);
    EXPECT_EQ(s.entries("t"), (std::vector<std::string>{"link", "new", "taken"}));
}

// A link is made to the file that was opened, even when its name has since been given to
// another file.
TEST(Tree, LinksTheOpenFileItself) {
    ScratchDir s;
    s.write("t/src", "checked\n");
    s.write("t/taken", "old\n");
    Tree t(s, "t");
    struct stat st;
    int fd = tree_open_read(&t.t, "src", &st);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(s.path("t/src").c_str(), s.path("t/elsewhere").c_str()), 0);
    s.write("t/src", "swapped in\n");

    ASSERT_EQ(tree_link(&t.t, "dst", fd, 0), 0);
    EXPECT_EQ(s.read("t/dst"), "checked\n");
    EXPECT_EQ(inode_of(s.path("t/dst")), inode_of(s.path("t/elsewhere")));
    EXPECT_EQ(tree_link(&t.t, "taken", fd, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(tree_link(&t.t, "taken", fd, 1), 0);
    EXPECT_EQ(s.read("t/taken"), "checked\n");
    close(fd);
}

TEST(Tree, RemovalNeverLeavesTheTree) {
    ScratchDir s;
    s.write("outside/precious", "p");
    s.write("t/r/a/b/c/file", "x");
    s.write("t/r/top", "y");
    s.mkdir("t/r/empty");
    ASSERT_EQ(symlink(s.path("outside").c_str(), s.path("t/r/a/link").c_str()), 0);
    ASSERT_EQ(symlink("dangling-target", s.path("t/r/dangling").c_str()), 0);
    ASSERT_EQ(symlink(s.path("outside").c_str(), s.path("t/l").c_str()), 0);
    s.write("t/file", "f");
    Tree t(s, "t");
    struct stat st;
    ASSERT_EQ(tree_lstat(&t.t, "r/a/b/c/file", &st), 0);   // holds directories inside r

    EXPECT_EQ(tree_remove_all(&t.t, "r"), 0);
    EXPECT_EQ(tree_remove_all(&t.t, "l"), 0);      // the link goes, not what it points at
    EXPECT_EQ(tree_remove_all(&t.t, "file"), 0);
    EXPECT_EQ(tree_remove_all(&t.t, "missing"), 0);
    EXPECT_TRUE(s.entries("t").empty());
    EXPECT_EQ(s.read("outside/precious"), "p");
    // What was held inside the removed tree is not used again.
    kolv_new_file nf;
    const char *leaf;
    ASSERT_GE(tree_parent(&t.t, "r/a/new", 1, &leaf), 0);
    ASSERT_EQ(tree_create(&t.t, "r/a/new", &nf), 0);
    ASSERT_EQ(tree_commit(&nf, 0), 0);
    EXPECT_TRUE(s.exists("t/r/a/new"));
}

TEST(Tree, RemovalReportsWhatItCannotRemove) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop the superuser";
    ScratchDir s;
    s.write("t/r/locked/file", "x");
    ASSERT_EQ(chmod(s.path("t/r/locked").c_str(), 0500), 0);
    Tree t(s, "t");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tree_remove_all(&t.t, "r"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "unlink(\"" + s.path("t/r/locked/file") + "\"): " + strerror(EACCES) + "\n");
    chmod(s.path("t/r/locked").c_str(), 0700);
}

TEST(Tree, PrunesTheEmptiedDirectoriesBelowTheTop) {
    ScratchDir s;
    s.mkdir("t/x/y/z");
    s.write("t/x/keep", "k");
    Tree t(s, "t");
    EXPECT_EQ(tree_prune_empty(&t.t, "x/y/z/gone"), 0);
    EXPECT_EQ(s.entries("t/x"), std::vector<std::string>{"keep"});
    s.mkdir("t/p/q");
    EXPECT_EQ(tree_prune_empty(&t.t, "p/q/gone"), 0);
    EXPECT_EQ(s.entries("t"), std::vector<std::string>{"x"});
    EXPECT_EQ(tree_prune_empty(&t.t, "top-level"), 0);   // the top itself always stays
}

// Names given to libraries lead through the directory's descriptor; messages show the path
// the directory was registered with.
TEST(FdName, LeadsThroughTheDescriptorAndShowsTheRegisteredPath) {
    ScratchDir s;
    s.write("d/file", "x");
    int fd = open(s.path("d").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    fd_name_register(fd, "shown/d");
    char name[256], shown[256];
    fd_name(fd, "file", name, sizeof name);
    EXPECT_EQ(std::string(name), "/proc/self/fd/" + std::to_string(fd) + "/file");
    int f = open(name, O_RDONLY);
    EXPECT_GE(f, 0);
    close(f);
    std::string msg = std::string("BDB0004 ") + name + ": damaged; /proc/self/fd/99999/x stays";
    EXPECT_STREQ(fd_name_message(msg.c_str(), shown, sizeof shown),
                 "BDB0004 shown/d/file: damaged; /proc/self/fd/99999/x stays");
    fd_name_register(fd, nullptr);
    EXPECT_STREQ(fd_name_message(name, shown, sizeof shown), name);
    close(fd);
}
