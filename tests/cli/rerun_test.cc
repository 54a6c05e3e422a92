// rerun_test.cc — a merge that stops half way is safe to run again, and one awkward name does
// not stop the rest: the trash belongs to the run that filled it (a later run puts back what
// the snapshot still records and keeps the rest aside), local files are never taken for a
// content they no longer hold, a directory and a file can take each other's place, and a name
// that cannot be merged is refused alone. After each scenario the tree is what a clean merge
// gives, no content is lost, and an update followed by a diff finds nothing left to do.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"

namespace {

// Records b and then c, both in the past and b after c, as "update c; sleep; update b" does.
void recorded_c_then_b(const Scratch &s) {
    fx::update(s, "b");
    fx::update(s, "c");
    snapfix::age(s, fx::snapshot_of("c"), 200);
    snapfix::age(s, fx::snapshot_of("b"), 100);
}

// After MERGE made c what b is: an update of c leaves no difference to b.
void in_step(const Scratch &s) {
    fx::update(s, "c");
    auto r = s.kolv({"--diff", "b", "c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

}  // namespace

// Both sides changed f; b turned the directory d (holding x, and on c also a dot-file) into a
// file. The conflict answered "y", the merge replaces f and moves the whole directory into the
// trash, what kolv never records included, before the file takes its place. A merge that had
// stopped after moving f into the trash is undone by the next run: answered "n" ("keep
// local") f is put back, with its content.
TEST(Rerun, TrashOfAStoppedRunIsNotEmptiedByTheNextOne) {
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "after a run that stopped" : "one pass");
        Scratch s;
        s.write("b/f", "orig\n");
        s.write("b/d/x", "x\n");
        s.copy_tree("b", "c");
        s.write("c/d/.hidden", "");
        recorded_c_then_b(s);
        s.write("b/f", "B version\n");
        s.remove("b/d");
        s.write("b/d", "file\n");
        fx::update(s, "b");
        s.write("c/f", "C version\n");
        fx::update(s, "c");
        fx::ok(s, {"--makepatch", "b", fx::snapshot_of("c"), "-o", "p.kolv"});
        const std::string conflict = "CONFLICT: New file 'c/f': " + md5_hex("C version\n") +
                                     " in *local* vs. " + md5_hex("B version\n") +
                                     " in *remote* repository.\n"
                                     "\rReplace in local repository? [N|y] \r";
        std::string answer = "y\n", err = conflict;
        if (stopped) {
            // What a first run that stopped after its first move leaves.
            s.mkdir("c/.kolv/trash");
            ASSERT_EQ(::rename(s.path("c/f").c_str(), s.path("c/.kolv/trash/f").c_str()), 0);
            answer = "n\n";
            err = "Put back 1 files an earlier merge had moved to the trash\n" + conflict;
        }
        auto r = s.kolv({"--always-replace", "-P", "--merge", "p.kolv", "c"}, answer);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(s.read("c/f"), stopped ? "C version\n" : "B version\n");
        EXPECT_EQ(s.read("c/d"), "file\n");
        EXPECT_FALSE(s.exists("c/.kolv/trash"));
        if (!stopped)
            in_step(s);
    }
}

// A first run that stopped after giving f a new content left the local snapshot out of date:
// it still says f holds the content g is to get. The next run does not take f for it, but the
// copy the first run moved into the trash.
TEST(Rerun, LocalFileIsNeverTakenForAContentItNoLongerHolds) {
    Scratch s;
    s.write("b/f", "P0\n");
    s.copy_tree("b", "c");
    recorded_c_then_b(s);
    ASSERT_EQ(::rename(s.path("b/f").c_str(), s.path("b/g").c_str()), 0);
    s.write("b/f", "F0\n");
    fx::update(s, "b");
    fx::ok(s, {"--makepatch", "b", fx::snapshot_of("c"), "-o", "p.kolv"});
    // As a first run that stopped after replacing f left it.
    s.mkdir("c/.kolv/trash");
    ASSERT_EQ(::rename(s.path("c/f").c_str(), s.path("c/.kolv/trash/f").c_str()), 0);
    s.write("c/f", "F0\n");

    auto r = s.kolv({"--always-replace", "-v", "--merge", "p.kolv", "c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::string kept = fx::kept_folder(s, "c");
    // The patch's content is read on the way to the attribute table behind it, not used.
    EXPECT_EQ(fx::without_item_notes(r.err),
              "Reading " + md5_hex("F0\n") + " (3) from package.\n"
              "Kept 1 files from an earlier merge in <c/.kolv/trash/" + kept + ">\n"
              "COPY: Linking existing file <f> to <g>.\n");
    EXPECT_EQ(s.read("c/f"), "F0\n");
    EXPECT_EQ(s.read("c/g"), "P0\n");
    in_step(s);
}

// A directory turned into a file on the other side, or a file into a directory. Whatever the
// directory holds that kolv does not record (a dot-file, a link, an empty directory) goes into
// the trash with it; a directory that holds a file this merge keeps stays, and its name alone
// is refused, named as the path in the repository.
TEST(Rerun, DirectoryAndFileTakeEachOthersPlace) {
    const struct {
        const char *what;
        std::string extra;   // put into c/d before the merge ("" nothing, "link", "empty")
        bool prune;
        bool keep_inside;    // c/d also holds a file the merge does not delete
    } cases[] = {
        {"plain", "", false, false},
        {"a dot-file inside", ".hidden", false, false},
        {"a link inside", "link", true, false},
        {"an empty directory inside", "empty", true, false},
        {"a file the merge keeps", "", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        s.write("b/d/x", "x\n");
        s.write("b/e", "e was a file\n");
        s.write("b/keep", "keep\n");   // not every file goes: no mass deletion
        if (c.keep_inside)
            s.write("b/d/stays", "stays\n");
        s.copy_tree("b", "c");
        recorded_c_then_b(s);
        s.remove("b/d");
        s.write("b/d", "d is a file now\n");
        s.remove("b/e");
        s.write("b/e/inside", "e is a directory now\n");
        if (c.keep_inside) {
            s.write("c/d/stays", "stays, edited on c\n");   // newer on c: not deleted
            fx::update(s, "c");
        }
        fx::update(s, "b");
        if (c.extra == ".hidden")
            s.write("c/d/.hidden", "hidden\n");
        else if (c.extra == "link")
            ASSERT_EQ(symlink("x", s.path("c/d/link").c_str()), 0);
        else if (c.extra == "empty")
            s.mkdir("c/d/empty");
        auto before = s.contents("");
        std::vector<std::string> args = {"--keep-trash", "--merge", "b", "c"};
        if (c.prune)
            args.insert(args.begin(), "-P");

        auto r = s.kolv(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(s.read("c/e/inside"), "e is a directory now\n");
        if (c.keep_inside) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Refusing to merge <d>: <c/d> is a directory that stays\n"
                             "Not merged: 1 names (see above)\n");
            EXPECT_EQ(s.read("c/d/stays"), "stays, edited on c\n");
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(s.read("c/d"), "d is a file now\n");
            EXPECT_EQ(s.read("c/.kolv/trash/d/x"), "x\n");
            if (c.extra == ".hidden") {
                EXPECT_EQ(s.read("c/.kolv/trash/d/.hidden"), "hidden\n");
            }
            EXPECT_EQ(s.read("c/.kolv/trash/e"), "e was a file\n");
        }
        EXPECT_TRUE(all_kept(before, s.contents("")));
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// The longest name a snapshot holds is merged like any other, deep in the tree or not, and a
// symbolic link in the way of one name stops only that name.
TEST(Rerun, AwkwardNamesDoNotStopTheRest) {
    Scratch s;
    const std::string longest = std::string(200, 'd') + "/" + std::string(58, 'f');   // 259
    const std::string wide(250, 'w');
    s.write("b/keep", "keep\n");
    s.copy_tree("b", "c");
    recorded_c_then_b(s);
    s.write("b/" + longest, "longest\n");
    s.write("b/" + wide, "wide\n");
    s.write("b/s/inside", "through a link\n");
    s.write("b/t", "after the link\n");
    fx::update(s, "b");
    s.write("outside/inside", "outside\n");
    ASSERT_EQ(symlink("../outside", s.path("c/s").c_str()), 0);

    auto r = s.kolv({"--merge", "b", "c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Refusing to merge <s/inside> through symbolic link <c/s>\n"
                     "Not merged: 1 names (see above)\n");
    EXPECT_EQ(s.read("c/" + longest), "longest\n");
    EXPECT_EQ(s.read("c/" + wide), "wide\n");
    EXPECT_EQ(s.read("c/t"), "after the link\n");
    EXPECT_EQ(s.read("outside/inside"), "outside\n");
}

// --check-md after a run that stopped having moved a file due for deletion into the trash:
// the file goes back, holds what the snapshot records, and is deleted again.
TEST(Rerun, CheckMdAfterAStoppedRun) {
    Scratch s;
    s.write("b/d/x", "x\n");
    s.write("b/keep", "keep\n");
    s.copy_tree("b", "c");
    recorded_c_then_b(s);
    s.remove("b/d");
    fx::update(s, "b");
    s.mkdir("c/.kolv/trash/d");
    ASSERT_EQ(::rename(s.path("c/d/x").c_str(), s.path("c/.kolv/trash/d/x").c_str()), 0);

    auto r = s.kolv({"--check-md", "-P", "--merge", "b", "c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Put back 1 files an earlier merge had moved to the trash\n");
    EXPECT_FALSE(s.exists("c/d"));
    EXPECT_FALSE(s.exists("c/.kolv/trash"));
    in_step(s);
}
