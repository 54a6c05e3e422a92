// names_test.cc — names from a snapshot, a patch or a directory walk in messages on a terminal:
// control characters and backslashes are shown escaped (\n, \033), so that no name can move
// the cursor or pass for another; on any other standard error they are shown unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch.h"
#include "snapshot_fixture.h"

namespace {

// A name that would end a message line early, clear the screen and hide a backslash.
const std::string kName = "a\nb\033[2Jc\\d";
const std::string kEscaped = "a\\nb\\033[2Jc\\\\d";
// An item name of the same kind (no slash, no leading dot).
const std::string kItem = "i\033[2Jj\nk";
const std::string kEscapedItem = "i\\033[2Jj\\nk";

bool contains(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

}  // namespace

TEST(Names, EscapedOnATerminalAndUnchangedElsewhere) {
    Scratch s;
    s.write("a/" + kName, "odd\n");
    s.mkdir("b");
    ASSERT_EQ(s.kolv({"--update", "b"}).status, 0);
    ASSERT_EQ(s.kolv({"--update", "a"}).status, 0);
    s.copy_tree("a/.kolv/current.kolv", "snap");
    snapfix::append_items(s, "snap", {kItem});
    const std::string digest = md5_hex("odd\n");

    const struct {
        std::vector<std::string> args;
        std::string line;   // "@" stands for the name as shown
        const std::string *name, *escaped;
    } cases[] = {
        {{"-v", "--update", "a", "--no-cache", "-S", "fresh.kolv"}, "@: File is new\n", &kName,
         &kEscaped},
        {{"-v", "--makepatch", "a", "b", "-o", "p"}, "Adding @ (" + digest + ") to patch.\n",
         &kName, &kEscaped},
        {{"-v", "--dump", "snap"}, "Reading @ (5) from package.\n", &kItem, &kEscapedItem},
        {{"--extract", "-D", "out", "snap"}, "Extracting @ ...\n", &kItem, &kEscapedItem},
    };
    for (bool terminal : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE((terminal ? "terminal: " : "pipe: ") + c.args[1]);
            s.remove("fresh.kolv");
            s.remove("out");
            RunOptions opt;
            opt.args = c.args;
            opt.err_on_terminal = terminal;
            RunResult r = s.kolv(opt);
            EXPECT_EQ(r.status, 0) << r.err;
            std::string line = c.line;
            line.replace(line.find('@'), 1, terminal ? *c.escaped : *c.name);
            EXPECT_TRUE(contains(r.err, line)) << r.err;
            if (terminal) {
                EXPECT_FALSE(contains(r.err, "\033")) << r.err;
            }
            EXPECT_TRUE(s.no_temporary_left());
        }
    }
    // The listings for scripts on standard output never change.
    RunResult r = s.kolv({"--list", "snap"});
    EXPECT_TRUE(contains(r.out, " " + kName + "\t")) << r.out;
}

// The merge names the file it asks about: a crafted name cannot make its question pass for
// one about another file, nor clear the screen.
TEST(Names, MergeQuestionsShowTheNameEscaped) {
    Scratch s;
    s.write("a/" + kName, "remote\n");
    s.write("a/keep", "keep\n");
    ASSERT_EQ(s.kolv({"--update", "a"}).status, 0);
    s.copy_tree("a", "b");
    s.write("a/" + kName, "changed on a\n");
    s.write("b/" + kName, "changed on b\n");
    ASSERT_EQ(s.kolv({"--update", "a"}).status, 0);
    ASSERT_EQ(s.kolv({"--update", "b"}).status, 0);
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        RunOptions opt;
        opt.args = {"--merge", "a", "b"};
        opt.in = "n\n";
        opt.err_on_terminal = terminal;
        RunResult r = s.kolv(opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "CONFLICT: New file 'b/" + (terminal ? kEscaped : kName) + "': " +
                             md5_hex("changed on b\n") + " in *local* vs. " +
                             md5_hex("changed on a\n") +
                             " in *remote* repository.\n\rReplace in local repository? [N|y] \r");
        EXPECT_EQ(s.read("b/" + kName), "changed on b\n");
    }
}
