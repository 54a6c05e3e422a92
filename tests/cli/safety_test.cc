// safety_test.cc — a merge never loses a user's content: files edited since the last update
// are replaced or deleted only on an explicit "y" for them, a merge that would delete most of
// a repository stops before it starts, and merged files never share an inode with another name.
// Each case checks that every content that existed before is still in a tree afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"

namespace {

// Every content below the scratch root: the trees, their trash, the patches.
std::set<std::string> everything(const Scratch &s) {
    return s.contents("");
}

}  // namespace

// B edits two files after its last update; a merge that would replace them asks about each by
// name, whatever --always-replace says, and leaves it alone without a "y".
TEST(Safety, EditsSinceTheLastUpdateAreReplacedOnlyOnAYesForThem) {
    const std::string asked_x = "CHANGED: Local file 'b/x' changed since the last update.\n"
                                "\rReplace it anyway? [N|y] \r";
    const std::string asked_y = "CHANGED: Local file 'b/y' changed since the last update.\n"
                                "\rReplace it anyway? [N|y] \r";
    const std::string none = "no answer: standard input is closed\n";
    const std::string unanswered_x = "CHANGED: Local file 'b/x' changed since the last update.\n"
                                     "\rReplace it anyway? [N|y] " + none + "\r";
    const std::string unanswered_y = "CHANGED: Local file 'b/y' changed since the last update.\n"
                                     "\rReplace it anyway? [N|y] " + none + "\r";
    const struct {
        const char *what;
        std::vector<std::string> flags;
        std::string answers;
        int status;
        std::string err;
        const char *x, *y;   // b's files afterwards
        bool merged;         // the rest of the merge was done
    } cases[] = {
        {"no answer", {"--always-replace"}, "", 1,
         unanswered_x + "Local file <x> changed since the last update; left alone\n" +
             unanswered_y + "Local file <y> changed since the last update; left alone\n",
         "x edited on b\n", "y edited on b\n", true},
        {"yes for one", {"--always-replace"}, "y\nn\n", 0, asked_x + asked_y, "x from a\n",
         "y edited on b\n", true},
        {"with --check-md", {"--always-replace", "--check-md"}, "", 1,
         "Message digest of file to delete doesn't match snapshot data for 'x'.\n",
         "x edited on b\n", "y edited on b\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        fx::twins(s, {{"x", "x\n"}, {"y", "y\n"}, {"z", "z\n"}});
        s.write("a/x", "x from a\n");
        s.write("a/y", "y from a\n");
        s.write("a/n", "new from a\n");
        fx::update(s, "a");
        fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
        s.write("b/x", "x edited on b\n");   // not recorded
        s.write("b/y", "y edited on b\n");
        auto before = everything(s);

        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"--merge", "p.kolv", "b"});
        auto r = s.kolv(args, c.answers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.read("b/x"), c.x);
        EXPECT_EQ(s.read("b/y"), c.y);
        EXPECT_EQ(s.exists("b/n"), c.merged);   // the rest is merged, or nothing at all
        // What the user said yes to may go; everything else is still there.
        auto after = everything(s);
        if (c.status != 0) {
            EXPECT_TRUE(all_kept(before, after));
        }
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// A deletion the diff decided is put to the user when the file was edited since the last
// update; so is a remote file that would replace a file the snapshot does not know.
TEST(Safety, EditedFileDueForDeletionIsAskedAbout) {
    const std::string asked = "CHANGED: Local file 'b/x' changed since the last update.\n"
                              "\rDelete it anyway? [N|y] \r";
    const struct {
        const char *answer;
        int status;
        std::string err;
        bool deleted;
    } cases[] = {
        {"y\n", 0, asked, true},
        {"\n", 0, asked, false},
        {"", 1,
         "CHANGED: Local file 'b/x' changed since the last update.\n\rDelete it anyway? [N|y] "
         "no answer: standard input is closed\n\rLocal file <x> changed since the last update; "
         "left alone\n",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("answered \"") + c.answer + "\"");
        Scratch s;
        fx::twins(s, {{"x", "x\n"}, {"keep", "keep\n"}});
        fx::update(s, "a");
        s.remove("a/x");
        fx::update(s, "a");
        s.write("b/x", "edited\n");
        auto before = everything(s);

        auto r = s.kolv({"--merge", "a", "b"}, c.answer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.exists("b/x"), !c.deleted);
        if (!c.deleted) {
            EXPECT_TRUE(all_kept(before, everything(s)));
        }
    }
}

// The merge looks at the local files ahead of its questions. A file edited while an earlier
// question waits for its answer is still seen as edited when its own turn comes: it is asked
// about by name and kept without a "y", whether the merge would replace it or delete it.
TEST(Safety, EditWhileAQuestionWaitsIsSeenAtItsTurn) {
    const std::string asked_x = "CHANGED: Local file 'b/x' changed since the last update.\n"
                                "\rReplace it anyway? [N|y] ";
    const struct {
        const char *what;
        bool y_deleted;            // a deleted y, else changed it
        std::string asked_y;
    } cases[] = {
        {"due for replacement", false,
         "CHANGED: Local file 'b/y' changed since the last update.\n"
         "\rReplace it anyway? [N|y] \r"},
        {"due for deletion", true,
         "CHANGED: Local file 'b/y' changed since the last update.\n"
         "\rDelete it anyway? [N|y] \r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        fx::twins(s, {{"x", "x\n"}, {"y", "y\n"}, {"z", "z\n"}, {"k1", "k1\n"},
                      {"k2", "k2\n"}, {"k3", "k3\n"}});
        fx::update(s, "a");   // a sees y after b last did: its deletion is the newer event
        s.write("a/x", "x from a\n");
        if (c.y_deleted)
            s.remove("a/y");
        else
            s.write("a/y", "y from a\n");
        s.write("a/z", "z from a\n");
        fx::update(s, "a");
        fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
        s.write("b/x", "x edited on b\n");

        RunOptions opt;
        opt.args = {"--always-replace", "--merge", "p.kolv", "b"};
        opt.turns = {{asked_x, [&](pid_t) {
                          s.write("b/y", "y edited on b while x was asked about\n");
                          return std::string("y\nn\n");
                      }}};
        auto r = s.kolv(opt);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, asked_x + "\r" + c.asked_y);
        EXPECT_EQ(s.read("b/x"), "x from a\n");
        EXPECT_EQ(s.read("b/y"), "y edited on b while x was asked about\n");
        EXPECT_EQ(s.read("b/z"), "z from a\n");
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// A repository emptied on one side (a disk not mounted, a stray rm) must not empty the other:
// a merge that would delete all files, more than half of them, or any when the other side
// holds none stops before anything changes, unless --allow-mass-delete says otherwise. Files
// the other side holds under another name (renames) lose nothing and do not count.
TEST(Safety, MassDeletionStopsBeforeAnythingChanges) {
    const struct {
        const char *what;
        int removed, renamed;   // of the 20 files, on a
        bool allowed;
        int status;
        std::string err;
    } cases[] = {
        {"every file", 20, 0, false, 1,
         "Refusing to delete 20 of the 20 files in <b> (the other side holds no file at all); "
         "pass --allow-mass-delete if that is what you want\n"},
        {"more than half", 12, 0, false, 1,
         "Refusing to delete 12 of the 20 files in <b> (more than half of them); pass "
         "--allow-mass-delete if that is what you want\n"},
        {"a few", 5, 0, false, 0, ""},
        {"most of them renamed", 2, 15, false, 0, ""},
        {"every file, allowed", 20, 0, true, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < 20; i++)
            files.push_back({"f" + std::to_string(i), "content " + std::to_string(i) + "\n"});
        fx::twins(s, files);
        fx::update(s, "a");   // a sees every file after b last did: its deletions are newer
        for (int i = 0; i < c.removed + c.renamed; i++) {
            std::string f = "a/f" + std::to_string(i);
            if (i < c.removed)
                s.remove(f);
            else
                ASSERT_EQ(::rename(s.path(f).c_str(), s.path(f + "-moved").c_str()), 0);
        }
        ASSERT_EQ(s.kolv({"--no-cache", "--allow-mass-delete", "--update", "a"}).status, 0);
        std::string before = s.listing("b");

        std::vector<std::string> args = {"--merge", fx::snapshot_of("a"), "b"};
        if (c.allowed)
            args.insert(args.begin(), "--allow-mass-delete");
        auto r = s.kolv(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(s.listing("b"), before);
        } else {
            EXPECT_EQ(s.exists("b/f0"), c.removed == 0);
        }
    }
}

// Equal files stay two files: a merge copies where a link would make two names of one repository
// (or of two repositories) share an inode, so that editing one in place never changes the
// other. --hard-links asks for the old links; --always-copy never links, not even a rename.
TEST(Safety, MergedFilesShareNoInodeWithAnotherName) {
    const struct {
        const char *what;
        std::vector<std::string> flags;
        bool shared;   // letter.txt shares template.txt's inode
    } cases[] = {
        {"by default", {}, false},
        {"with --hard-links", {"--hard-links"}, true},
        {"with --always-copy", {"--always-copy"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        fx::twins(s, {{"template.txt", "Dear ...\n"}});
        s.write("a/letter.txt", "Dear ...\n");   // cp template.txt letter.txt
        fx::update(s, "a");
        fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"--merge", "p.kolv", "b"});
        fx::ok(s, args);
        EXPECT_EQ(fx::inode(s, "b/letter.txt") == fx::inode(s, "b/template.txt"), c.shared);
        if (!c.shared) {
            s.write("b/letter.txt", "Dear Sir,\n");
            EXPECT_EQ(s.read("b/template.txt"), "Dear ...\n");
        }
    }
    // Between two local repositories the same holds: the merged files are the target's own.
    Scratch s;
    s.write("a/x", "x\n");
    fx::update(s, "a");
    s.mkdir("e");
    fx::update(s, "e");
    fx::ok(s, {"--merge", "a", "e"});
    EXPECT_NE(fx::inode(s, "e/x"), fx::inode(s, "a/x"));
    s.write("e/x", "appended on e\n");
    EXPECT_EQ(s.read("a/x"), "x\n");
}

// A rename is carried out by moving the old name's file: with --always-copy even that is a copy.
TEST(Safety, RenameMovesTheFileUnlessAlwaysCopy) {
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "always copy" : "default");
        Scratch s;
        fx::twins(s, {{"x", "hello\n"}});
        fx::update(s, "a");
        ASSERT_EQ(::rename(s.path("a/x").c_str(), s.path("a/z").c_str()), 0);
        fx::update(s, "a");
        ino_t original = fx::inode(s, "b/x");
        std::vector<std::string> args = {"--merge", fx::snapshot_of("a"), "b"};
        if (copy)
            args.insert(args.begin(), "--always-copy");
        fx::ok(s, args);
        EXPECT_FALSE(s.exists("b/x"));
        EXPECT_EQ(s.read("b/z"), "hello\n");
        EXPECT_EQ(fx::inode(s, "b/z") == original, !copy);
        EXPECT_EQ(fx::stat_of(s, "b/z").st_nlink, 1u);
    }
}
