// dry_run_test.cc — `kolv --dry-run --merge` end to end: on each scenario the dry run changes
// nothing at all (tree, .kolv, trash, snapshot, cache), asks nothing, and says, line by line,
// what the merge that follows it then says and does with --verbose when every question gets
// its default answer.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"
#include "snapshot_fixture.h"

namespace {

// b is a's twin holding x; a renamed x to z since. snap.kolv is a's bare snapshot.
void renamed(const Scratch &s) {
    fx::twins(s, {{"x", "hello\n"}, {"keep", "keep\n"}});
    fx::update(s, "a");
    ASSERT_EQ(::rename(s.path("a/x").c_str(), s.path("a/z").c_str()), 0);
    fx::update(s, "a");
    s.write("snap.kolv", s.read(fx::snapshot_of("a")));
}

// a moves on from its twin b: x changes, y goes, n is new, d/w2 repeats d/w's content; p.kolv
// is a's patch for b.
void moved_on(const Scratch &s) {
    fx::twins(s, {{"x", "one\n"}, {"y", "two\n"}, {"d/w", "three\n"}});
    fx::update(s, "a");
    s.write("a/x", "one changed\n");
    s.remove("a/y");
    s.write("a/n", "new\n");
    s.write("a/d/w2", "three\n");
    fx::update(s, "a");
    fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
}

void removed_on_b(const Scratch &s) {
    fx::twins(s, {{"x", "both\n"}, {"keep", "keep\n"}});
    s.remove("b/x");
    fx::update(s, "b");
    fx::update(s, "a");
}

void changed_on_both(const Scratch &s) {
    fx::twins(s, {{"x", "both\n"}, {"keep", "keep\n"}});
    s.write("a/x", "theirs\n");
    s.write("b/x", "mine\n");
    fx::update(s, "b");
    fx::update(s, "a");
}

// a turned the directory d into a file.
void dir_became_file(const Scratch &s) {
    fx::twins(s, {{"d/x", "x\n"}, {"keep", "keep\n"}});
    fx::update(s, "a");
    s.remove("a/d");
    s.write("a/d", "file\n");
    fx::update(s, "a");
}

// A crafted snapshot wants l/x, and b/l is a symbolic link out of the tree.
void through_link(const Scratch &s) {
    s.write("b/mine", "mine\n");
    fx::update(s, "b");
    s.mkdir("outside");
    ASSERT_EQ(symlink("../outside", s.path("b/l").c_str()), 0);
    fx::craft(s, "snap.kolv", {{"l/x", "evil\n"}, {"mine", "mine\n"}}, true);
}

// A merge that stopped after moving x into the trash.
void stopped_after_a_move(const Scratch &s) {
    renamed(s);
    s.mkdir("b/.kolv/trash");
    ASSERT_EQ(::rename(s.path("b/x").c_str(), s.path("b/.kolv/trash/x").c_str()), 0);
}

// The trash holds a file of an older merge that the snapshot no longer vouches for.
void stale_trash(const Scratch &s) {
    renamed(s);
    s.remove("b/x");
    s.write("b/.kolv/trash/x", "left from an older merge\n");
}

// a deleted both of b's files and holds one new one.
void emptied(const Scratch &s) {
    fx::twins(s, {{"x", "x\n"}, {"y", "y\n"}});
    fx::update(s, "a");
    s.remove("a/x");
    s.remove("a/y");
    s.write("a/z", "z\n");
    fx::update(s, "a");
}

void deep_deletion(const Scratch &s) {
    fx::twins(s, {{"p/q/x", "deep\n"}, {"keep", "keep\n"}});
    fx::update(s, "a");
    s.remove("a/p");
    fx::update(s, "a");
}

// a has a new file n, which a bare snapshot does not carry.
void new_in_bare_snapshot(const Scratch &s) {
    fx::twins(s, {{"x", "hello\n"}});
    s.write("a/n", "new\n");
    fx::update(s, "a");
    s.write("snap.kolv", s.read(fx::snapshot_of("a")));
}

void foreign_target(const Scratch &s) {
    renamed(s);
    snapfix::make_foreign(s, fx::snapshot_of("b"));
}

// The dry run's questions as the merge that is answered puts them: "Would ask: Q [N|y] (dry
// run: taking the default, n)" becomes the prompt "\rQ [N|y] \r".
std::string as_asked(const std::string &dry) {
    static const std::regex asked("Would ask: (.*) \\(dry run: taking the default, .\\)\n");
    return std::regex_replace(dry, asked, "\r$1 \r");
}

// The diagnostics of a merge run with --verbose without the package's notes on the items it
// reads ("Reading NAME (SIZE) from package."), which a dry run without --verbose leaves out.
std::string without_package_notes(const std::string &err) {
    static const std::regex note("Reading [^\n]* from package\\.\n");
    return std::regex_replace(err, note, "");
}

// TEXT with the time in the names of the trash's .kept- folders left out: the two runs may
// fall in different seconds.
std::string without_kept_time(const std::string &text) {
    static const std::regex kept("\\.kept-[0-9]{8}-[0-9]{6}");
    return std::regex_replace(text, kept, ".kept-TIME");
}

const std::string kept_line = "Kept 1 files from an earlier merge in <b/.kolv/trash/.kept-TIME>\n";

}  // namespace

TEST(DryRun, SaysWhatTheMergeThenDoesAndChangesNothing) {
    const std::string hb = md5_hex("both\n");
    const struct {
        const char *what;
        void (*setup)(const Scratch &);
        std::vector<std::string> opts;   // before --merge
        std::string source;
        std::string dry_err;             // the dry run's standard error
        int dry_status;
        std::string answers;             // for the merge that follows
        int status;                      // the merge's
    } cases[] = {
        {"a patch", moved_on, {"--always-replace"}, "p.kolv",
         "DELETE: Moving file <b/x> to <b/.kolv/trash/x>\n"
         "DELETE: Moving file <b/y> to <b/.kolv/trash/y>\n"
         "COPY: Linking existing file <d/w> to <d/w2>.\n"
         "COPY: Copying file <n> from patch.\n"
         "COPY: Copying file <x> from patch.\n",
         0, "", 0},
        {"a rename in a bare snapshot", renamed, {}, "snap.kolv",
         "DELETE: Moving file <b/x> to <b/.kolv/trash/x>\n"
         "COPY: Linking existing file <x> to <z>.\n",
         0, "", 0},
        {"a repository, with a replacement asked about", moved_on, {}, "a",
         "COPY: File 'b/x' exists already.\n"
         "Would ask: Replace existing file? [N|y] (dry run: taking the default, n)\n"
         "DELETE: Moving file <b/y> to <b/.kolv/trash/y>\n"
         "COPY: Linking existing file <d/w> to <d/w2>.\n"
         "COPY: Copying file <n> from tree.\n",
         0, "\n", 0},
        {"a conflict whose default adds", removed_on_b, {}, "a",
         "CONFLICT: File 'b/x' (" + hb + ") appeared in *remote*, removed in *local* "
         "repository.\n"
         "Would ask: Add to local repository? [Y|n] (dry run: taking the default, y)\n"
         "COPY: Copying file <x> from tree.\n",
         0, "\n", 0},
        {"a conflict whose default keeps the local file", changed_on_both, {}, "a",
         "CONFLICT: New file 'b/x': " + md5_hex("mine\n") + " in *local* vs. " +
             md5_hex("theirs\n") + " in *remote* repository.\n"
             "Would ask: Replace in local repository? [N|y] (dry run: taking the default, n)\n",
         0, "\n", 0},
        {"a question before each deletion", renamed, {"-q"}, "snap.kolv",
         "Would ask: Delete x? [Y|n] (dry run: taking the default, y)\n"
         "DELETE: Moving file <b/x> to <b/.kolv/trash/x>\n"
         "COPY: Linking existing file <x> to <z>.\n",
         0, "\n", 0},
        {"a directory that a file replaces", dir_became_file, {}, "a",
         "DELETE: Moving directory <b/d> to <b/.kolv/trash/d>\n"
         "COPY: Copying file <d> from tree.\n",
         0, "", 0},
        {"a name through a symbolic link", through_link, {}, "snap.kolv",
         "Refusing to merge <l/x> through symbolic link <b/l>\n"
         "Not merged: 1 names (see above)\n",
         0, "", 1},
        {"the trash of a merge that stopped", stopped_after_a_move, {}, "snap.kolv",
         "Put back 1 files an earlier merge had moved to the trash\n"
         "DELETE: Moving file <b/x> to <b/.kolv/trash/x>\n"
         "COPY: Linking existing file <x> to <z>.\n",
         0, "", 0},
        {"what an older merge left in the trash", stale_trash, {}, "snap.kolv",
         kept_line + "DELETE: Moving file <b/x> to <b/.kolv/trash/x>\n"
                     "DELETE: File is probably already in trash, continuing\n"
                     "COPY: Local file <x> vanished. Snapshot not up to date\n",
         0, "", 1},
        {"the deletion of every file", emptied, {}, "a",
         "Refusing to delete 2 of the 2 files in <b> (all of them); pass --allow-mass-delete "
         "if that is what you want\n",
         1, "", 1},
        {"a deletion that empties directories", deep_deletion, {"-P"}, "a",
         "DELETE: Moving file <b/p/q/x> to <b/.kolv/trash/p/q/x>\n", 0, "", 0},
        {"content a bare snapshot lacks", new_in_bare_snapshot, {}, "snap.kolv",
         "COPY: File <n> is missing.\n", 0, "", 0},
        {"a target last updated elsewhere", foreign_target, {}, "snap.kolv",
         "Would ask: WARNING: Snapshot is not from local host! Continue? [N|y] (dry run: taking "
         "the default, n)\n",
         1, "\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        c.setup(s);
        if (::testing::Test::HasFatalFailure())
            return;
        const std::string before = s.listing();
        std::vector<std::string> argv = c.opts;
        argv.insert(argv.end(), {"--merge", c.source, "b"});

        std::vector<std::string> dry = argv;
        dry.insert(dry.begin(), "--dry-run");
        auto r = s.kolv(dry);   // nothing on standard input: a question would go unanswered
        EXPECT_EQ(r.status, c.dry_status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(without_kept_time(r.err), c.dry_err);
        EXPECT_EQ(s.listing(), before);
        EXPECT_TRUE(s.no_temporary_left());

        std::vector<std::string> verbose = argv;
        verbose.insert(verbose.begin(), "-v");
        auto m = s.kolv(verbose, c.answers);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.out, "");
        EXPECT_EQ(without_kept_time(without_package_notes(m.err)),
                  as_asked(without_kept_time(r.err)));
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// The short option, and a dry run on top of a dry run's own result: what it said is what the
// merge did, so once merged there is nothing left to say.
TEST(DryRun, NothingLeftToSayAfterTheMerge) {
    Scratch s;
    moved_on(s);
    const std::string before = s.listing();
    auto r = s.kolv({"-n", "--always-replace", "--merge", "p.kolv", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(s.listing(), before);

    fx::ok(s, {"--always-replace", "--merge", "p.kolv", "b"});
    EXPECT_EQ(fx::tree(s, "b"), fx::tree(s, "a"));
    fx::update(s, "b");
    r = s.kolv({"-n", "--merge", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// A repository without .kolv is left without one: the dry run stops as the merge would, and
// makes nothing on the way.
TEST(DryRun, MakesNoKolvDirectory) {
    Scratch s;
    s.write("a/x", "x\n");
    fx::update(s, "a");
    s.write("b/y", "y\n");
    s.write("c/z", "z\n");
    const std::string before = s.listing();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-n", "--merge", "a", "b"}, "Failed to open <b/.kolv/current.kolv>: No such file or "
                                      "directory\n"},
        {{"-n", "--merge", "c", "a"}, "Failed to open <c/.kolv/current.kolv>: No such file or "
                                      "directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[2] + " into " + c.args[3]);
        auto r = s.kolv(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.listing(), before);
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// Every other command would change things or has no dry run of its own: it is refused before
// anything is done rather than run for real.
TEST(DryRun, OnlyForTheMerge) {
    Scratch s;
    renamed(s);
    const std::string before = s.listing();
    const std::vector<std::vector<std::string>> commands = {
        {"--update", "b"},
        {"--makepatch", "a", "b", "-o", "p.kolv"},
        {"--cleanup", "-l", "3", "b"},
        {"--forget", "b"},
        {"--diff", "a", "b"},
        {"--list", "a"},
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(c[0]);
        std::vector<std::string> argv = c;
        argv.push_back("--dry-run");
        auto r = s.kolv(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR: --dry-run works only with --merge\n");
        EXPECT_EQ(s.listing(), before);
    }
}
