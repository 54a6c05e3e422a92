// attack_test.cc — a second, unprivileged local user who owns files and directories inside a
// repository attacks kolv running as root: links planted where kolv keeps its own files,
// directories swapped for links while a question waits, files swapped or rewritten between
// the update that recorded them and the command that reads them. After every attack the
// root-only directory outside the repositories is exactly as it was, and none of its content
// reached a file anywhere else.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"

namespace {

const std::string kSecret = "root only, never to be copied\n";

// The scene of an attack: a scratch area the other user can enter, holding the root-only
// directory "secret" with the file "secret/x" and a kolv snapshot "secret/snap.kolv".
struct Scene {
    Scratch s;
    std::string secret_before;

    Scene() {
        chmod(s.root.c_str(), 0755);
        chmod(s.path("tmp").c_str(), 0777);
        s.write("secret/x", kSecret);
        s.write("hidden/" + kSecret.substr(0, 9), kSecret);   // a name that must not leak
        fx::update(s, "hidden");
        s.copy_tree(fx::snapshot_of("hidden"), "secret/snap.kolv");
        s.remove("hidden");
        chmod(s.path("secret").c_str(), 0700);
        secret_before = s.listing("secret");
    }

    // The secret directory is as it was, and no file elsewhere holds its content.
    ::testing::AssertionResult untouched() const {
        if (s.listing("secret") != secret_before)
            return ::testing::AssertionFailure() << "secret changed:\n" << s.listing("secret");
        std::string where = holding(s.root, kSecret.substr(0, 20));
        if (!where.empty())
            return ::testing::AssertionFailure() << "secret content in " << where;
        return ::testing::AssertionSuccess();
    }

    // The first regular file below DIR (outside "secret") whose bytes hold TEXT, or "".
    std::string holding(const std::string &dir, const std::string &text) const {
        DIR *d = opendir(dir.c_str());
        if (!d)
            return "";
        std::string found;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name, path = dir + "/" + name;
            struct stat st;
            if (name == "." || name == ".." || path == s.path("secret") ||
                lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                found = holding(path, text);
            else if (S_ISREG(st.st_mode) &&
                     s.read(path.substr(s.root.size() + 1)).find(text) != std::string::npos)
                found = path;
            if (!found.empty())
                break;
        }
        closedir(d);
        return found;
    }
};

#define REQUIRE_OTHER_USER()                                                                 \
    if (!can_act_as_other_user())                                                            \
        GTEST_SKIP() << "needs root and setpriv to act as a second, unprivileged user"

}  // namespace

// The other user owns the repository and everything in it, and plants a link where kolv keeps
// its own files. The command refuses it before anything changes.
TEST(Attack, LinksWhereKolvKeepsItsOwnFilesAreRefused) {
    REQUIRE_OTHER_USER();
    const struct {
        const char *what;
        std::string plant;                // run by the other user in the scratch root
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"trash, on a merge with nothing to do", "ln -s ../../secret r/.kolv/trash",
         {"--merge", "copy.kolv", "r"}, "Refusing to use <r/.kolv/trash>: symbolic link\n"},
        {"trash, on a cleanup", "ln -s ../../secret r/.kolv/trash", {"--cleanup", "r"},
         "Refusing to use <r/.kolv/trash>: symbolic link\n"},
        {"tmp, on a cleanup", "ln -s ../../secret r/.kolv/tmp", {"--cleanup", "r"},
         "Refusing to use <r/.kolv/tmp>: symbolic link\n"},
        {"tmp, on an update with --local-temp", "ln -s ../../secret r/.kolv/tmp",
         {"--local-temp", "--update", "r"}, "Refusing to use <r/.kolv/tmp>: symbolic link\n"},
        {".kolv itself, on an update", "mv r/.kolv r/old && ln -s ../secret r/.kolv",
         {"--update", "r"}, "Refusing to use <r/.kolv>: symbolic link\n"},
        {".kolv itself, on a listing", "mv r/.kolv r/old && ln -s ../secret r/.kolv",
         {"--list", "r"}, "Refusing to use <r/.kolv>: symbolic link\n"},
        {"the digest cache", "rm r/.kolv/md-cache && ln -s ../../secret/x r/.kolv/md-cache",
         {"--update", "r"}, "Refusing to use <r/.kolv/md-cache>: symbolic link\n"},
        {"the snapshot, on an update",
         "rm r/.kolv/current.kolv && ln -s ../../secret/snap.kolv r/.kolv/current.kolv",
         {"--update", "r"},
         "Failed to open <r/.kolv/current.kolv>: Too many levels of symbolic links\n"},
        {"the snapshot, on a listing",
         "rm r/.kolv/current.kolv && ln -s ../../secret/snap.kolv r/.kolv/current.kolv",
         {"--list", "r"},
         "Failed to open <r/.kolv/current.kolv>: Too many levels of symbolic links\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scene sc;
        Scratch &s = sc.s;
        s.write("r/f", "mine\n");
        fx::ok(s, {"--update", "r"});
        s.copy_tree(fx::snapshot_of("r"), "copy.kolv");
        give_to_other_user(s.path("r"));
        ASSERT_EQ(as_other_user("cd '" + s.root + "' && " + c.plant), 0);
        std::string before = s.listing("r");

        auto r = s.kolv(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.listing("r"), before);
        EXPECT_TRUE(sc.untouched());
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// While a question waits, the other user swaps a directory of the repository (his own) for a
// link to the root-only directory. The merge goes on in the directory it had opened, wherever
// that now is, and never through the link.
TEST(Attack, DirectorySwappedWhileAQuestionWaitsIsNotFollowed) {
    REQUIRE_OTHER_USER();
    const std::string conflict = "Replace in local repository? [N|y] ";
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string keep_conflict;   // answered first, or "" when the swap comes then
        std::string question;        // the question during which the swap happens
        std::string c;               // b/c afterwards
    } cases[] = {
        {"a deletion asked about", {"--question", "--merge", "a", "b"}, "n\n",
         "Delete d/x? [Y|n] ", "changed on b\n"},
        {"a conflict before a copy into the directory", {"--merge", "a", "b"}, "", conflict,
         "changed on a\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scene sc;
        Scratch &s = sc.s;
        fx::twins(s, {{"c", "common\n"}, {"d/x", "x\n"}, {"d/keep", "keep\n"}});
        fx::update(s, "a");   // a sees d/x after b last did: its deletion is the newer event
        s.remove("a/d/x");
        s.write("a/d/n", "new\n");
        s.write("a/c", "changed on a\n");
        fx::update(s, "a");
        s.write("b/c", "changed on b\n");
        fx::update(s, "b");
        give_to_other_user(s.path("b"));
        const std::string swap = "cd '" + s.root + "' && mv b/d b/moved && ln -s ../secret b/d";
        RunOptions opt;
        opt.args = c.args;
        if (!c.keep_conflict.empty())
            opt.turns.push_back({conflict, [&](pid_t) { return c.keep_conflict; }});
        opt.turns.push_back({c.question, [&](pid_t) {
                                 as_other_user(swap);
                                 return std::string("y\n");
                             }});

        auto r = s.kolv(opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sc.untouched());
        EXPECT_EQ(s.read("b/c"), c.c);
        EXPECT_FALSE(s.exists("b/moved/x"));
        EXPECT_EQ(s.read("b/moved/n"), "new\n");
        EXPECT_EQ(s.read("b/moved/keep"), "keep\n");
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// Between the update that recorded a file and the patch that carries it, the other user swaps
// the file (or a directory above it) for a link to a root-only file, or rewrites it. The patch
// is refused: nothing is written, and the root-only content reaches no file.
TEST(Attack, PatchNeverCarriesWhatTheUpdateDidNotRecord) {
    REQUIRE_OTHER_USER();
    const struct {
        const char *what;
        std::string change;   // run by the other user in the scratch root
        std::string err;
    } cases[] = {
        {"file swapped for a link", "rm a/f && ln -s ../secret/x a/f",
         "Refusing to carry <a/f> through symbolic link <a/f>\n"},
        {"directory swapped for a link", "mv a/d a/moved && ln -s ../secret a/d",
         "Refusing to carry <a/d/x> through symbolic link <a/d>\n"},
        {"file rewritten", "printf 'other content\\n' > a/f",
         "Refusing to carry <a/f>: it changed since the last update\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scene sc;
        Scratch &s = sc.s;
        fx::twins(s, {{"keep", "keep\n"}});
        s.write("a/f", "first content\n");
        s.write("a/d/x", "x in d\n");
        fx::update(s, "a");
        give_to_other_user(s.path("a"));
        ASSERT_EQ(as_other_user("cd '" + s.root + "' && " + c.change), 0);

        auto r = s.kolv({"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(s.exists("p.kolv"));
        EXPECT_TRUE(sc.untouched());
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// A merge from the other user's repository: a file of his tree swapped for a link (while a
// question waits, after the names were checked) or rewritten since his update is not taken;
// and what is taken is copied, never linked, so that he cannot change the victim's files.
TEST(Attack, RemoteTreeOfAnotherUser) {
    REQUIRE_OTHER_USER();
    const struct {
        const char *what;
        std::string change;   // run by the other user while the conflict question waits
        std::vector<std::string> flags;
        std::string err;
        int status;
    } cases[] = {
        {"file swapped for a link, copying", "rm a/f && ln -s ../secret/x a/f",
         {"--always-copy"},
         "Refusing to merge <f> through symbolic link <a/f>\nNot merged: 1 names (see above)\n",
         1},
        {"file swapped for a link, linking", "rm a/f && ln -s ../secret/x a/f", {"--hard-links"},
         "Refusing to merge <f> through symbolic link <a/f>\nNot merged: 1 names (see above)\n",
         1},
        // The directory was opened when the names were checked: its file is read from there.
        {"directory swapped for a link", "mv a/d a/moved && ln -s ../secret a/d", {}, "", 0},
        {"file rewritten", "printf 'other content\\n' > a/f", {},
         "COPY: Remote file <a/f> does not hold " + md5_hex("first content\n") + "; left out\n",
         1},
        {"nothing changed", "true", {}, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scene sc;
        Scratch &s = sc.s;
        fx::twins(s, {{"c", "common\n"}});
        s.write("a/c", "changed on a\n");
        s.write("a/f", "first content\n");
        s.write("a/d/x", "x in d\n");
        fx::update(s, "a");
        s.write("b/c", "changed on b\n");
        fx::update(s, "b");
        give_to_other_user(s.path("a"));
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"--merge", "a", "b"});
        const std::string question = "Replace in local repository? [N|y] ";
        const std::string change = "cd '" + s.root + "' && " + c.change;

        RunOptions opt;
        opt.args = args;
        opt.turns = {{question, [&](pid_t) {
                          as_other_user(change);
                          return std::string("y\n");
                      }}};
        auto r = s.kolv(opt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        const std::string conflict = "CONFLICT: New file 'b/c': " + md5_hex("changed on b\n") +
                                     " in *local* vs. " + md5_hex("changed on a\n") +
                                     " in *remote* repository.\n\r" + question + "\r";
        EXPECT_EQ(r.err, conflict + c.err);
        EXPECT_TRUE(sc.untouched());
        if (c.status == 0) {
            // Copies, not links to the other user's files.
            EXPECT_EQ(s.read("b/d/x"), "x in d\n");
            EXPECT_NE(fx::inode(s, "b/f"), fx::inode(s, "a/f"));
            EXPECT_EQ(fx::stat_of(s, "b/f").st_nlink, 1u);
            ASSERT_EQ(as_other_user("cd '" + s.root + "' && echo more >> a/f"), 0);
            EXPECT_EQ(s.read("b/f"), "first content\n");
        } else {
            EXPECT_FALSE(s.exists("b/f") && s.read("b/f") != "first content\n");
        }
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// With --local-temp the packages unpack in the repository's .kolv/tmp, which here the other
// user owns. While a question waits he swaps the package directories for links; the patch's
// contents are still unpacked into the directories kolv made, never through the links.
TEST(Attack, PackageDirectorySwappedUnderLocalTemp) {
    REQUIRE_OTHER_USER();
    Scene sc;
    Scratch &s = sc.s;
    fx::twins(s, {{"c", "common\n"}});
    s.write("a/c", "changed on a\n");
    s.write("a/n", "new file\n");
    fx::update(s, "a");
    s.write("b/c", "changed on b\n");
    fx::update(s, "b");
    fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
    s.mkdir("b/.kolv/tmp");
    give_to_other_user(s.path("b/.kolv/tmp"));
    const std::string swap = "cd '" + s.root + "/b/.kolv/tmp' && for p in pkg*; do "
                             "mv $p moved-$p && ln -s ../../../secret $p; done";

    RunOptions opt;
    opt.args = {"--local-temp", "--merge", "p.kolv", "b"};
    opt.turns = {{"Replace in local repository? [N|y] ", [&](pid_t) {
                      as_other_user(swap);
                      return std::string("y\n");
                  }}};
    auto r = s.kolv(opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sc.untouched());
    EXPECT_EQ(s.read("b/c"), "changed on a\n");
    EXPECT_EQ(s.read("b/n"), "new file\n");
    EXPECT_TRUE(s.no_temporary_left());
}
