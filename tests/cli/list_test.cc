// list_test.cc — `kolv --list` end to end, on snapshots made by real updates: every display
// mode, a snapshot read from standard input, and the empty cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

// Three versions of a small tree:
//   v1: a, b (same content as a), d/c
//   v2: a removed, d/c edited, e added
//   v3: a restored with its old content
void make_history(Scratch &s) {
    // a and b hold the same bytes and so share one digest. That gives the listings a digest with
    // two names and gives the grouped mode a group with more than one line.
    s.write("r/a", "same\n");
    s.write("r/b", "same\n");
    s.write("r/d/c", "c1\n");
    // A fatal assertion leaves only the function it stands in, so a failure here ends the helper
    // and not the test that called it. It also requires the helper to return void.
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
    s.remove("r/a");
    // The edit changes the length as well, from 3 to 6 bytes, so the new content does not differ
    // from the old by time alone.
    s.write("r/d/c", "c-two\n");
    s.write("r/e", "e\n");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
    // The digest of this content never left the tree, because b kept it throughout. Only the name
    // a comes back.
    s.write("r/a", "same\n");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
}

TEST(List, ModesOnARealHistory) {
    Scratch s;
    make_history(s);
    const std::string same = md5_hex("same\n"), c1 = md5_hex("c1\n"), c2 = md5_hex("c-two\n"),
                      e = md5_hex("e\n");
    // Each string starts with the tab that sets it off from the name column and ends the line
    // itself, so a case with times adds no newline of its own. The restored a is expected with 3
    // and 3: its return starts a new span, and its life in version 1 gets no line.
    const std::string times13 = "\t(first-seen: 1; last-seen: 3)\n",
                      times11 = "\t(first-seen: 1; last-seen: 1)\n",
                      times23 = "\t(first-seen: 2; last-seen: 3)\n",
                      times33 = "\t(first-seen: 3; last-seen: 3)\n";
    // The rows stand by first-seen, then last-seen, then name: c1 (1, 1), b (1, 3), d/c (2, 3), e
    // (2, 3), a (3, 3). After the name and a tab comes either "(deleted)" or a second tab, so the
    // times column follows in both cases.
    const struct {
        std::vector<std::string> opts;
        std::string out;
    } cases[] = {
        {{"--sort"},
         same + " b\t\t\n" + c2 + " d/c\t\t\n" + e + " e\t\t\n" + same + " a\t\t\n"},
        {{"--sort", "--show-deleted", "--show-times"},
         c1 + " d/c\t(deleted)" + times11 + same + " b\t\t" + times13 + c2 + " d/c\t\t" + times23 +
             e + " e\t\t" + times23 + same + " a\t\t" + times33},
        {{"--sort", "--show-deleted"},
         c1 + " d/c\t(deleted)\n" + same + " b\t\t\n" + c2 + " d/c\t\t\n" + e + " e\t\t\n" + same +
             " a\t\t\n"},
    };
    for (const auto &k : cases) {
        // The option counts 1, 3 and 2 differ, so the number alone tells which case failed.
        SCOPED_TRACE(k.opts.size());
        std::vector<std::string> a = {"--list"};
        a.insert(a.end(), k.opts.begin(), k.opts.end());
        a.push_back("r");
        auto r = s.kolv(a);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, "");
    }

    // Unsorted, lines come in table order (by digest bytes); their content is fixed.
    auto r = s.kolv({"--list", "--show-deleted", "r"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> want = {same + " b\t\t", same + " a\t\t", c1 + " d/c\t(deleted)",
                                     c2 + " d/c\t\t", e + " e\t\t"};
    std::vector<std::string> got;
    // Cuts the output at each newline: "ab\nc\n" gives "ab" with p moving to 3, then "c". Text
    // behind the last newline would not reach the vector.
    for (size_t p = 0, nl; (nl = r.out.find('\n', p)) != std::string::npos; p = nl + 1)
        got.push_back(r.out.substr(p, nl - p));
    std::sort(want.begin(), want.end());
    // The comparison of content needs sorted lines, but the order check below needs them as
    // printed, so got itself stays untouched.
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, want);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const std::string &x,
                                                          const std::string &y) {
        // Only the 32 digest characters are compared. The lines of a and b tie, and is_sorted
        // accepts ties in either order.
        return x.substr(0, 32) < y.substr(0, 32);
    }));

    // Grouped: one header per digest in digest order, the names under it (a and b, whose
    // order follows the record numbers the first walk gave them); sort has no effect here.
    std::vector<std::pair<std::string, std::string>> groups = {
        {same, "\tb\t\t" + times13 + "\ta\t\t" + times33},
        {c1, ""},
        {c2, "\td/c\t\t" + times23},
        {e, "\te\t\t" + times23},
    };
    // The digests differ from one another, so they alone settle the order and the bodies never
    // take part.
    std::sort(groups.begin(), groups.end());
    // The lambda holds groups by reference, so the second call picks up the body changed in
    // between.
    auto render = [&groups] {
        std::string t;
        for (auto &[h, body] : groups)
            t += h + ":\n" + body;
        return t;
    };
    std::string one = render();
    // Only the body changes and not the key, so the groups stay in digest order without another
    // sort.
    for (auto &g : groups)
        if (g.first == same)
            g.second = "\ta\t\t" + times33 + "\tb\t\t" + times13;
    std::string other = render();
    auto g = s.kolv({"--list", "--show-by-md", "--show-times", "--sort", "r"});
    EXPECT_EQ(g.status, 0);
    EXPECT_TRUE(g.out == one || g.out == other) << g.out;
    EXPECT_EQ(g.err, "");
}

TEST(List, ReadsTheSnapshotFromStandardInput) {
    Scratch s;
    s.write("r/x", "x\n");
    s.write("r/sub/y", "y\n");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
    // The second argument supplies standard input, and "-" stands where a repository path would.
    // The names below therefore come from the snapshot's bytes and not from a walk of r.
    auto r = s.kolv({"--list", "--sort", "-"}, s.read("r/.kolv/current.kolv"));
    EXPECT_EQ(r.status, 0);
    // Both files were first seen in version 1, so the name decides, and sub/y comes before x.
    EXPECT_EQ(r.out, md5_hex("y\n") + " sub/y\t\t\n" + md5_hex("x\n") + " x\t\t\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(List, EmptyAndEmptiedSnapshots) {
    Scratch s;
    s.mkdir("empty");
    ASSERT_EQ(s.kolv({"--update", "empty"}).status, 0);
    s.write("gone/x", "x\n");
    ASSERT_EQ(s.kolv({"--update", "gone"}).status, 0);
    s.remove("gone/x");
    // Removing x takes away the only file, so the update is run with the option that permits a
    // mass deletion.
    ASSERT_EQ(s.kolv({"--allow-mass-delete", "--update", "gone"}).status, 0);
    // The two directories list alike by default but differ inside: empty never recorded a digest,
    // while gone still knows that of x. Grouping therefore prints a bare header for gone, and
    // --show-deleted brings the name back.
    const struct {
        const char *dir;
        std::vector<std::string> opts;
        std::string out;
    } cases[] = {
        {"empty", {}, ""},
        {"empty", {"--show-by-md", "--show-deleted"}, ""},
        {"empty", {"--sort", "--show-deleted"}, ""},
        {"gone", {}, ""},
        {"gone", {"--sort"}, ""},
        {"gone", {"--show-by-md"}, md5_hex("x\n") + ":\n"},
        {"gone", {"--show-deleted", "--sort"}, md5_hex("x\n") + " x\t(deleted)\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.dir) + " " + std::to_string(k.opts.size()));
        std::vector<std::string> a = {"--list"};
        a.insert(a.end(), k.opts.begin(), k.opts.end());
        a.push_back(k.dir);
        auto r = s.kolv(a);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
