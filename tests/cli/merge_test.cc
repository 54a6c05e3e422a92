// merge_test.cc — the merge of a snapshot, a patch or a repository into a repository, end to
// end: what lands in the tree, what goes to the trash, the questions and their answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"

namespace {

using fx::inode;

// b is a's twin holding x; a has since recorded x once more, renamed it to z and recorded
// that. snap.kolv is a copy of a's bare snapshot.
void renamed_on_a(const Scratch &s) {
    fx::twins(s, {{"x", "hello\n"}, {"keep", "keep\n"}});
    fx::update(s, "a");
    ASSERT_EQ(::rename(s.path("a/x").c_str(), s.path("a/z").c_str()), 0);
    fx::update(s, "a");
    s.write("snap.kolv", s.read(fx::snapshot_of("a")));
}

}  // namespace

TEST(Merge, RenameInBareSnapshotLinksTheNewNameFromTheTrash) {
    Scratch s;
    renamed_on_a(s);
    ino_t original = inode(s, "b/x");

    auto r = s.kolv({"-v", "--merge", "snap.kolv", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fx::without_item_notes(r.err),
              "DELETE: Moving file <b/x> to <b/.kolv/trash/x>\n"
              "COPY: Linking existing file <x> to <z>.\n");
    EXPECT_FALSE(s.exists("b/x"));
    EXPECT_EQ(s.read("b/z"), "hello\n");
    EXPECT_EQ(inode(s, "b/z"), original);   // linked, not copied
    EXPECT_EQ(fx::stat_of(s, "b/z").st_nlink, 1u);
    EXPECT_FALSE(s.exists("b/.kolv/trash"));
    EXPECT_EQ(fx::tree(s, "b"), fx::tree(s, "a"));
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Merge, BareSnapshotSkipsContentTheLocalSideLacks) {
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        Scratch s;
        fx::twins(s, {{"x", "hello\n"}});
        s.write("a/n", "new\n");
        fx::update(s, "a");
        s.write("snap.kolv", s.read(fx::snapshot_of("a")));
        std::string before = s.listing("b");

        std::vector<std::string> args = {"--merge", "snap.kolv", "b"};
        if (verbose)
            args.insert(args.begin(), "-v");
        auto r = s.kolv(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(fx::without_item_notes(r.err), verbose ? "COPY: File <n> is missing.\n" : "");
        EXPECT_EQ(s.listing("b"), before);
    }
}

// a moves on from its twin b: x changes, y goes, n is new, d/w2 repeats d/w's content.
void a_moves_on(const Scratch &s) {
    fx::twins(s, {{"x", "one\n"}, {"y", "two\n"}, {"d/w", "three\n"}});
    fx::update(s, "a");
    s.write("a/x", "one changed\n");
    s.remove("a/y");
    s.write("a/n", "new\n");
    s.write("a/d/w2", "three\n");
    fx::update(s, "a");
}

TEST(Merge, PatchBringsTheRepositoryInLine) {
    Scratch s;
    a_moves_on(s);
    fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});

    auto r = s.kolv({"--always-replace", "--merge", "p.kolv", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fx::tree(s, "b"), fx::tree(s, "a"));
    // Content held locally under another name that stays is copied: the two names never come
    // to share one file.
    EXPECT_NE(inode(s, "b/d/w2"), inode(s, "b/d/w"));
    EXPECT_EQ(fx::stat_of(s, "b/d/w2").st_nlink, 1u);
    EXPECT_FALSE(s.exists("b/.kolv/trash"));
    EXPECT_TRUE(s.no_temporary_left());

    fx::update(s, "b");   // the merged tree is what a recorded: nothing left to do
    r = s.kolv({"--diff", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(Merge, AnotherRepositoryBringsTheRepositoryInLine) {
    Scratch s;
    a_moves_on(s);

    auto r = s.kolv({"-v", "--merge", "a", "b"}, "y\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The question comes before anything is done.
    EXPECT_EQ(fx::without_item_notes(r.err),
              "COPY: File 'b/x' exists already.\n"
              "\rReplace existing file? [N|y] \r"
              "DELETE: Moving file <b/x> to <b/.kolv/trash/x>\n"
              "DELETE: Moving file <b/y> to <b/.kolv/trash/y>\n"
              "COPY: Linking existing file <d/w> to <d/w2>.\n"
              "COPY: Copying file <n> from tree.\n"
              "COPY: Copying file <x> from tree.\n");
    EXPECT_EQ(fx::tree(s, "b"), fx::tree(s, "a"));
    // Copies, so that an edit on one side never changes the other.
    for (const char *f : {"n", "x", "d/w2"})
        EXPECT_EQ(fx::stat_of(s, std::string("b/") + f).st_nlink, 1u) << f;
    EXPECT_NE(inode(s, "b/n"), inode(s, "a/n"));
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Merge, AlwaysCopyLeavesNoSharedInode) {
    Scratch s;
    a_moves_on(s);
    ASSERT_EQ(::rename(s.path("a/d/w").c_str(), s.path("a/d/v").c_str()), 0);
    fx::update(s, "a");

    auto r = s.kolv({"--always-copy", "--always-replace", "--merge", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fx::tree(s, "b"), fx::tree(s, "a"));
    for (const char *f : {"b/x", "b/n", "b/d/v", "b/d/w2", "a/x", "a/n", "a/d/v", "a/d/w2"})
        EXPECT_EQ(fx::stat_of(s, f).st_nlink, 1u) << f;
}

TEST(Merge, ConflictsFollowTheAnswers) {
    const std::string mine = "mine\n", theirs = "theirs\n", both = "both\n";
    const std::string hm = md5_hex(mine), ht = md5_hex(theirs), hb = md5_hex(both);
    enum Kind { CHANGED_ON_BOTH, REMOVED_REMOTELY, REMOVED_LOCALLY };
    const struct {
        Kind kind;
        const char *answer;
        int status;
        const char *expect;   // b/x afterwards; null: absent
    } cases[] = {
        {CHANGED_ON_BOTH, "y\n", 0, "theirs\n"},
        {CHANGED_ON_BOTH, "\n", 0, "mine\n"},
        {CHANGED_ON_BOTH, "", 1, "mine\n"},
        {REMOVED_REMOTELY, "y\n", 0, nullptr},
        {REMOVED_REMOTELY, "\n", 0, "both\n"},
        {REMOVED_REMOTELY, "", 1, "both\n"},
        {REMOVED_LOCALLY, "\n", 0, "both\n"},
        {REMOVED_LOCALLY, "n\n", 0, nullptr},
        {REMOVED_LOCALLY, "", 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " answered \"" + c.answer + "\"");
        Scratch s;
        fx::twins(s, {{"x", both}, {"keep", "keep\n"}});
        std::string err;
        if (c.kind == CHANGED_ON_BOTH) {
            s.write("a/x", theirs);
            s.write("b/x", mine);
            fx::update(s, "b");
            err = "CONFLICT: New file 'b/x': " + hm + " in *local* vs. " + ht +
                  " in *remote* repository.\n\rReplace in local repository? [N|y] ";
        } else if (c.kind == REMOVED_REMOTELY) {
            s.remove("a/x");
            err = "CONFLICT: File 'b/x' (" + hb +
                  ") appeared in *local*, removed in *remote* repository.\n"
                  "\rRemove from local repository? [N|y] ";
        } else {
            s.remove("b/x");
            fx::update(s, "b");
            err = "CONFLICT: File 'b/x' (" + hb +
                  ") appeared in *remote*, removed in *local* repository.\n"
                  "\rAdd to local repository? [Y|n] ";
        }
        err += std::string(*c.answer ? "" : "no answer: standard input is closed\n") + "\r";
        fx::update(s, "a");

        auto r = s.kolv({"--merge", "a", "b"}, c.answer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        if (c.expect)
            EXPECT_EQ(s.read("b/x"), c.expect);
        else
            EXPECT_FALSE(s.exists("b/x"));
        EXPECT_EQ(s.read("b/keep"), "keep\n");
        EXPECT_FALSE(s.exists("b/.kolv/trash"));
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(Merge, QuestionBeforeEachDeletion) {
    const struct {
        const char *answer;
        bool deleted;
        int status;
        const char *after;   // behind the prompt
    } cases[] = {{"y\n", true, 0, ""},
                 {"\n", true, 0, ""},
                 {"n\n", false, 0, ""},
                 {"", false, 1, "no answer: standard input is closed\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("answered \"") + c.answer + "\"");
        Scratch s;
        renamed_on_a(s);
        ino_t original = inode(s, "b/x");

        auto r = s.kolv({"-q", "--merge", "snap.kolv", "b"}, c.answer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("\rDelete x? [Y|n] ") + c.after + "\r");
        EXPECT_EQ(s.exists("b/x"), !c.deleted);
        EXPECT_EQ(s.read("b/z"), "hello\n");
        // A rename takes the old name's file from the trash; a name that stays is copied.
        EXPECT_EQ(inode(s, "b/z") == original, c.deleted);
        EXPECT_EQ(fx::stat_of(s, "b/z").st_nlink, 1u);
        EXPECT_FALSE(s.exists("b/.kolv/trash"));
    }
}

TEST(Merge, CheckMdStopsBeforeAChangedFileIsMoved) {
    for (bool changed : {true, false}) {
        SCOPED_TRACE(changed ? "changed" : "unchanged");
        Scratch s;
        renamed_on_a(s);
        if (changed)
            s.write("b/x", "edited since the update\n");

        auto r = s.kolv({"--check-md", "--merge", "snap.kolv", "b"});
        if (changed) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err,
                      "Message digest of file to delete doesn't match snapshot data for 'x'.\n");
            EXPECT_EQ(s.read("b/x"), "edited since the update\n");
            EXPECT_FALSE(s.exists("b/z"));
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(s.exists("b/x"));
            EXPECT_EQ(s.read("b/z"), "hello\n");
        }
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(s.exists("b/.kolv/trash"));
    }
}

TEST(Merge, KeepTrashKeepsDeletedFilesUnderTheirNames) {
    Scratch s;
    fx::twins(s, {{"d/x", "deleted\n"}, {"keep", "keep\n"}});
    fx::update(s, "a");
    s.remove("a/d");
    fx::update(s, "a");

    auto r = s.kolv({"--keep-trash", "--merge", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(s.exists("b/d/x"));
    EXPECT_EQ(s.read("b/.kolv/trash/d/x"), "deleted\n");

    // What one run kept belongs to it: the next merge moves it aside and leaves it there, and
    // only a cleanup removes it.
    fx::update(s, "b");
    r = s.kolv({"--merge", "a", "b"});
    EXPECT_EQ(r.status, 0);
    std::string kept = fx::kept_folder(s, "b");
    EXPECT_EQ(r.err, "Kept 1 files from an earlier merge in <b/.kolv/trash/" + kept + ">\n");
    EXPECT_EQ(s.read("b/.kolv/trash/" + kept + "/d/x"), "deleted\n");
    r = s.kolv({"--merge", "a", "b"});   // kept aside already: nothing more to say
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    fx::ok(s, {"--cleanup", "b"});
    EXPECT_FALSE(s.exists("b/.kolv/trash"));
}

TEST(Merge, PruneEmptyRemovesEmptiedDirectoriesButNeverTheRoot) {
    for (bool prune : {true, false}) {
        SCOPED_TRACE(prune ? "pruned" : "not pruned");
        Scratch s;
        fx::twins(s, {{"p/q/x", "deep\n"}, {"r/y", "y\n"}, {"r/s/z", "z\n"}, {"top", "t\n"}});
        fx::update(s, "a");
        s.remove("a/p");
        s.remove("a/r/s");
        s.remove("a/top");
        fx::update(s, "a");

        std::vector<std::string> args = {"--merge", "a", "b/"};
        if (prune)
            args.insert(args.begin(), "-P");
        auto r = s.kolv(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(fx::tree(s, "b"), prune ? "r dir\nr/y file 2 " + md5_hex("y\n") + "\n"
                                          : "p dir\np/q dir\nr dir\nr/s dir\nr/y file 2 " +
                                                md5_hex("y\n") + "\n");
        EXPECT_TRUE(s.exists("b/.kolv/current.kolv"));
    }
}

// A file the local snapshot does not know stands where a remote file is to go: only an explicit
// "y" for it replaces it, --always-replace or not; without an answer it is left alone, the rest
// is merged, and the run ends with status 1.
TEST(Merge, UntrackedFileInTheWayIsReplacedOnlyOnAYesForIt) {
    const std::string asked = "CHANGED: Local file 'b/n' is not in the last update.\n"
                              "\rReplace it anyway? [N|y] \r";
    const std::string unanswered = "CHANGED: Local file 'b/n' is not in the last update.\n"
                                   "\rReplace it anyway? [N|y] no answer: standard input is "
                                   "closed\n\rLocal file <n> is not in the last update; left "
                                   "alone\n";
    const struct {
        std::vector<std::string> flags;
        const char *answer;
        int status;
        std::string err;
        const char *n;       // b/n afterwards
        const char *trash;   // the trash's n with --keep-trash; null: none
    } cases[] = {
        {{}, "y\n", 0, asked, "remote\n", nullptr},
        {{"--keep-trash"}, "y\n", 0, asked, "remote\n", "mine\n"},
        {{}, "\n", 0, asked, "mine\n", nullptr},
        {{}, "", 1, unanswered, "mine\n", nullptr},
        {{"--always-replace"}, "", 1, unanswered, "mine\n", nullptr},
        {{"--always-replace", "--keep-trash"}, "y\n", 0, asked, "remote\n", "mine\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("answered \"") + c.answer + "\" with " +
                     std::to_string(c.flags.size()) + " flags");
        Scratch s;
        fx::twins(s, {{"x", "x\n"}});
        s.write("a/n", "remote\n");
        s.write("a/more", "more\n");
        fx::update(s, "a");
        s.write("b/n", "mine\n");   // a file b's snapshot does not know

        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"--merge", "a", "b"});
        auto r = s.kolv(args, c.answer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.read("b/n"), c.n);
        EXPECT_EQ(s.read("b/more"), "more\n");   // the rest is merged in any case
        if (c.trash)
            EXPECT_EQ(s.read("b/.kolv/trash/n"), c.trash);
        else
            EXPECT_FALSE(s.exists("b/.kolv/trash"));
    }
}

// A file that still holds what the local snapshot recorded is replaced with --always-replace,
// else when the user says so; the question names it.
TEST(Merge, RecordedFileInTheWayAsksByNameUnlessAlwaysReplace) {
    const std::string asked = "COPY: File 'b/x' exists already.\n\rReplace existing file? [N|y] \r";
    const struct {
        std::vector<std::string> flags;
        const char *answer;
        int status;
        std::string err;
        const char *x;   // b/x afterwards
    } cases[] = {
        {{}, "y\n", 0, asked, "changed\n"},
        {{}, "\n", 0, asked, "x\n"},
        {{}, "", 1,
         "COPY: File 'b/x' exists already.\n\rReplace existing file? [N|y] no answer: standard "
         "input is closed\n\r",
         "x\n"},
        {{"--always-replace"}, "", 0, "", "changed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("answered \"") + c.answer + "\"");
        Scratch s;
        fx::twins(s, {{"x", "x\n"}});
        s.write("a/x", "changed\n");
        fx::update(s, "a");
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"--merge", "a", "b"});
        auto r = s.kolv(args, c.answer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.read("b/x"), c.x);
        EXPECT_FALSE(s.exists("b/.kolv/trash"));
    }
}

// A merge that cannot get a content it replaces a file with keeps the file it moved in the trash;
// the next run puts it back and, given the content, completes: nothing is lost.
TEST(Merge, FailedMergeKeepsWhatItMovedAndTheNextRunPutsItBack) {
    Scratch s;
    fx::twins(s, {{"x", "old\n"}, {"keep", "keep\n"}});
    fx::update(s, "a");
    s.write("a/x", "new\n");
    fx::update(s, "a");
    fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "good.kolv"});
    std::string patch = s.read("good.kolv");
    size_t at = patch.rfind(md5_hex("new\n"));
    ASSERT_NE(at, std::string::npos);
    s.write("bad.kolv", patch.replace(at + 40, 4, "NEW\n"));   // damaged on the way

    auto r = s.kolv({"--always-replace", "--merge", "bad.kolv", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "COPY: Patch item " + md5_hex("new\n") + " holds other content; <x> left out\n");
    EXPECT_FALSE(s.exists("b/x"));
    EXPECT_EQ(s.read("b/.kolv/trash/x"), "old\n");

    r = s.kolv({"--always-replace", "--merge", "good.kolv", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Put back 1 files an earlier merge had moved to the trash\n");
    EXPECT_EQ(fx::tree(s, "b"), fx::tree(s, "a"));
    EXPECT_FALSE(s.exists("b/.kolv/trash"));
}

TEST(Merge, FileAnInterruptedMergeMovedIntoTheTrashIsPutBackFirst) {
    Scratch s;
    renamed_on_a(s);
    ino_t original = inode(s, "b/x");
    s.mkdir("b/.kolv/trash");   // as an interrupted merge left it
    ASSERT_EQ(::rename(s.path("b/x").c_str(), s.path("b/.kolv/trash/x").c_str()), 0);

    auto r = s.kolv({"--merge", "snap.kolv", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Put back 1 files an earlier merge had moved to the trash\n");
    EXPECT_EQ(s.read("b/z"), "hello\n");
    EXPECT_EQ(inode(s, "b/z"), original);
    EXPECT_FALSE(s.exists("b/.kolv/trash"));
}

TEST(Merge, StaleTrashFileIsNeverTakenForTheContent) {
    Scratch s;
    renamed_on_a(s);
    s.remove("b/x");
    s.write("b/.kolv/trash/x", "left from an older merge\n");

    auto r = s.kolv({"--merge", "snap.kolv", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string kept = fx::kept_folder(s, "b");
    EXPECT_EQ(r.err,
              "Kept 1 files from an earlier merge in <b/.kolv/trash/" + kept + ">\n"
              "DELETE: File is probably already in trash, continuing\n"
              "COPY: Local file <x> vanished. Snapshot not up to date\n");
    EXPECT_FALSE(s.exists("b/z"));
    EXPECT_EQ(s.read("b/.kolv/trash/" + kept + "/x"), "left from an older merge\n");
}

// The content of a new name is held locally by x, and this very merge gives x new content
// before it reaches the new name: the new name must get x's old content, not its new one.
TEST(Merge, NewNameGetsTheOldContentOfAFileReplacedInTheSameMerge) {
    const struct {
        const char *how;
        std::vector<std::string> flags;
        const char *answer;
        const char *err;
    } cases[] = {
        {"always replace", {"--always-replace"}, "", ""},
        {"replace answered y", {}, "y\n",
         "COPY: File 'b/x' exists already.\n\rReplace existing file? [N|y] \r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        Scratch s;
        fx::twins(s, {{"x", "old\n"}});
        fx::update(s, "a");
        s.write("a/y", "old\n");
        s.write("a/x", "new\n");
        fx::update(s, "a");
        fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
        ino_t original = inode(s, "b/x");

        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"--merge", "p.kolv", "b"});
        auto r = s.kolv(args, c.answer);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.read("b/x"), "new\n");
        EXPECT_EQ(s.read("b/y"), "old\n");
        EXPECT_EQ(inode(s, "b/y"), original);
        EXPECT_EQ(fx::tree(s, "b"), fx::tree(s, "a"));
    }
}

TEST(Merge, NewNameGetsTheOldContentOfAFileReplacedInAConflict) {
    Scratch s;
    fx::twins(s, {{"base", "base\n"}});
    s.write("a/x", "remote\n");
    s.write("a/y", "local\n");
    fx::update(s, "a");
    s.write("b/x", "local\n");
    fx::update(s, "b");
    ino_t original = inode(s, "b/x");

    auto r = s.kolv({"--merge", "a", "b"}, "y\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "CONFLICT: New file 'b/x': " + md5_hex("local\n") + " in *local* vs. " +
                         md5_hex("remote\n") +
                         " in *remote* repository.\n\rReplace in local repository? [N|y] \r");
    EXPECT_EQ(s.read("b/x"), "remote\n");
    EXPECT_EQ(s.read("b/y"), "local\n");
    EXPECT_EQ(inode(s, "b/y"), original);            // from this run's trash
    EXPECT_NE(inode(s, "b/x"), inode(s, "a/x"));     // copied from the other tree
}

// A remote side that names files outside the repository or inside .kolv is refused before
// anything is made, moved or asked: not even the trash appears.
TEST(Merge, UnsafeRemoteNamesAreRefusedAndNothingChanges) {
    const struct {
        std::string name;
        std::string err;
    } cases[] = {
        {"../escape", "Refusing to merge unsafe name <../escape>\n"},
        {"/abs", "Refusing to merge unsafe name </abs>\n"},
        {"a/../../x", "Refusing to merge unsafe name <a/../../x>\n"},
        {".kolv/current.kolv", "Refusing to merge unsafe name <.kolv/current.kolv>\n"},
        {"a//b", "Refusing to merge unsafe name <a//b>\n"},
        {"a/./b", "Refusing to merge unsafe name <a/./b>\n"},
        {"a/", "Refusing to merge unsafe name <a/>\n"},
        {"", "Refusing to merge unsafe name <>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        s.write("b/mine", "mine\n");
        s.write("b/.kolv/trash/kept", "kept\n");
        fx::update(s, "b");
        fx::craft(s, "evil.kolv", {{"fine", "fine\n"}, {c.name, "evil\n"}}, true);
        std::string before = s.listing();

        for (const char *mode : {"", "--always-replace"}) {
            std::vector<std::string> args = {"--merge", "evil.kolv", "b"};
            if (*mode)
                args.insert(args.begin(), mode);
            auto r = s.kolv(args, "y\ny\ny\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(s.listing(), before);
            EXPECT_TRUE(s.no_temporary_left());
        }
    }
}

TEST(Merge, NamesThroughSymbolicLinksAreRefused) {
    const struct {
        const char *name;
        const char *err;
    } cases[] = {
        {"l/x", "Refusing to merge <l/x> through symbolic link <b/l>\n"
                "Not merged: 1 names (see above)\n"},
        {"l/deeper/x", "Refusing to merge <l/deeper/x> through symbolic link <b/l>\n"
                       "Not merged: 1 names (see above)\n"},
        {"f", "Refusing to merge <f> through symbolic link <b/f>\n"
              "Not merged: 1 names (see above)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        s.write("b/mine", "mine\n");
        fx::update(s, "b");
        s.write("outside/file", "outside\n");
        ASSERT_EQ(symlink("../outside", s.path("b/l").c_str()), 0);
        ASSERT_EQ(symlink("../outside/file", s.path("b/f").c_str()), 0);
        fx::craft(s, "evil.kolv", {{c.name, "evil\n"}}, true);
        std::string before = s.listing();

        auto r = s.kolv({"--always-replace", "--always-copy", "--merge", "evil.kolv", "b"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.listing(), before);
    }
}

TEST(Merge, RemoteTreeIsNeverReadThroughASymbolicLink) {
    Scratch s;
    fx::twins(s, {{"x", "x\n"}});
    s.write("a/d/secret", "remote\n");
    fx::update(s, "a");
    s.write("outside/secret", "not part of a\n");
    s.remove("a/d");
    ASSERT_EQ(symlink("../outside", s.path("a/d").c_str()), 0);
    std::string before = s.listing();

    auto r = s.kolv({"--merge", "a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Refusing to merge <d/secret> through symbolic link <a/d>\n"
                     "Not merged: 1 names (see above)\n");
    EXPECT_EQ(s.listing(), before);
}

TEST(Merge, SymbolicLinkUnderANameTheMergeLeavesAloneIsNoObstacle) {
    Scratch s;
    fx::twins(s, {{"x", "x\n"}});
    s.write("b/l/x", "only in b\n");   // copied towards a by a diff, never by this merge
    fx::update(s, "b");
    s.write("outside/x", "outside\n");
    ASSERT_EQ(symlink("../outside", s.path("a/l").c_str()), 0);
    s.write("a/n", "new\n");
    fx::update(s, "a");

    auto r = s.kolv({"--merge", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.read("b/n"), "new\n");
    EXPECT_EQ(s.read("b/l/x"), "only in b\n");
    EXPECT_EQ(s.read("outside/x"), "outside\n");
}

// A patch whose item does not hold the content it is named by (here: its bytes were changed
// on the way) never plants those bytes; the merge says so, fails, and keeps what it moved in
// the trash.
TEST(Merge, PatchItemWithOtherContentIsLeftOut) {
    Scratch s;
    fx::twins(s, {{"keep", "keep\n"}});
    s.write("a/new", "hello\n");
    fx::update(s, "a");
    fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
    std::string patch = s.read("p.kolv");
    size_t at = patch.rfind(md5_hex("hello\n"));   // the item's name field, after the tables
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(patch.substr(at + 40, 6), "hello\n");   // behind the 32-byte name and 8-byte size
    patch.replace(at + 40, 6, "HELLO\n");            // same size, other content
    s.write("p.kolv", patch);

    auto r = s.kolv({"--merge", "p.kolv", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "COPY: Patch item " + md5_hex("hello\n") + " holds other content; <new> left out\n");
    EXPECT_FALSE(s.exists("b/new"));
    EXPECT_EQ(s.read("b/keep"), "keep\n");
    EXPECT_TRUE(s.no_temporary_left());
}

// Names come in byte order, so the directories to make open and close in every pattern: a
// deeper one first, a sibling after a deeper one, a file beside subdirectories, names that
// sort between "d" and "d/..." ("d.x", "d0"), and a deep chain under a new top directory.
TEST(Merge, FirstSyncMakesEveryDirectoryAndCopiesEveryFile) {
    const std::vector<std::string> names = {"d/a/b/1", "d/a/b/2", "d/a/c/3", "d/a/4",
                                            "d/5",     "d.x",     "d0/e/f/6", "top",
                                            "z/y/x/w/7"};
    Scratch s;
    for (const auto &n : names)
        s.write("a/" + n, n + "\n");
    fx::update(s, "a");
    s.mkdir("b");
    fx::update(s, "b");

    auto r = s.kolv({"--merge", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fx::tree(s, "b"), fx::tree(s, "a"));
    for (const auto &n : names) {
        EXPECT_NE(inode(s, "b/" + n), inode(s, "a/" + n)) << n;
        EXPECT_EQ(fx::stat_of(s, "b/" + n).st_nlink, 1u) << n;
    }
    EXPECT_FALSE(s.exists("b/.kolv/trash"));
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Merge, DeletionsAcrossDirectoriesLandInTheTrashUnderTheirNames) {
    const std::vector<std::string> gone = {"p/q/r/1", "p/q/2", "p/3", "p0/4", "s/t/u/5", "v"};
    Scratch s;
    std::vector<std::pair<std::string, std::string>> files = {{"keep/k", "keep\n"}};
    for (const auto &n : gone)
        files.push_back({n, n + "\n"});
    fx::twins(s, files);
    fx::update(s, "a");
    for (const auto &n : gone)
        s.remove("a/" + n);
    fx::update(s, "a");

    auto r = s.kolv({"--keep-trash", "--merge", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    for (const auto &n : gone) {
        EXPECT_FALSE(s.exists("b/" + n)) << n;
        EXPECT_EQ(s.read("b/.kolv/trash/" + n), n + "\n");
    }
    EXPECT_EQ(s.read("b/keep/k"), "keep\n");
}

// A local file the snapshot does not know stands where the remote side has a directory: the
// names below it are refused, and the rest is merged.
TEST(Merge, LocalFileWhereTheRemoteSideHasADirectory) {
    const struct {
        const char *remote;
        const char *err;
    } cases[] = {
        {"x/y", "Refusing to merge <x/y>: <b/x> is not a directory\n"
                "Not merged: 1 names (see above)\n"},
        {"x/y/z", "Refusing to merge <x/y/z>: <b/x> is not a directory\n"
                  "Not merged: 1 names (see above)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remote);
        Scratch s;
        fx::twins(s, {{"k", "k\n"}});
        s.write(std::string("a/") + c.remote, "remote\n");
        s.write("a/more", "more\n");
        fx::update(s, "a");
        s.write("b/x", "local\n");

        auto r = s.kolv({"--merge", "a", "b"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.read("b/x"), "local\n");
        EXPECT_EQ(s.read("b/more"), "more\n");
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// A link is found also where earlier names have shown the directories above it to be plain
// ones, in the local tree (a crafted patch) as in the remote tree. That name alone is refused.
TEST(Merge, LinkBesideNamesAlreadyCheckedIsRefused) {
    const std::string more = "Not merged: 1 names (see above)\n";
    const struct {
        std::vector<std::string> names;   // the last one goes through the link d/l
        bool remote;
        std::string err;
    } cases[] = {
        {{"d/a", "d/l/x"}, false, "Refusing to merge <d/l/x> through symbolic link <b/d/l>\n" + more},
        {{"d/a/b/c", "d/a/d", "d/l"}, false,
         "Refusing to merge <d/l> through symbolic link <b/d/l>\n" + more},
        {{"d/a", "d/l/x"}, true, "Refusing to merge <d/l/x> through symbolic link <a/d/l>\n" + more},
        {{"d/a/b/c", "d/l"}, true, "Refusing to merge <d/l> through symbolic link <a/d/l>\n" + more},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names.back() + (c.remote ? " remote" : " local"));
        Scratch s;
        s.write("outside/x", "outside\n");
        RunResult r;
        if (c.remote) {
            fx::twins(s, {{"k", "k\n"}});
            for (const auto &n : c.names)
                s.write("a/" + n, n + "\n");
            fx::update(s, "a");
            s.remove("a/d/l");
            ASSERT_EQ(symlink("../../outside", s.path("a/d/l").c_str()), 0);
            r = s.kolv({"--merge", "a", "b"});
        } else {
            s.write("b/d/mine", "mine\n");
            fx::update(s, "b");
            ASSERT_EQ(symlink("../../outside", s.path("b/d/l").c_str()), 0);
            std::vector<fx::crafted_file> files;
            for (const auto &n : c.names)
                files.push_back({n, n + "\n"});
            fx::craft(s, "evil.kolv", files, true);
            r = s.kolv({"--always-replace", "--merge", "evil.kolv", "b"});
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.listing("outside"), "x file 8 " + md5_hex("outside\n") + "\n");
        for (size_t i = 0; i + 1 < c.names.size(); i++)   // the others are merged
            EXPECT_EQ(s.read("b/" + c.names[i]), c.names[i] + "\n");
    }
}
