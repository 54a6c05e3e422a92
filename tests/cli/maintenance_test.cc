// maintenance_test.cc — cleanup, forget and extract, end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "package.h"
#include "scratch.h"
#include "snapshot_fixture.h"

using snapfix::kFileSnapshotItems;
using snapfix::kSnapshotItems;

namespace {

// The order of the names is kept, so a comparison with standard error also checks the order in
// which the items are reported.
std::string extracting_lines(const std::vector<std::string> &names) {
    std::string s;
    for (const auto &n : names)
        s += "Extracting " + n + " ...\n";
    return s;
}

// Gives the same format as files_in, one sorted name per line, so that the two can be compared
// directly. It sorts a copy and leaves the caller's order alone.
std::string sorted_lines(const std::vector<std::string> &names) {
    std::vector<std::string> v = names;
    std::sort(v.begin(), v.end());
    std::string s;
    for (const auto &n : v)
        s += n + "\n";
    return s;
}

// Names of the regular files directly in DIR of scratch S, one per line, sorted.
std::string files_in(const Scratch &s, const std::string &dir) {
    std::string out;
    // Every line the listing returns is taken, whatever its type, so a stray entry in the
    // directory makes a comparison with sorted_lines fail.
    std::string listing = s.listing(dir);
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t nl = listing.find('\n', pos);
        std::string line = listing.substr(pos, nl - pos);
        // The name ends at the first space: "version file 2 ..." becomes "version". The helper
        // therefore suits only names without spaces.
        out += line.substr(0, line.find(' ')) + "\n";
        pos = nl + 1;
    }
    return out;
}

}   // namespace

TEST(Cleanup, WarnsWithoutArgumentAndRefusesFiles) {
    Scratch s;
    s.write("f", "x");
    // A missing argument is only a warning and leaves the status at 0, whereas the plain file
    // named below is an error with status 1.
    auto r = s.kolv({"--cleanup"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "WARNING: No repository specified!\n");

    r = s.kolv({"--cleanup", "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "f is not a directory\n");
}

TEST(Cleanup, LevelThreeForgetsTheRepositoryAndHeadersNameEachArgument) {
    Scratch s;
    s.write("a/x", "1\n");
    s.write("b/y", "2\n");
    ASSERT_EQ(s.kolv({"--update", "a", "b"}).status, 0);

    auto r = s.kolv({"--cleanup", "-l", "3", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The blank line separates the two arguments: it stands ahead of the second header and does
    // not follow the last one.
    EXPECT_EQ(r.err, "*** a ***\n\n*** b ***\n");
    // At this level the whole .kolv directory goes, history included, while the user's own files
    // must stay, as the read of a/x shows.
    EXPECT_FALSE(s.exists("a/.kolv"));
    EXPECT_FALSE(s.exists("b/.kolv"));
    EXPECT_EQ(s.read("a/x"), "1\n");

    ASSERT_EQ(s.kolv({"--update", "a"}).status, 0);
    r = s.kolv({"--history", "a"});
    // The version number is right-aligned in four columns with a space behind it, hence five
    // characters. A second version would begin a line with "\n   2 ", so its absence proves that
    // numbering started afresh.
    EXPECT_EQ(r.out.substr(0, 5), "   1 ");
    EXPECT_EQ(r.out.find("\n   2 "), std::string::npos);
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Extract, WritesEveryItemIntoTheOutputDirectory) {
    Scratch s;
    s.write("r/x", "content\n");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
    // The old text is much longer than the two bytes of the new item, so a write that failed to
    // cut the file short would leave a tail for the read below to find.
    s.write("out/version", "stale file that extraction replaces\n");

    auto r = s.kolv({"--extract", "-D", "out", "r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, extracting_lines(kFileSnapshotItems));
    // The full set of names is compared, so an extra file in out fails the test just as a missing
    // one does.
    EXPECT_EQ(files_in(s, "out"), sorted_lines(kFileSnapshotItems));
    EXPECT_EQ(s.read("out/version"), "1\n");
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Extract, PatchContentsAreNamedByDigestAndLandInTheWorkingDirectory) {
    Scratch s;
    s.write("a/new", "carried\n");
    // With b empty, the content of a/new is unknown there and the patch has to carry it.
    s.mkdir("b");
    ASSERT_EQ(s.kolv({"--update", "a", "b"}).status, 0);
    ASSERT_EQ(s.kolv({"--makepatch", "a", "b", "-o", "patch"}).status, 0);
    s.mkdir("here");

    RunOptions opt;
    opt.args = {"--extract", "../patch"};
    // Without -D the items go to the working directory, so the program is started from inside
    // here, and the patch one level up is named relative to it.
    opt.cwd = s.path("here");
    opt.env = {"TMPDIR=" + s.path("tmp")};
    auto r = run_program(KOLV_BINARY, opt);
    // The order in which items are pushed matters for the messages on standard error, which must
    // match in sequence. The comparison of directory names sorts them first.
    std::vector<std::string> items = kSnapshotItems;
    items.push_back(md5_hex("carried\n"));
    items.push_back(snapfix::kAttrItem);   // behind the contents
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, extracting_lines(items));
    EXPECT_EQ(files_in(s, "here"), sorted_lines(items));
    EXPECT_EQ(s.read("here/" + md5_hex("carried\n")), "carried\n");
}

// Every name is checked before anything is written: a bad name behind the snapshot's own
// items leaves the output directory exactly as it was, its own dot-files included.
TEST(Extract, RefusesUnsafeItemNamesBeforeWritingAnything) {
    // The list mixes empty and dot names, paths that climb out, absolute paths, paths into a
    // subdirectory, hidden files and a name with a newline in it.
    for (std::string bad : {"", ".", "..", "../x", "sub/x", "/tmp/x", "a/b", ".bashrc", ".kolv",
                            "..x", ".x\n"}) {
        SCOPED_TRACE("item name '" + bad + "'");
        // Each name gets a fresh scratch directory, so whatever one case wrote could not hide or
        // cause a failure in the next.
        Scratch s;
        s.write("r/file", "data\n");
        ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
        // The bad item goes into a copy, which leaves the repository's own snapshot as the update
        // wrote it.
        s.copy_tree("r/.kolv/current.kolv", "snap");
        snapfix::append_items(s, "snap", {bad});
        // With this directory in place, an item called "sub/x" would have somewhere to land, so it
        // cannot fail merely for want of a parent.
        s.mkdir("out/sub");
        s.write("out/.bashrc", "mine\n");
        const std::string before = s.listing("out");

        auto r = s.kolv({"--extract", "-D", "out", "snap"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Refusing to extract item with unsafe name <" + bad + ">\n");
        EXPECT_EQ(s.listing("out"), before);
        // Seen from out, "../x" is this path, which the listing of out would not cover.
        EXPECT_FALSE(s.exists("x"));
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// A link planted under an item's name is replaced by the item, not written through; an
// existing file of an item's name is replaced as before.
TEST(Extract, ReplacesALinkUnderAnItemsNameWithoutFollowingIt) {
    Scratch s;
    s.write("r/x", "content\n");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
    s.write("outside", "not to be touched\n");
    s.mkdir("out");
    // This link has a target, so writing through it would change the file outside. The next link
    // dangles, and following that one would create the file gone.
    ASSERT_EQ(symlink(s.path("outside").c_str(), s.path("out/version").c_str()), 0);
    ASSERT_EQ(symlink(s.path("gone").c_str(), s.path("out/origin").c_str()), 0);

    auto r = s.kolv({"--extract", "-D", "out", "r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, extracting_lines(kFileSnapshotItems));
    EXPECT_EQ(s.read("outside"), "not to be touched\n");
    EXPECT_FALSE(s.exists("gone"));
    EXPECT_EQ(s.read("out/version"), "1\n");
    const std::string listing = s.listing("out");
    // The listing gives the type and the size: a regular file of 2 bytes, which is "1\n". Reading
    // the path alone could not tell a file from a link to one.
    EXPECT_NE(listing.find("version file 2 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("origin file "), std::string::npos) << listing;
    EXPECT_EQ(files_in(s, "out"), sorted_lines(kFileSnapshotItems));   // no temporary file left
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Forget, ThinsTheSnapshotAndADiffStillWorksRightAfter) {
    Scratch s;
    s.write("r/file", "one\n");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
    s.write("r/file", "two\n");
    s.write("r/other", "other\n");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
    // The copy is taken before the forget, so it keeps the full history to compare the thinned
    // snapshot with.
    s.copy_tree("r", "copy");

    auto r = s.kolv({"--forget", "r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // Both trees hold the same files, so an empty diff shows that thinning dropped nothing the
    // comparison of current content relies on.
    r = s.kolv({"--diff", "r", "copy"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = s.kolv({"--info", "r"});
    // Forgetting old versions does not restart the count: after two updates the version is still
    // 2.
    EXPECT_NE(r.out.find("Version: 2\n"), std::string::npos) << r.out;
    EXPECT_TRUE(s.no_temporary_left());
}

// A number that is not whole or out of range is refused before the command starts: read as 0
// (or 7) it would forget every version, or remove the snapshot with the rest.
TEST(Maintenance, BadNumbersChangeNothing) {
    // Both spellings of the options are covered, and the message names the long one even where -R
    // or -l was typed. The last case passes an empty value, so its message ends right after the
    // space.
    const struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"--forget", "--remember", "abc", "r"}, "Invalid value for --remember: abc\n"},
        {{"--forget", "--remember", "-1", "r"}, "Invalid value for --remember: -1\n"},
        {{"--forget", "-R", "30days", "r/.kolv/current.kolv"},
         "Invalid value for --remember: 30days\n"},
        {{"--cleanup", "-l", "7", "r"}, "Invalid value for --cleanup-level: 7\n"},
        {{"--cleanup", "-l", "x", "r"}, "Invalid value for --cleanup-level: x\n"},
        {{"--cleanup", "--cleanup-level=", "r"}, "Invalid value for --cleanup-level: \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Scratch s;
        s.write("r/file", "one\n");
        ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
        // Leftovers in trash and tmp give a cleanup something to remove, so a run that went ahead
        // in spite of the bad number would show up in the listing.
        s.write("r/.kolv/trash/old", "trashed\n");
        s.write("r/.kolv/tmp/left", "temporary\n");
        const std::string before = s.listing();
        auto r = s.kolv(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.listing(), before);
        EXPECT_TRUE(s.no_temporary_left());
    }
}
