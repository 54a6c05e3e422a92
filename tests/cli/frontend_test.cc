// frontend_test.cc — the command front end as a user meets it: help, usage and version texts,
// option errors, the order in which commands win, argument checks, and the handling around
// each command (headers, working directory, temporary directory, origin check, terminals).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <db.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "context.h"
#include "scratch.h"
#include "snapshot_fixture.h"

namespace {

// The fixture is read while globals are set up, before the first test runs, and is then compared
// byte for byte with what kolv prints, so a change of the help wording needs the same change in
// help.txt.
const std::string help_text = read_file(source_path("tests/fixtures/help.txt"));

// Each library appears twice: the macros give the version of the headers this test was compiled
// with, the calls give the version of the library it is linked to. The comparison with kolv's
// output therefore holds only if the test and kolv are built and linked against the same zlib and
// libdb.
std::string version_text() {
    int major = 0, minor = 0, patch = 0;
    db_version(&major, &minor, &patch);
    std::ostringstream s;
    s << "kolv 0.9\n"
      << "Compiled with 64 Bit off_t.\n"
      << "Compiled with zlib " << ZLIB_VERSION << ", linked to zlib " << zlibVersion() << ".\n"
      << "Compiled with libdb " << DB_VERSION_MAJOR << "." << DB_VERSION_MINOR << "."
      << DB_VERSION_PATCH << ", linked to libdb " << major << "." << minor << "." << patch
      << "\n"
      << "SVN Revision 105\n"
      << "Compiled with extended attribute support: no\n"
      << "Using sendfile(): no\n";
    return s.str();
}

// With no extra option a live file's line ends in two tabs with nothing between or behind them.
// The Update test that lists deleted files shows where more text goes: "(deleted)" comes after the
// first tab, and the times follow behind one further tab.
std::string list_line(const std::string &content, const std::string &name) {
    return md5_hex(content) + " " + name + "\t\t\n";
}

// The items keep the order of kFileSnapshotItems, because the messages are expected in the order
// in which the items are extracted. Sorting here, as item_listing does, would break the comparison
// with standard error.
std::string extracting_lines() {
    std::string s;
    for (const auto &item : snapfix::kFileSnapshotItems)
        s += "Extracting " + item + " ...\n";
    return s;
}

// Sorts a copy, since a directory listing comes in the order of the names and not in that of the
// items. An empty DIR adds no slash: an item n gives "n", while with "out" it would give "out/n".
std::string item_listing(const std::string &dir) {
    std::vector<std::string> names = snapfix::kFileSnapshotItems;
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto &n : names)
        s += (dir.empty() ? "" : dir + "/") + n + "\n";
    return s;
}

// Only the names of LISTING's lines (the first word of each).
std::string names_only(const std::string &listing) {
    std::istringstream in(listing);
    std::string line, out;
    // A line without a space is kept whole, because find then returns npos and substr takes
    // everything. "a dir" becomes "a"; a name that itself holds a space would be cut at it.
    while (std::getline(in, line))
        out += line.substr(0, line.find(' ')) + "\n";
    return out;
}

// Two repositories a (x) and b (y), each with a snapshot of its own.
void two_repositories(const Scratch &s) {
    s.write("a/x", "hello\n");
    s.write("b/y", "bye\n");
    auto r = s.kolv({"--update", "a", "b"});
    // A failed ASSERT leaves only this helper, which has to return void for that; the calling test
    // goes on with the failure recorded. Look here first when a test fails in many places at once.
    ASSERT_EQ(r.status, 0) << r.err;
}

// The prompt starts with a carriage return, so "WARNING" stands at index 1 of the output and not
// at 0; the origin test relies on that.
const std::string origin_prompt = "\rWARNING: Snapshot is not from local host! Continue? [N|y] ";

// Runs kolv in S's root with standard output on a pseudo-terminal.
RunResult run_on_tty(const Scratch &s, const std::vector<std::string> &a) {
    RunOptions opt;
    opt.args = a;
    opt.out_on_terminal = true;
    return s.kolv(opt);
}

}  // namespace

// Help wins over a command before it, over -V behind it and over an unknown option behind it. The
// cases also cover a shortened long name and an h bundled with another short option. No repository
// exists here, so a command that ran all the same would show in the output or the status.
TEST(Help, GoesToStandardOutputWhateverElseIsGiven) {
    Scratch s;
    const std::vector<std::string> cases[] = {
        {"--help"}, {"-h"}, {"--he"}, {"--list", "a", "--help"},
        {"--diff", "-h", "x"}, {"-vh"}, {"--help", "-V"}, {"--help", "--bogus"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        auto r = s.kolv(c);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, help_text);
        EXPECT_EQ(r.err, "");
    }
}

// Options and names alone do not make a command. The text is the same as for --help, but it goes
// to standard error and the status is 1, so a script can tell a mistake from a request.
TEST(Help, NoCommandPrintsTheTextOnStandardError) {
    Scratch s;
    s.mkdir("a");
    const std::vector<std::string> cases[] = {
        {}, {"-v"}, {"a", "b"}, {"-vTz", "--sizes", "--remember", "3", "a"}, {"--always-replace"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        auto r = s.kolv(c);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, help_text);
    }
    // Even with -T among the options, nothing was made inside a.
    EXPECT_EQ(s.listing(), "a dir\n");
}

// Version goes to standard error with status 0, while help goes to standard output. Between the
// two the earlier option wins: "-V --help" prints the version here, and "--help -V" prints the
// help in the test above.
TEST(Version, NamesTheRealLibraryVersions) {
    Scratch s;
    const std::string want = version_text();
    // Checks the expectation itself before it is compared with anything: version_text must give
    // its seven lines. A line added there needs this number raised.
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 7);
    const std::vector<std::string> cases[] = {
        {"--version"}, {"-V"}, {"--list", "-V", "--help"}, {"--vers"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        auto r = s.kolv(c);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, want);
    }
}

// A repeated option is an error even when its values differ, as with the two --cache, and even
// when it is a command. The bad option may stand behind a complete command, so the whole line has
// to be parsed before the command starts.
TEST(Options, ErrorsEndTheRunBeforeAnyCommand) {
    Scratch s;
    // Messages from getopt begin with the name the program was started by, here the full path of
    // the binary. The messages about repeated options begin with a plain "kolv" instead.
    const std::string prog = KOLV_BINARY;
    const struct {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"-vv", "--update", "d"}, "kolv: `--verbose' (`-v') option given more than once\n"},
        {{"--update", "--cache", "a", "--cache", "b", "d"},
         "kolv: `--cache' (`-C') option given more than once\n"},
        {{"--update", "d", "--update"}, "kolv: `--update' option given more than once\n"},
        {{"--update", "--bogus", "d"}, prog + ": unrecognized option '--bogus'\n"},
        {{"--update", "d", "-C"}, prog + ": option requires an argument -- 'C'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        auto r = s.kolv(c.argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(s.exists("d"));
    }
}

TEST(Dispatch, FirstCommandInOrderWins) {
    // Without arguments every command answers in its own way, which shows which one ran.
    Scratch s;
    // Six commands share this answer, so a row expecting it shows only that one of them ran, not
    // which. For example, "--forget --diff --list" proves that diff lost; the order within the
    // group is left to the next test.
    const std::string none = "WARNING: No repository or snapshot to specified!\n";
    const std::string diff_count = "ERROR: Need exactly two repository snapshots for diff command\n";
    const std::string merge_count =
        "ERROR: Need exactly one repository snapshot and one repository for merge command\n";
    const std::string patch_count =
        "ERROR: Need exactly one repository and one repository snapshot for makepatch command\n";
    // Read together, the rows give the order: list, info and history come before diff, then
    // update, merge, dump and extract, makepatch, cleanup, forget. The winner stands last in each
    // row with several commands, so a program that simply took the first command on the line would
    // fail. A new command needs a row against its neighbours on either side.
    const struct {
        std::vector<std::string> argv;
        int status;
        std::string err;
    } cases[] = {
        {{"--forget", "--diff", "--list"}, 0, none},
        {{"--diff", "--info"}, 0, none},
        {{"--diff", "--history"}, 0, none},
        {{"--update", "--diff"}, 1, diff_count},
        {{"--merge", "--update"}, 0, "WARNING: No repository to update specified!\n"},
        {{"--dump", "--merge"}, 1, merge_count},
        {{"--makepatch", "--dump"}, 0, none},
        {{"--makepatch", "--extract"}, 0, none},
        {{"--cleanup", "--makepatch"}, 1, patch_count},
        {{"--forget", "--cleanup"}, 0, "WARNING: No repository specified!\n"},
        {{"--forget"}, 0, none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        auto r = s.kolv(c.argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Settles the order among commands that answer alike without arguments. The expected result is not
// written down but taken from a run of the winner alone.
TEST(Dispatch, OrderAmongTheInspectionCommands) {
    Scratch s;
    two_repositories(s);
    const struct {
        std::vector<std::string> argv;
        const char *winner;
    } cases[] = {
        {{"--dump", "--history", "--info", "--list"}, "--list"},
        {{"--dump", "--history", "--info"}, "--info"},
        {{"--extract", "--dump", "--history"}, "--history"},
        {{"--extract", "--dump"}, "--dump"},
        {{"--forget", "--cleanup", "--makepatch", "--merge", "--dump"}, "--merge"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        // Both runs use the same repository one after the other, so a winner must not change what
        // the second run sees. --merge fits because with one argument it stops at the count check.
        std::vector<std::string> alone{c.winner, "a"}, both = c.argv;
        both.push_back("a");
        auto want = s.kolv(alone);
        auto got = s.kolv(both);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, want.err);
    }
}

// Two distinct repositories would be valid arguments for diff too, so list wins by its rank and
// not because diff could not run.
TEST(Dispatch, ListWinsOverDiffAndListsEveryArgument) {
    Scratch s;
    two_repositories(s);
    auto r = s.kolv({"--list", "--diff", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, list_line("hello\n", "x") + list_line("bye\n", "y"));
    // The headers go to standard error and the list to standard output, so the list can be piped
    // without them. An empty line separates a header from the one before; the first has none in
    // front.
    EXPECT_EQ(r.err, "*** a/.kolv/current.kolv ***\n\n*** b/.kolv/current.kolv ***\n");
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Dispatch, HeadersOnlyWithSeveralArguments) {
    Scratch s;
    two_repositories(s);
    // A snapshot file outside any repository is listed under its own name, while a repository is
    // listed under the path of the snapshot inside it.
    s.copy_tree("a/.kolv/current.kolv", "snap.kolv");

    auto one = s.kolv({"--list", "a"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, list_line("hello\n", "x"));
    EXPECT_EQ(one.err, "");

    auto three = s.kolv({"--list", "a", "snap.kolv", "b"});
    EXPECT_EQ(three.status, 0);
    EXPECT_EQ(three.out, list_line("hello\n", "x") + list_line("hello\n", "x") +
                             list_line("bye\n", "y"));
    EXPECT_EQ(three.err,
              "*** a/.kolv/current.kolv ***\n\n*** snap.kolv ***\n\n*** b/.kolv/current.kolv ***\n");

    // A snapshot read from standard input.
    auto in = s.kolv({"--list", "-"}, s.read("b/.kolv/current.kolv"));
    EXPECT_EQ(in.status, 0);
    EXPECT_EQ(in.out, list_line("bye\n", "y"));
    EXPECT_EQ(in.err, "");
}

TEST(Dispatch, FirstFailingArgumentEndsTheRun) {
    Scratch s;
    two_repositories(s);
    // junk stands between two good repositories, so one run shows both that the work before it is
    // kept and that the work behind it is not begun.
    s.write("junk", "this is not a snapshot\n");
    auto r = s.kolv({"--list", "a", "junk", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, list_line("hello\n", "x"));
    // The package layer explains why junk cannot be opened; b is never reached.
    EXPECT_EQ(r.err.rfind("*** a/.kolv/current.kolv ***\n\n", 0), 0u) << r.err;
    // Only the start of the messages and the absence of b's header are checked, because the
    // wording of the error in between is not fixed here.
    EXPECT_EQ(r.err.find("b/.kolv"), std::string::npos) << r.err;
    EXPECT_TRUE(s.no_temporary_left());
}

// These commands take any number of names, and none at all counts as nothing to do: a warning and
// status 0. The commands that need exactly two names fail with status 1 instead, as the next test
// shows.
TEST(Dispatch, CommandsWithoutArgumentsOnlyWarn) {
    Scratch s;
    const std::string none = "WARNING: No repository or snapshot to specified!\n";
    const struct {
        const char *command;
        std::string err;
    } cases[] = {
        {"--list", none},
        {"--info", none},
        {"--history", none},
        {"--dump", none},
        {"--extract", none},
        {"--forget", none},
        {"--update", "WARNING: No repository to update specified!\n"},
        {"--cleanup", "WARNING: No repository specified!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        auto r = s.kolv({c.command});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(s.listing(), "");
}

// a and b are empty directories without a snapshot, so the count has to be checked before anything
// is opened. "a b a" also gets the count message and not the one about equal snapshots. In the
// last case p belongs to -o, which leaves three names: a, b and b.
TEST(Dispatch, WrongNumberOfArguments) {
    Scratch s;
    s.mkdir("a");
    s.mkdir("b");
    const std::string diff = "ERROR: Need exactly two repository snapshots for diff command\n";
    const std::string merge =
        "ERROR: Need exactly one repository snapshot and one repository for merge command\n";
    const std::string patch =
        "ERROR: Need exactly one repository and one repository snapshot for makepatch command\n";
    const struct {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"--diff"}, diff},
        {{"--diff", "a"}, diff},
        {{"--diff", "a", "b", "a"}, diff},
        {{"--merge"}, merge},
        {{"--merge", "a"}, merge},
        {{"--merge", "a", "b", "b"}, merge},
        {{"--makepatch", "a"}, patch},
        {{"--makepatch", "a", "b", "-o", "p", "b"}, patch},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        auto r = s.kolv(c.argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // Nothing was resolved, so no .kolv was made.
    EXPECT_EQ(s.listing(), "a dir\nb dir\n");
}

// Merge needs a directory as its second name, makepatch as its first; update and cleanup need one
// in every place. A missing name is reported just like a plain file. The cases share one scratch
// tree, which works only because each refused run leaves it as it was.
TEST(Dispatch, ArgumentsThatMustBeDirectories) {
    Scratch s;
    two_repositories(s);
    s.write("f", "plain file\n");
    const std::string before = s.listing();
    const struct {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"--update", "f"}, "f is not a directory\n"},
        {{"--update", "missing"}, "missing is not a directory\n"},
        {{"--cleanup", "f"}, "f is not a directory\n"},
        {{"--cleanup", "f", "a"}, "f is not a directory\n"},
        {{"--merge", "a", "f"}, "ERROR: f is not a directory\n"},
        {{"--merge", "a", "missing"}, "ERROR: missing is not a directory\n"},
        {{"--makepatch", "f", "a"}, "ERROR: f is not a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        auto r = s.kolv(c.argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.listing(), before);
    }
}

// The paths are compared after each name has been turned into its snapshot: a becomes
// a/.kolv/current.kolv and so equals the second name given. x does not exist in the root, yet the
// pair is refused as equal, so the check comes before the files are opened.
TEST(Dispatch, TwoNamesOfOneSnapshotAreRefused) {
    Scratch s;
    two_repositories(s);
    const std::string before = s.listing();
    const struct {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"--diff", "x", "x"}, "ERROR: diff command requires two distinct snapshots as arguments\n"},
        {{"--diff", "a", "a/.kolv/current.kolv"},
         "ERROR: diff command requires two distinct snapshots as arguments\n"},
        {{"--merge", "a", "a"}, "ERROR: merge command requires two distinct snapshots as arguments\n"},
        {{"--makepatch", "a", "a/.kolv/current.kolv", "-o", "p"},
         "ERROR: makepatch command requires two distinct snapshots as arguments\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        auto r = s.kolv(c.argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.listing(), before);
    }
    // Names that differ as text pass the check, even for the same file.
    auto r = s.kolv({"--diff", "a", "./a"});
    // "./a" becomes "./a/.kolv/current.kolv", a different text from a's path, so diff runs on the
    // same file twice and finds nothing to report.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// An argument stands for a snapshot by what it names: a repository for the snapshot in its
// .kolv (made when missing), a file or a name that does not exist for itself; anything else
// is refused.
TEST(Dispatch, ArgumentsStandForSnapshotsByWhatTheyName) {
    Scratch s;
    s.write("file", "");
    s.mkdir("repo");
    // The fifo has no writer, so an ordinary open for reading would block for good. The case can
    // end only if the kind of file is looked at first.
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0666), 0);
    const struct {
        std::string arg, err;
    } cases[] = {
        {"/dev/null", "</dev/null> is not a valid kolv snapshot\n"},
        {"fifo", "<fifo> is not a valid kolv snapshot\n"},
        {"file/x", "stat(file/x) failed: Not a directory\n"},
        {"missing", "Failed to open <missing>: No such file or directory\n"},
        {"file", "read(): EOF\n"},
        {"repo", "Failed to open <repo/.kolv/current.kolv>: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        auto r = s.kolv({"--info", c.arg});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(s.no_temporary_left());
    }
    // The directory is made while the name is being resolved, so it is there although --info then
    // failed for want of a snapshot.
    EXPECT_TRUE(s.exists("repo/.kolv"));
}

TEST(Update, StopsAtTheFirstArgumentThatIsNotADirectory) {
    Scratch s;
    s.write("d1/x", "one\n");
    s.write("f", "file\n");
    s.write("d2/y", "two\n");
    // The names are handled one at a time, not checked together beforehand: d1 keeps its new
    // snapshot, and d2, behind the bad name, is not touched.
    auto r = s.kolv({"--update", "d1", "f", "d2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "f is not a directory\n");
    EXPECT_TRUE(s.exists("d1/.kolv/current.kolv"));
    EXPECT_FALSE(s.exists("d2/.kolv"));
    auto l = s.kolv({"--list", "d1"});
    EXPECT_EQ(l.out, list_line("one\n", "x"));
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Update, SnapshotOptionTakesExactlyOneDirectory) {
    Scratch s;
    s.mkdir("d1");
    s.mkdir("d2");
    const std::string error =
        "ERROR: If a snapshot file is specified only a single directory name is accepted!\n";
    auto two = s.kolv({"--update", "-S", "file", "d1", "d2"});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.out, "");
    EXPECT_EQ(two.err, error);
    auto none = s.kolv({"--update", "-S", "file"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    // Without a directory both messages appear, and the status is 1. Plain --update without a name
    // prints only the warning and ends with 0.
    EXPECT_EQ(none.err, "WARNING: No repository to update specified!\n" + error);
    EXPECT_EQ(s.listing(), "d1 dir\nd2 dir\n");
}

TEST(Update, SnapshotOptionNamesTheFileReadAndWritten) {
    Scratch s;
    s.write("d/x", "one\n");
    auto first = s.kolv({"--update", "--snapshot=elsewhere.kolv", "d"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(s.exists("elsewhere.kolv"));
    EXPECT_FALSE(s.exists("d/.kolv/current.kolv"));

    // The second run continues the history kept in that file.
    s.remove("d/x");
    s.write("d/y", "two, longer\n");   // not of x's size, so no digest is reused
    auto second = s.kolv({"-S", "elsewhere.kolv", "--update", "d"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    auto l = s.kolv({"--list", "--show-deleted", "--show-times", "elsewhere.kolv"});
    EXPECT_EQ(l.status, 0);
    // The times count the updates recorded in the file. x was there only in the first run, so it
    // has 1 and 1 and is marked deleted; y came with the second, so it has 2 and 2. Had the second
    // run started a new history, x would be missing and y would have 1.
    EXPECT_EQ(l.out, md5_hex("one\n") + " x\t(deleted)\t(first-seen: 1; last-seen: 1)\n" +
                         md5_hex("two, longer\n") + " y\t\t\t(first-seen: 2; last-seen: 2)\n");
    EXPECT_FALSE(s.exists("d/.kolv/current.kolv"));
    EXPECT_TRUE(s.no_temporary_left());
}

// Which name is guarded depends on the command: merge asks about its second, makepatch about its
// first. The other repository stays local, so a question about the wrong one would not appear.
TEST(Origin, ForeignSnapshotAsksFirst) {
    const struct {
        std::vector<std::string> argv;
        std::string guarded;   // the snapshot whose origin is checked
    } cases[] = {
        {{"--update", "a"}, "a/.kolv/current.kolv"},
        {{"--merge", "b", "a"}, "a/.kolv/current.kolv"},
        {{"--makepatch", "a", "b", "-o", "p"}, "a/.kolv/current.kolv"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        Scratch s;
        two_repositories(s);
        snapfix::make_foreign(s, c.guarded);
        const std::string before = s.listing();

        const struct {
            // An empty answer closes standard input at once and brings an extra message. A bare
            // newline counts as no, in line with the capital N in the prompt. All three can use
            // the same tree because a refusal changes nothing.
            const char *answer, *after;   // AFTER: behind the prompt
        } declined[] = {
            {"", "no answer: standard input is closed\n"}, {"\n", ""}, {"n\n", ""}};
        for (const auto &d : declined) {
            SCOPED_TRACE(testing::PrintToString(d.answer));
            auto r = s.kolv(c.argv, d.answer);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, origin_prompt + d.after + "\r");
            EXPECT_EQ(s.listing(), before);
        }

        // Either way on, each from the same starting point.
        const struct {
            bool ignore;
            const char *answer;
        } goes_on[] = {{true, ""}, {false, "y\n"}};
        for (const auto &g : goes_on) {
            SCOPED_TRACE(g.ignore ? "--ignore-origin" : "answered y");
            // A run that goes ahead changes its repository, so each way on gets a fresh pair;
            // otherwise the second would not start from a foreign snapshot.
            Scratch t;
            two_repositories(t);
            snapfix::make_foreign(t, c.guarded);
            std::vector<std::string> argv = c.argv;
            if (g.ignore)
                argv.insert(argv.begin(), "--ignore-origin");
            auto r = t.kolv(argv, g.answer);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("WARNING"), g.ignore ? std::string::npos : 1u) << r.err;
            EXPECT_TRUE(t.no_temporary_left());
        }
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(Origin, UpdateRecordsTheLocalHost) {
    Scratch s;
    two_repositories(s);
    snapfix::make_foreign(s, "a/.kolv/current.kolv");
    // The update that was answered with y writes the snapshot anew with this host as its origin.
    // The run after it gets no input, so a question would end it with status 1.
    ASSERT_EQ(s.kolv({"--update", "a"}, "y\n").status, 0);
    // Now local again: no question, even with nothing to answer.
    auto r = s.kolv({"--update", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Makepatch, RefusesToWriteToATerminal) {
    Scratch s;
    two_repositories(s);
    const std::string before = s.listing();
    // The element type is written out because a loop over nested braces alone has no type to
    // deduce.
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"--makepatch", "a", "b"},
          std::vector<std::string>{"--makepatch", "a", "b", "-o", "-"}}) {
        SCOPED_TRACE(testing::PrintToString(argv));
        auto r = run_on_tty(s, argv);
        // The refusal is only a message: the status stays 0, so a caller cannot tell from it that
        // no patch was written. "-o -" means standard output and is refused as well.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "Sorry, I am not going to write the patch data to a tty.\n");
        EXPECT_EQ(r.out, "");   // nothing reached the terminal
        EXPECT_EQ(s.listing(), before);
    }
    // To a pipe the patch is written: it lists as a's snapshot.
    auto patch = s.kolv({"--makepatch", "a", "b"});
    // The patch is itself a snapshot, so it can be fed straight back through "-" to see what it
    // holds.
    EXPECT_EQ(patch.status, 0);
    EXPECT_EQ(patch.err, "");
    auto l = s.kolv({"--list", "-"}, patch.out);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, list_line("hello\n", "x"));
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Extract, WorksInsideTheOutputDirectoryAndComesBack) {
    Scratch s;
    two_repositories(s);
    // The second name is relative to the starting directory: it is found only if the way back
    // was taken after the first.
    auto r = s.kolv({"--extract", "-D", "out", "a", "b/.kolv/current.kolv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "*** a/.kolv/current.kolv ***\n" + extracting_lines() +
                         "\n*** b/.kolv/current.kolv ***\n" + extracting_lines());
    // Both runs extract into the same directory and the items have the same names, so one set is
    // left. Only names are compared, as the rest of each listing line differs with the content.
    EXPECT_EQ(names_only(s.listing("out")), item_listing(""));
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Extract, OutputDirectoryThatCannotBeEntered) {
    Scratch s;
    two_repositories(s);
    auto r = s.kolv({"--extract", "-D", "a/x", "a"});
    // The other failures in these tests end with 1; this one ends with 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to chdir() to directory a/x: Not a directory\n");
    EXPECT_TRUE(s.no_temporary_left());
}

// A command that works in another directory finds its way back to a working directory whose
// name is longer than any path buffer. The second name of each run is relative to the starting
// directory: it is found only if the way back was taken after the first.
TEST(WorkingDirectory, FoundAgainHoweverLongItsName) {
    Scratch s;
    two_repositories(s);
    std::string deep;
    // The loop runs from d to i: six names of 60 characters and five slashes make 365. Each single
    // name stays far below the usual limit of 255, so the file system accepts it.
    for (char c = 'd'; c < 'j'; c++)
        deep += (deep.empty() ? "" : "/") + std::string(60, c);   // 365 characters
    s.mkdir(deep);
    for (const char *repo : {"a", "b"})
        ASSERT_EQ(rename(s.path(repo).c_str(), s.path(deep + "/" + repo).c_str()), 0);
    // The new file gives the update something to record in b, which it reaches only after coming
    // back from a. z in the list below is the proof.
    s.write(deep + "/b/z", "new\n");
    RunOptions opt;
    // The options are reused with this directory for the three runs; only args is replaced each
    // time.
    opt.cwd = s.path(deep);

    opt.args = {"--update", "a", "b"};
    auto u = s.kolv(opt);
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.out, "");
    EXPECT_EQ(u.err, "");
    opt.args = {"--list", "b"};
    EXPECT_EQ(s.kolv(opt).out, list_line("bye\n", "y") + list_line("new\n", "z"));

    opt.args = {"--extract", "-D", "out", "a", "b/.kolv/current.kolv"};
    auto e = s.kolv(opt);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "*** a/.kolv/current.kolv ***\n" + extracting_lines() +
                         "\n*** b/.kolv/current.kolv ***\n" + extracting_lines());
    EXPECT_EQ(names_only(s.listing(deep + "/out")), item_listing(""));
    EXPECT_TRUE(s.no_temporary_left());
}

// A working directory that its user may search but not read is one to come back to as well.
TEST(WorkingDirectory, FoundAgainWhenItCannotBeRead) {
    if (!can_act_as_other_user())
        GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
    Scratch s;
    // Neither directory has a snapshot yet, so the unprivileged user has to make both .kolv
    // directories.
    s.write("a/x", "hello\n");
    s.write("b/y", "bye\n");
    s.mkdir("cwd");
    give_to_other_user(s.root);
    // 0311 leaves the owner write and search permission but no read permission. Names such as ../b
    // can still be followed from there, but the directory itself cannot be opened for reading.
    ASSERT_EQ(chmod(s.path("cwd").c_str(), 0311), 0);
    RunOptions opt;
    opt.cwd = s.path("cwd");
    opt.env = {"TMPDIR=" + s.path("tmp")};
    // The arguments are those of setpriv, which changes the user and then starts kolv with what
    // follows the binary's name.
    opt.args = {"--reuid=65534", "--regid=65534", "--clear-groups", KOLV_BINARY,
                "--update", "../a", "../b"};
    auto u = run_program("/usr/bin/setpriv", opt);
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.out, "");
    EXPECT_EQ(u.err, "");
    // Run from the scratch root by the test's own user, to see what the other user's update
    // recorded.
    auto l = s.kolv({"--list", "a", "b"});
    EXPECT_EQ(l.out, list_line("hello\n", "x") + list_line("bye\n", "y"));
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(LocalTemp, TemporaryFilesStayInsideTheRepository) {
    Scratch s;
    two_repositories(s);
    // TMPDIR points at an unusable place: only the repository's own tmp can serve.
    const std::vector<std::string> env = {"TMPDIR=" + s.path("no-such-dir")};
    const std::vector<std::string> commands[] = {
        {"-T", "--update", "a"},
        {"-T", "--list", "a"},
        {"-T", "--diff", "a", "b/.kolv/current.kolv"},
        {"--local-temp", "--forget", "a"},
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(testing::PrintToString(c));
        auto r = s.kolv(c, "", env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(s.exists("a/.kolv/tmp"));
        // The tmp directory itself stays from one command to the next; only its content has to be
        // gone.
        EXPECT_EQ(s.listing("a/.kolv/tmp"), "");
    }
    EXPECT_TRUE(s.no_temporary_left());
}

// With -D the command works inside out, where a path like a/.kolv/tmp, relative to the starting
// directory, no longer leads to the repository. The items unpacked there must be found all the
// same.
TEST(LocalTemp, ExtractIntoAnotherDirectoryStillFindsTheItems) {
    Scratch s;
    two_repositories(s);
    auto r = s.kolv({"-T", "--extract", "-D", "out", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, extracting_lines());
    EXPECT_EQ(names_only(s.listing("out")), item_listing(""));
    EXPECT_EQ(s.listing("a/.kolv/tmp"), "");
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Cleanup, EveryArgumentUnderItsHeader) {
    Scratch s;
    two_repositories(s);
    auto r = s.kolv({"--cleanup", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Cleanup names the repository in its header, while forget and list name the snapshot file
    // inside it.
    EXPECT_EQ(r.err, "*** a ***\n\n*** b ***\n");
}

TEST(Forget, EveryArgumentUnderItsHeader) {
    Scratch s;
    two_repositories(s);
    auto r = s.kolv({"--forget", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "*** a/.kolv/current.kolv ***\n\n*** b/.kolv/current.kolv ***\n");
    auto l = s.kolv({"--list", "a"});
    // x is still in the tree and was not recorded as deleted, so forget leaves it in the snapshot.
    EXPECT_EQ(l.out, list_line("hello\n", "x"));
    EXPECT_TRUE(s.no_temporary_left());
}
