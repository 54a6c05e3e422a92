// ignore_test.cc — reading rules from text (what a line means, what is recorded of it) and
// matching paths and recorded names against them.
#include <string>

#include <gtest/gtest.h>

#include "ignore.h"

namespace {

kolv_ignore rules_of(const std::string &text) {
    kolv_ignore ig;
    ignore_add_text(&ig, text.data(), text.size());
    return ig;
}

}  // namespace

TEST(IgnoreText, LinesAndWhatIsRecordedOfThem) {
    const struct {
        std::string text, recorded;
    } cases[] = {
        {"a\nb", "a\nb\n"},
        {"# c\n\n   \n\t\r\n", ""},
        {"a \t \r\nb\r\n", "a\nb\n"},
        {"a\\ \n", "a\\ \n"},       // an escaped blank stays
        {"a\\\\ \n", "a\\\\\n"},    // an escaped backslash does not keep the blank
        {"/\n!\n!/\n//\n", ""},     // nothing left to match
        {" #x\n\\#x\n", " #x\n\\#x\n"},
        {std::string("a\0b\n", 4), "a\nb\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rules_of(c.text).text, c.recorded);
        // What is recorded reads back as the same rules.
        EXPECT_EQ(rules_of(rules_of(c.text).text).text, c.recorded);
    }
}

TEST(IgnoreMatch, PathsAndNames) {
    const struct {
        const char *rules, *path;
        bool is_dir, path_out, name_out;   // ignore_path(is_dir), ignore_name (as a file)
    } cases[] = {
        {"", "a", false, false, false},
        {"*.o", "d/x.o", false, true, true},
        {"*.o", "d/x.c", false, false, false},
        {"d/", "d", true, true, false},         // a recorded name is a file
        {"d/", "d", false, false, false},
        {"d/", "e/d/x", false, false, true},    // below a directory left out
        {"/d/", "e/d/x", false, false, false},
        {"//d", "d", false, true, true},
        {"e/*", "e/d/x", false, false, true},   // e/d is left out as a directory
        {"e/*", "e/x", false, true, true},
        {"e/**", "e/d/x", false, false, true},  // "**" is "*"
        {"*/x", "d/x", false, true, true},
        {"*/x", "e/d/x", false, false, false},
        {"d/\n!d/", "d/x", false, false, false},
        {"d/\n!d/x", "d/x", false, false, true},  // its directory still is
        {"x\n!x\nx", "x", false, true, true},
        {"[ab]", "b", false, true, true},
        {"\\*", "*", false, true, true},
        {"\\*", "x", false, false, false},
        {"a\\ ", "a ", false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rules) + " / " + c.path);
        kolv_ignore ig = rules_of(c.rules);
        EXPECT_EQ(ignore_path(&ig, c.path, c.is_dir), c.path_out);
        EXPECT_EQ(ignore_name(&ig, c.path), c.name_out);
    }
}
