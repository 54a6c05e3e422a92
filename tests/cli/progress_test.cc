// progress_test.cc — --progress: one line on a terminal, redrawn in place and cleared before
// every message and at the end, showing counts, bytes digested, their rate and the time left;
// nothing at all on a standard error that is no terminal.
#include <gtest/gtest.h>

#include <sched.h>

#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "scratch.h"

namespace {

// The progress line's drawings in TEXT ("\r" LINE "\033[K"), and TEXT without them and without
// the line's clearings ("\r\033[K").
struct terminal_text {
    std::vector<std::string> lines;
    std::string rest;
    bool message_behind_line = false;   // something other than "\r" came after a drawing
    bool left_shown = false;            // the last drawing was not cleared
};

terminal_text split(const std::string &text) {
    terminal_text t;
    bool shown = false;
    for (size_t i = 0; i < text.size();) {
        size_t end = text[i] == '\r' ? text.find("\033[K", i) : std::string::npos;
        if (end == std::string::npos ||
            text.find_first_of("\r\n", i + 1) < end) {   // a line holds neither
            t.message_behind_line = t.message_behind_line || (shown && text[i] != '\r');
            t.rest += text[i++];
            continue;
        }
        std::string line = text.substr(i + 1, end - i - 1);
        if (!line.empty())
            t.lines.push_back(line);
        shown = !line.empty();
        i = end + 3;
    }
    t.left_shown = shown;
    return t;
}

// Two trees: a holds one file more than its copy b.
void two_trees(Scratch &s) {
    s.write("a/x", "x\n");
    s.write("a/d/y", "yy\n");
    ASSERT_EQ(s.kolv({"--update", "a"}).status, 0);
    s.copy_tree("a", "b");
    s.write("a/z", "new\n");
    ASSERT_EQ(s.kolv({"--update", "a"}).status, 0);
}

RunResult run(Scratch &s, std::vector<std::string> args, bool progress, bool terminal) {
    s.remove("fresh.kolv");
    RunOptions opt;
    if (progress)
        args.insert(args.begin(), "-p");
    opt.args = args;
    opt.err_on_terminal = terminal;
    return s.kolv(opt);
}

}  // namespace

TEST(Progress, OneLineOnATerminalClearedBeforeMessagesAndNothingOnAPipe) {
    Scratch s;
    two_trees(s);
    const std::regex form("[0-9][0-9,]* (files examined|names compared|names checked|"
                          "files merged|items saved)(, [0-9.]+ [KMGT]?B digested at "
                          "[0-9.]+ [KMGT]?B/s)?(, [0-9.]+ [KMGT]?B copied)?"
                          "(, about [0-9]+(:[0-5][0-9])+ left)?");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> steps;   // what the lines count, in their order
    } cases[] = {
        {{"--update", "a"}, {"files examined", "items saved"}},
        {{"-v", "--update", "a", "--no-cache", "-S", "fresh.kolv"},
         {"files examined", "items saved"}},
        {{"--diff", "a", "b"}, {"names compared"}},
        {{"-n", "--merge", "a", "b"}, {"names compared", "names checked", "files merged"}},
        {{"--makepatch", "a", "b", "-o", "p"}, {"names compared", "items saved"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult plain = run(s, c.args, false, false);
        RunResult piped = run(s, c.args, true, false);
        EXPECT_EQ(piped.status, plain.status);
        EXPECT_EQ(piped.out, plain.out);
        EXPECT_EQ(piped.err, plain.err);

        RunResult shown = run(s, c.args, true, true);
        EXPECT_EQ(shown.status, plain.status);
        EXPECT_EQ(shown.out, plain.out);
        terminal_text t = split(shown.err);
        EXPECT_EQ(t.rest, plain.err);
        EXPECT_FALSE(t.message_behind_line) << shown.err;
        EXPECT_FALSE(t.left_shown) << shown.err;
        std::vector<std::string> steps;
        for (const std::string &line : t.lines) {
            EXPECT_TRUE(std::regex_match(line, form)) << line;
            std::string step = line.substr(line.find(' ') + 1);
            step = step.substr(0, step.find(','));
            if (steps.empty() || steps.back() != step)
                steps.push_back(step);
        }
        EXPECT_EQ(steps, c.steps) << shown.err;
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// A tree whose files all changed since the snapshot was made is digested cold: the line shows
// the bytes digested and their rate while the files are read on every core and, counted against
// the files of the snapshot, the time left once files are done. The time left needs files that
// finish one after the other, which reads on a single core give.
TEST(Progress, ColdDigestShowsRateAndTimeLeft) {
    const std::regex with_rate("4 files examined, [0-9.]+ [KMG]?B digested at [0-9.]+ "
                               "[KMG]?B/s(, about [0-9]+:[0-5][0-9] left)?");
    const std::regex with_time_left("4 files examined, [0-9.]+ [KMG]?B digested at [0-9.]+ "
                                    "[KMG]?B/s, about [0-9]+:[0-5][0-9] left");
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    for (bool one_core : {false, true}) {
        SCOPED_TRACE(one_core ? "one core" : "every core");
        Scratch s;
        const int files = 4;
        for (int i = 0; i < files; i++)
            s.write("a/f" + std::to_string(i), "small\n");
        ASSERT_EQ(s.kolv({"--update", "a"}).status, 0);
        for (int i = 0; i < files; i++)   // holes: large to digest, nothing on the disk
            ASSERT_EQ(truncate(s.path("a/f" + std::to_string(i)).c_str(), 128 << 20), 0);

        if (one_core) {   // the child takes this process's cores
            cpu_set_t one;
            CPU_ZERO(&one);
            for (int c = 0; c < CPU_SETSIZE; c++)
                if (CPU_ISSET(c, &all)) {
                    CPU_SET(c, &one);
                    break;
                }
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        }
        RunResult r = run(s, {"--update", "a"}, true, true);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        terminal_text t = split(r.err);
        EXPECT_EQ(t.rest, "");
        EXPECT_FALSE(t.left_shown);
        bool seen = false;
        for (const std::string &line : t.lines)
            seen = seen || std::regex_match(line, one_core ? with_time_left : with_rate);
        EXPECT_TRUE(seen) << r.err;
    }
}
