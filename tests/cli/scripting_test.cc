// scripting_test.cc — what scripts rely on: `--diff --exit-code` tells "in step" from "differs"
// from trouble by the exit status alone, and `--null` ends every record of a listing in a NUL,
// so that names holding a newline are read back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"

namespace {

// Splits OUT into the records a reader of NUL-separated output gets; a last record without
// its NUL is kept as it is, so that it shows.
std::vector<std::string> records(const std::string &out) {
    std::vector<std::string> r;
    size_t p = 0;
    for (size_t z; (z = out.find('\0', p)) != std::string::npos; p = z + 1)
        r.push_back(out.substr(p, z - p));
    if (p < out.size())
        r.push_back(out.substr(p));
    return r;
}

// The listing OUT, made without --null, as --null makes it: every newline that ends a record
// becomes a NUL, and the name ODD, which holds newlines, stays as it is.
std::string with_nul_ends(std::string out, const std::string &odd) {
    const std::string mark = "\x01ODD\x01";
    for (size_t p; (p = out.find(odd)) != std::string::npos;)
        out.replace(p, odd.size(), mark);
    for (char &c : out)
        if (c == '\n')
            c = '\0';
    for (size_t p; (p = out.find(mark)) != std::string::npos;)
        out.replace(p, mark.size(), odd);
    return out;
}

const std::string kOdd = "two\nlines";

}  // namespace

TEST(ExitCode, TellsInStepFromDiffersFromTrouble) {
    Scratch s;
    fx::twins(s, {{"x", "x\n"}});
    s.copy_tree("b", "same");
    fx::update(s, "a");
    s.write("a/n", "new\n");
    fx::update(s, "a");
    s.write("junk.kolv", "this is no snapshot\n");
    const std::string copy_n = "COPY <" + md5_hex("new\n") + "|n> TO B\n";
    const struct {
        std::vector<std::string> args;
        int plain, with_exit_code;   // the status without and with --exit-code
        std::string out, err;
    } cases[] = {
        {{"b", "same"}, 0, 0, "", ""},
        {{"a", "b"}, 0, 1, copy_n, ""},
        {{"b", "a"}, 0, 1, "COPY <" + md5_hex("new\n") + "|n> TO A\n", ""},
        {{"a", "b", "-s"}, 0, 1,
         "COPY <" + md5_hex("new\n") + "|n> TO B (4)\nTOTAL SUM FROM A: 4\n", ""},
        {{"a"}, 1, 2, "", "ERROR: Need exactly two repository snapshots for diff command\n"},
        {{"a", "a"}, 1, 2, "",
         "ERROR: diff command requires two distinct snapshots as arguments\n"},
        {{"a", "missing.kolv"}, 1, 2, "",
         "Failed to open <missing.kolv>: No such file or directory\n"},
        {{"junk.kolv", "a"}, 1, 2, "", "junk.kolv is not a kolv snapshot or patch\n"},
    };
    const std::string before = s.listing();
    for (const auto &c : cases) {
        for (bool exit_code : {false, true}) {
            SCOPED_TRACE(testing::PrintToString(c.args) + (exit_code ? " --exit-code" : ""));
            std::vector<std::string> argv = {"--diff"};
            if (exit_code)
                argv.push_back("--exit-code");
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            auto r = s.kolv(argv);
            EXPECT_EQ(r.status, exit_code ? c.with_exit_code : c.plain);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_TRUE(s.no_temporary_left());
        }
    }
    EXPECT_EQ(s.listing(), before);
}

// Every variant of the listing, on a history that has a deleted file, two names with one
// content and a name that holds a newline.
TEST(Null, EveryListingEndsEachRecordInANul) {
    Scratch s;
    s.write("r/" + kOdd, "same\n");
    s.write("r/plain", "same\n");
    s.write("r/d/gone", "gone\n");
    fx::update(s, "r");
    s.remove("r/d");
    fx::update(s, "r");
    const std::string same = md5_hex("same\n");
    const std::vector<std::vector<std::string>> variants = {
        {}, {"--sort"}, {"--show-deleted"}, {"--show-deleted", "--show-times"},
        {"--sort", "--show-deleted", "--show-times"}, {"--show-by-md"},
        {"--show-by-md", "--show-deleted", "--show-times"},
    };
    for (const auto &v : variants) {
        SCOPED_TRACE(testing::PrintToString(v));
        std::vector<std::string> argv = {"--list"};
        argv.insert(argv.end(), v.begin(), v.end());
        argv.push_back("r");
        auto plain = s.kolv(argv);
        ASSERT_EQ(plain.status, 0);
        for (const char *null : {"--null", "-0"}) {
            std::vector<std::string> with_null = argv;
            with_null.insert(with_null.begin() + 1, null);
            auto r = s.kolv(with_null);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, with_nul_ends(plain.out, kOdd));
        }
    }
    // Read back whole, the name with its newline in one record.
    auto r = s.kolv({"--list", "-0", "r"});
    auto got = records(r.out);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{same + " plain\t\t", same + " " + kOdd + "\t\t"}));
    r = s.kolv({"--list", "-0", "--show-by-md", "r"});
    got = records(r.out);
    std::vector<std::string> want = {"\t" + kOdd + "\t\t", "\tplain\t\t", md5_hex("gone\n") + ":",
                                     same + ":"};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST(Null, DiffEndsEachRecordInANul) {
    Scratch s;
    fx::twins(s, {{"x", "x\n"}, {"keep", "keep\n"}});
    fx::update(s, "a");
    s.write("a/" + kOdd, "new\n");
    s.remove("a/x");
    fx::update(s, "a");
    const std::string copy = "COPY <" + md5_hex("new\n") + "|" + kOdd + "> TO B",
                      del = "DELETE <" + md5_hex("x\n") + "|x> FROM B";
    const struct {
        std::vector<std::string> opts;
        std::vector<std::string> records;
        int status;
    } cases[] = {
        {{"-0"}, {copy, del}, 0},
        {{"--null", "--exit-code"}, {copy, del}, 1},
        {{"-0", "-s"}, {copy + " (4)", del, "TOTAL SUM FROM A: 4"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.opts));
        std::vector<std::string> argv = c.opts;
        argv.insert(argv.begin(), "--diff");
        argv.insert(argv.end(), {"a", "b"});
        auto r = s.kolv(argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(records(r.out), c.records);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\0');
    }
}
