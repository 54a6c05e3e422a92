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
