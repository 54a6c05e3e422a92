// damaged_input_test.cc — snapshots whose tables are damaged in ways that once crashed the
// program or the database library (kept as fuzzing regression inputs) are refused by every
// read-only command with a message and status 1, and leave nothing behind.
#include <gtest/gtest.h>

#include <string>

#include "scratch.h"

namespace {

std::string regression(const std::string &name) {
    return source_path("fuzz/regressions/snapshot/" + name);
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// S with the random part of every package directory's name ("pkg" and six characters) masked.
std::string mask_package_dirs(std::string s) {
    for (size_t at = 0; (at = s.find("/pkg", at)) != std::string::npos; at += 4)
        if (s.size() >= at + 10)
            s.replace(at + 4, 6, "XXXXXX");
    return s;
}

}  // namespace

TEST(DamagedInput, EveryReadOnlyCommandRefusesADamagedTable) {
    const struct {
        const char *file;
        const char *err_tail;   // how the message about the damaged table ends
    } inputs[] = {
        {"page-size-zero.kolv", "): page size 0 is not valid\n"},
        {"heap-page-in-btree.kolv", "): page 1 is of a kind this table cannot hold\n"},
        {"old-duplicate-page-panics.kolv", "): page 1 is of a kind this table cannot hold\n"},
        {"verifier-loses-memory.kolv",
         "): BDB0090 DB_VERIFY_BAD: Database verification failed\n"},
        // Pages that name each other as children: the library's verifier recurses until its
        // stack runs out, which must end only the checking child.
        {"verifier-recurses-forever-one-table.kolv", "): table damaged beyond checking\n"},
        // The same table, and a later one with a page of the wrong kind: every table is opened
        // before the verifiers are waited for, so the later table's is the message.
        {"verifier-recurses-forever.kolv", "): page 3 is of a kind this table cannot hold\n"},
    };
    const std::string good = source_path("fuzz/corpus/snapshot/a.kolv");
    for (const auto &in : inputs) {
        const std::string bad = regression(in.file);
        const std::vector<std::vector<std::string>> commands = {
            {"--info", bad},        {"--history", bad},         {"--dump", bad},
            {"--list", bad},        {"--list", "--show-by-md", bad},
            {"--diff", bad, good},  {"--diff", good, bad},
        };
        for (const auto &args : commands) {
            SCOPED_TRACE(std::string(in.file) + " " + args[0] + " " + args[1]);
            Scratch s;
            RunResult r = s.kolv(args);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(ends_with(r.err, in.err_tail)) << r.err;
            EXPECT_TRUE(s.no_temporary_left());
        }
    }
}

// The diff and the merge open their second snapshot while the first one's tables are checked:
// when the first is refused, the second says nothing, damaged or not, and the run says what it
// says with a sound second snapshot. The damage is found before the library opens the table
// (page size) or only by its verifier.
TEST(DamagedInput, NothingIsSaidOfTheSecondSnapshotWhenTheFirstIsRefused) {
    const std::string good = source_path("fuzz/corpus/snapshot/a.kolv");
    const char *const damaged[] = {"page-size-zero.kolv", "verifier-loses-memory.kolv"};
    for (const char *first : damaged)
        for (const char *second : damaged) {
            SCOPED_TRACE(std::string(first) + " then " + second);
            Scratch s;
            s.write("second.kolv", read_file(regression(second)));
            RunResult alone = s.kolv({"--diff", regression(first), good});
            RunResult both = s.kolv({"--diff", regression(first), s.path("second.kolv")});
            EXPECT_EQ(alone.status, 1);
            EXPECT_EQ(both.status, 1);
            EXPECT_EQ(both.out, "");
            EXPECT_NE(alone.err, "");
            EXPECT_EQ(mask_package_dirs(both.err), mask_package_dirs(alone.err));
            EXPECT_TRUE(s.no_temporary_left());

            // A patch refused ahead of a repository whose own snapshot is damaged.
            s.write("w/f", "x\n");
            s.mkdir("w/.kolv");
            s.write("w/.kolv/current.kolv", read_file(regression(second)));
            s.write("patch.kolv", read_file(regression(first)));
            RunResult merged = s.kolv({"--merge", s.path("patch.kolv"), s.path("w")}, "y\n");
            s.write("w/.kolv/current.kolv", read_file(good));
            RunResult sound = s.kolv({"--merge", s.path("patch.kolv"), s.path("w")}, "y\n");
            EXPECT_EQ(merged.status, 1);
            EXPECT_EQ(merged.out, "");
            EXPECT_NE(sound.err, "");
            EXPECT_EQ(mask_package_dirs(merged.err), mask_package_dirs(sound.err));
            EXPECT_EQ(s.read("w/f"), "x\n");
            EXPECT_TRUE(s.no_temporary_left());
        }
}

// A sound patch merged into a repository whose own snapshot is refused: the patch's contents,
// unpacked while that snapshot is checked, are never spoken of; the run says what opening the
// two snapshots says, as the diff of the same two does.
TEST(DamagedInput, APatchIsNotUnpackedAloudIntoARefusedRepository) {
    const char *const damaged[] = {"page-size-zero.kolv", "verifier-loses-memory.kolv"};
    for (const char *own : damaged)
        for (bool verbose : {false, true}) {
            SCOPED_TRACE(std::string(own) + (verbose ? " (verbose)" : ""));
            Scratch s;
            s.write("a/f", "x\n");
            s.write("a/new", "carried\n");
            s.write("w/f", "x\n");
            ASSERT_EQ(s.kolv({"--update", s.path("a")}).status, 0);
            ASSERT_EQ(s.kolv({"--update", s.path("w")}).status, 0);
            const std::string patch = s.path("patch.kolv");
            ASSERT_EQ(s.kolv({"--makepatch", s.path("a"), s.path("w"), "-o", patch}).status, 0);
            s.write("w/.kolv/current.kolv", read_file(regression(own)));
            std::vector<std::string> diff = {"--diff", patch, s.path("w")};
            std::vector<std::string> merge = {"--merge", patch, s.path("w")};
            if (verbose) {
                diff.insert(diff.begin(), "--verbose");
                merge.insert(merge.begin(), "--verbose");
            }
            RunResult compared = s.kolv(diff);
            RunResult merged = s.kolv(merge, "y\ny\ny\n");
            EXPECT_EQ(merged.status, 1);
            EXPECT_EQ(merged.out, "");
            EXPECT_EQ(compared.status, 1);
            EXPECT_NE(compared.err, "");
            EXPECT_EQ(mask_package_dirs(merged.err), mask_package_dirs(compared.err));
            EXPECT_EQ(s.files("w"), (std::map<std::string, std::string>{{"f", md5_hex("x\n")}}));
            EXPECT_TRUE(s.no_temporary_left());
        }
}
