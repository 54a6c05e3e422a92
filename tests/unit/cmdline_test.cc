// cmdline_test.cc — the options parser: defaults, the option table, argument forms, inputs,
// and the errors that end the process (checked in death tests).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmdline.h"

namespace {

using Record = gengetopt_args_info;

// Command-line words with writable storage, as getopt_long may reorder argv.
struct Argv {
    std::vector<std::string> words;
    // Points into the strings of words, so words must not grow or change after construction, and a
    // copied Argv would still point at the strings of the one it was copied from.
    std::vector<char *> ptrs;
    // The program name takes slot 0, as in a real argv; it is also the "kolv" that opens the
    // scanner's messages in the death tests.
    explicit Argv(const std::vector<std::string> &a) : words{"kolv"} {
        words.insert(words.end(), a.begin(), a.end());
        // The pointers are taken once all words are in place. Taken earlier, they could dangle
        // when insert moves the strings to a larger block.
        for (auto &w : words)
            ptrs.push_back(w.data());
        // argv[argc] has to be null. argc() counts words rather than ptrs, so this extra slot is
        // not included.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return ptrs.data(); }
};

// Parses A into a record that starts out full of garbage, so that every default must be set.
struct Parsed {
    Record r;
    explicit Parsed(const std::vector<std::string> &a) {
        // The parser gets no help from a zeroed record: a field it forgets to set keeps 0xa5 bytes
        // and shows up in the comparisons with defaults().
        memset(&r, 0xa5, sizeof r);
        // The words die when the constructor ends while the record lives on, so each string that a
        // test reads through r must be the record's own copy.
        Argv v(a);
        EXPECT_EQ(cmdline_parser(v.argc(), v.argv(), &r), 0);
    }
    // The record owns heap strings and this releases them. A copied Parsed would release the same
    // strings twice, so pass it by reference.
    ~Parsed() { cmdline_parser_free(&r); }
    std::vector<std::string> inputs() const {
        std::vector<std::string> s;
        // With no inputs the count is 0 and the pointer null, so the loop body is not entered and
        // the result is an empty vector.
        for (unsigned i = 0; i < r.inputs_num; i++)
            s.push_back(r.inputs[i]);
        return s;
    }
};

// For death tests: parses into the global record, which the leak checker sees as reachable.
void parse_global(const std::vector<std::string> &a) {
    // The parser's result is dropped because the callers expect the process to exit inside this
    // call; returning from here makes their EXPECT_EXIT fail.
    Argv v(a);
    cmdline_parser(v.argc(), v.argv(), &args);
}

Record defaults() {
    Record e;
    // Clears the entire record, any padding included, because tests compare it with memcmp. After
    // that just two defaults differ from zero: cleanup level 1 and remember 180.
    memset(&e, 0, sizeof e);
    e.cleanup_level_arg = 1;
    e.remember_arg = 180;
    return e;
}

// Every option that carries a value: its long name, short letter (0 for none), and fields.
struct OptionField {
    const char *name;
    char letter;
    // In each row exactly one of flag, str and num is set, and that one tells the tests what kind
    // of option it is: a set flag means it takes no argument.
    int Record::*flag;
    char *Record::*str;
    int Record::*num;
    int Record::*given;
};

// The tests for long names, short letters and repeated options all walk this table, so a new row
// is covered by them at once. --help and --version end the parse and --ignore may be repeated;
// those rules do not fit the loops, so they have tests of their own.
const OptionField option_fields[] = {
    {"verbose", 'v', &Record::verbose_flag, nullptr, nullptr, &Record::verbose_given},
    {"local-temp", 'T', &Record::local_temp_flag, nullptr, nullptr, &Record::local_temp_given},
    {"ignore-origin", 0, &Record::ignore_origin_flag, nullptr, nullptr,
     &Record::ignore_origin_given},
    {"allow-mass-delete", 0, &Record::allow_mass_delete_flag, nullptr, nullptr,
     &Record::allow_mass_delete_given},
    {"compress", 'z', &Record::compress_flag, nullptr, nullptr, &Record::compress_given},
    {"list", 0, &Record::list_flag, nullptr, nullptr, &Record::list_given},
    {"show-deleted", 0, &Record::show_deleted_flag, nullptr, nullptr,
     &Record::show_deleted_given},
    {"show-by-md", 0, &Record::show_by_md_flag, nullptr, nullptr, &Record::show_by_md_given},
    {"show-times", 0, &Record::show_times_flag, nullptr, nullptr, &Record::show_times_given},
    {"sort", 0, &Record::sort_flag, nullptr, nullptr, &Record::sort_given},
    {"info", 0, &Record::info_flag, nullptr, nullptr, &Record::info_given},
    {"history", 0, &Record::history_flag, nullptr, nullptr, &Record::history_given},
    {"dump", 0, &Record::dump_flag, nullptr, nullptr, &Record::dump_given},
    {"update", 0, &Record::update_flag, nullptr, nullptr, &Record::update_given},
    {"snapshot", 'S', nullptr, &Record::snapshot_arg, nullptr, &Record::snapshot_given},
    {"cache", 'C', nullptr, &Record::cache_arg, nullptr, &Record::cache_given},
    {"no-cache", 0, &Record::no_cache_flag, nullptr, nullptr, &Record::no_cache_given},
    {"no-purge", 0, &Record::no_purge_flag, nullptr, nullptr, &Record::no_purge_given},
    {"ro-cache", 0, &Record::ro_cache_flag, nullptr, nullptr, &Record::ro_cache_given},
    {"progress", 'p', &Record::progress_flag, nullptr, nullptr, &Record::progress_given},
    {"check-dev", 0, &Record::check_dev_flag, nullptr, nullptr, &Record::check_dev_given},
    {"diff", 0, &Record::diff_flag, nullptr, nullptr, &Record::diff_given},
    {"sizes", 's', &Record::sizes_flag, nullptr, nullptr, &Record::sizes_given},
    {"human-readable", 'H', &Record::human_readable_flag, nullptr, nullptr,
     &Record::human_readable_given},
    {"merge", 0, &Record::merge_flag, nullptr, nullptr, &Record::merge_given},
    {"question", 'q', &Record::question_flag, nullptr, nullptr, &Record::question_given},
    {"prune-empty", 'P', &Record::prune_empty_flag, nullptr, nullptr,
     &Record::prune_empty_given},
    {"keep-trash", 0, &Record::keep_trash_flag, nullptr, nullptr, &Record::keep_trash_given},
    {"check-md", 0, &Record::check_md_flag, nullptr, nullptr, &Record::check_md_given},
    {"always-copy", 0, &Record::always_copy_flag, nullptr, nullptr, &Record::always_copy_given},
    {"always-replace", 0, &Record::always_replace_flag, nullptr, nullptr,
     &Record::always_replace_given},
    {"hard-links", 0, &Record::hard_links_flag, nullptr, nullptr, &Record::hard_links_given},
    {"allow-clock-skew", 0, &Record::allow_clock_skew_flag, nullptr, nullptr,
     &Record::allow_clock_skew_given},
    {"makepatch", 0, &Record::makepatch_flag, nullptr, nullptr, &Record::makepatch_given},
    {"output-file", 'o', nullptr, &Record::output_file_arg, nullptr, &Record::output_file_given},
    {"include-all", 0, &Record::include_all_flag, nullptr, nullptr, &Record::include_all_given},
    {"extract", 0, &Record::extract_flag, nullptr, nullptr, &Record::extract_given},
    {"output-directory", 'D', nullptr, &Record::output_directory_arg, nullptr,
     &Record::output_directory_given},
    {"cleanup", 0, &Record::cleanup_flag, nullptr, nullptr, &Record::cleanup_given},
    {"cleanup-level", 'l', nullptr, nullptr, &Record::cleanup_level_arg,
     &Record::cleanup_level_given},
    {"forget", 0, &Record::forget_flag, nullptr, nullptr, &Record::forget_given},
    {"remember", 'R', nullptr, nullptr, &Record::remember_arg, &Record::remember_given},
    {"dry-run", 'n', &Record::dry_run_flag, nullptr, nullptr, &Record::dry_run_given},
    {"exit-code", 0, &Record::exit_code_flag, nullptr, nullptr, &Record::exit_code_given},
    {"null", '0', &Record::null_flag, nullptr, nullptr, &Record::null_given},
    {"stats", 0, &Record::stats_flag, nullptr, nullptr, &Record::stats_given},
};

// Builds the exact text for a repeated option. For cache it gives "kolv: `--cache' (`-C') option
// given more than once"; for list, whose letter is 0, the part in parentheses is left out.
std::string duplicate_message(const OptionField &o) {
    std::string s = std::string("kolv: `--") + o.name + "'";
    if (o.letter)
        s += std::string(" (`-") + o.letter + "')";
    return s + " option given more than once\n";
}

// What the record must hold after O was given once with the value "2" (when it takes one): a
// value every numeric option accepts, and the default of none.
Record expected_after(const OptionField &o, Record &e) {
    // Starts from the defaults and changes just the fields that O names, through its member
    // pointers. For "remember" that means remember_given 1 and remember_arg 2, with the rest as
    // after an empty command line. A string option's text is not filled in; callers compare it on
    // its own.
    e = defaults();
    e.*o.given = 1;
    if (o.flag)
        e.*o.flag = 1;
    if (o.num)
        e.*o.num = 2;
    return e;
}

// Compares everything but the string fields, which are heap copies compared by content.
void expect_same_values(const Record &got, const Record &want) {
    // These are shallow copies: the pointers cleared below belong to the copies, so the caller's
    // record keeps its strings and can still free them.
    Record a = got, b = want;
    // Two equal strings at different addresses would make memcmp fail, so the pointers are taken
    // out on both sides. The --ignore list and inputs_num stay in, which means that both still
    // have to match.
    a.snapshot_arg = a.cache_arg = a.output_file_arg = a.output_directory_arg = nullptr;
    b.snapshot_arg = b.cache_arg = b.output_file_arg = b.output_directory_arg = nullptr;
    a.inputs = b.inputs = nullptr;
    // Comparing the bytes of the whole record also catches an option that sets a neighbour's flag,
    // without naming each field here.
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

}  // namespace

TEST(CmdlineParser, NoArgumentsGiveEveryDefault) {
    Parsed p({});
    Record e = defaults();
    // Holds just because the parser clears the record as a whole: Parsed filled it with 0xa5
    // first, and one leftover byte would make the comparison fail.
    EXPECT_EQ(memcmp(&p.r, &e, sizeof e), 0);
    EXPECT_EQ(p.r.cleanup_level_arg, 1);
    EXPECT_EQ(p.r.remember_arg, 180);
    EXPECT_EQ(p.r.inputs, nullptr);
    EXPECT_EQ(p.r.inputs_num, 0u);
}

TEST(CmdlineParser, EveryLongOptionSetsItsOwnFieldsOnly) {
    for (const auto &o : option_fields) {
        SCOPED_TRACE(o.name);
        // Options without a flag field need an argument, so they are written as "--remember=2" and
        // flags as plain "--verbose". The value 2 lies within the range of both numeric options
        // and differs from their defaults 1 and 180, so a value that was not stored is noticed.
        bool takes_value = !o.flag;
        Parsed p({takes_value ? std::string("--") + o.name + "=2" : std::string("--") + o.name});
        Record e;
        expected_after(o, e);
        expect_same_values(p.r, e);
        if (o.str) {
            EXPECT_STREQ(p.r.*o.str, "2");
        }
        // expect_same_values left the string pointers out, so this loop makes up for it: an
        // argument stored in the wrong string field would be found here.
        for (const auto &other : option_fields) {
            if (other.str && other.str != o.str) {
                EXPECT_EQ(p.r.*other.str, nullptr) << other.name;
            }
        }
    }
}

TEST(CmdlineParser, EveryShortLetterNamesItsOption) {
    for (const auto &o : option_fields) {
        // Long-only options have letter 0, which cannot form a short option word.
        if (!o.letter)
            continue;
        SCOPED_TRACE(o.letter);
        // Flags become "-v", options with a value get it attached, as in "-S2" or "-l2".
        std::string word = std::string("-") + o.letter + (o.flag ? "" : "2");
        Parsed p({word});
        Record e;
        expected_after(o, e);
        expect_same_values(p.r, e);
        if (o.str) {
            EXPECT_STREQ(p.r.*o.str, "2");
        }
    }
}

TEST(CmdlineParser, InputsKeepCommandLineOrder) {
    // Words that are no options may stand before, between or behind options and still come out in
    // the order typed. After "--" even "-z" and "--verbose" are inputs, and a lone "-" is an input
    // as well.
    const struct {
        std::vector<std::string> argv;
        std::vector<std::string> inputs;
    } cases[] = {
        {{"--list", "a", "b", "c"}, {"a", "b", "c"}},
        {{"a", "--list", "b", "-v", "c"}, {"a", "b", "c"}},
        {{"--list", "a", "--", "-z", "--verbose", "b"}, {"a", "-z", "--verbose", "b"}},
        {{"--list", "-"}, {"-"}},
        {{"--list"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        Parsed p(c.argv);
        EXPECT_EQ(p.inputs(), c.inputs);
        EXPECT_EQ(p.r.inputs_num, c.inputs.size());
        EXPECT_EQ(p.r.list_flag, 1);
        // This is what proves that "-z" behind "--" was not taken as an option. The verbose flag
        // could not serve for it, as the second case sets it with a real "-v".
        EXPECT_EQ(p.r.compress_flag, 0);
    }
}

TEST(CmdlineParser, HelpAndVersionStopParsingAtOnce) {
    {
        // The words behind -h are not collected as inputs either, so the list stays null and the
        // count 0.
        Parsed p({"-h", "x", "y"});
        EXPECT_EQ(p.r.help_given, 1);
        EXPECT_EQ(p.r.inputs_num, 0u);
        EXPECT_EQ(p.r.inputs, nullptr);
    }
    {
        // Nothing behind --help is examined: no duplicate, no unknown option, no flag.
        Parsed p({"-v", "--help", "-v", "--bogus", "--list", "a"});
        EXPECT_EQ(p.r.help_given, 1);
        // The -v in front of --help was already handled when parsing stopped, so it keeps its
        // effect; the second -v is not reached and raises no duplicate error.
        EXPECT_EQ(p.r.verbose_flag, 1);
        EXPECT_EQ(p.r.list_flag, 0);
        EXPECT_EQ(p.r.inputs_num, 0u);
    }
    {
        // Stopping takes effect in the middle of a group: z in "-Vz" is not set. The "x" typed
        // before it is dropped too, so inputs_num is 0.
        Parsed p({"x", "-Vz", "--list"});
        EXPECT_EQ(p.r.version_given, 1);
        EXPECT_EQ(p.r.help_given, 0);
        EXPECT_EQ(p.r.compress_flag, 0);
        EXPECT_EQ(p.r.list_flag, 0);
        EXPECT_EQ(p.r.inputs_num, 0u);
    }
}

TEST(CmdlineParser, ParsingAgainStartsAfresh) {
    // -h cuts a group of short flags short; the next parse must not continue in it.
    { Parsed p({"-vhTz"}); EXPECT_EQ(p.r.local_temp_flag, 0); }
    // The first parse stopped with "Tz" of its group unread. If the scanner kept that position,
    // this parse would go on in a word that no longer exists instead of reading "-p" as its first
    // option.
    Parsed p({"-p"});
    Record e = defaults();
    e.progress_flag = e.progress_given = 1;
    EXPECT_EQ(memcmp(&p.r, &e, sizeof e), 0);
}

TEST(CmdlineParser, IntegersFollowTheirBaseWithinTheirRange) {
    // The prefix selects the base: "010" is octal and gives 8, "0X1f" is hexadecimal and gives 31.
    // A leading plus is accepted, and 2147483647, the largest 32-bit int, still fits. An option
    // that a case leaves out must keep its default, 1 or 180.
    const struct {
        std::vector<std::string> argv;
        int cleanup_level, remember;
    } cases[] = {
        {{"--cleanup-level", "0x2"}, 2, 180},
        {{"--remember", "010"}, 1, 8},
        {{"-l3", "-R0X1f"}, 3, 31},
        {{"-l1", "-R0"}, 1, 0},
        {{"--remember=+5"}, 1, 5},
        {{"-R", "2147483647"}, 1, 2147483647},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        Parsed p(c.argv);
        EXPECT_EQ(p.r.cleanup_level_arg, c.cleanup_level);
        EXPECT_EQ(p.r.remember_arg, c.remember);
    }
}

TEST(CmdlineParser, GroupedShortFlags) {
    // Eight letters in one word set eight flags. The loop below sets their flag and given fields
    // in the expected record, and memcmp then shows that nothing else changed.
    Parsed p({"-vTzpsHqP"});
    Record e = defaults();
    for (int Record::*f : {&Record::verbose_flag, &Record::local_temp_flag, &Record::compress_flag,
                           &Record::progress_flag, &Record::sizes_flag,
                           &Record::human_readable_flag, &Record::question_flag,
                           &Record::prune_empty_flag, &Record::verbose_given,
                           &Record::local_temp_given, &Record::compress_given,
                           &Record::progress_given, &Record::sizes_given,
                           &Record::human_readable_given, &Record::question_given,
                           &Record::prune_empty_given})
        e.*f = 1;
    EXPECT_EQ(memcmp(&p.r, &e, sizeof e), 0);
}

TEST(CmdlineParser, AttachedAndSeparateArguments) {
    // All forms must give the same result: attached, separate, with "=", behind a flag in one
    // group ("-vSfile"), and abbreviated behind the input. In each, "d" has to remain the sole
    // input.
    const std::vector<std::string> forms[] = {
        {"-Sfile", "d"},         {"-S", "file", "d"},   {"--snapshot=file", "d"},
        {"--snapshot", "file", "d"}, {"-vSfile", "d"}, {"d", "--snap=file"},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(testing::PrintToString(f));
        Parsed p(f);
        EXPECT_EQ(p.r.snapshot_given, 1);
        EXPECT_STREQ(p.r.snapshot_arg, "file");
        EXPECT_EQ(p.inputs(), std::vector<std::string>{"d"});
    }
    // An option's argument is taken whole, even when it looks like an option.
    Parsed p({"-o", "--list", "-D-v"});
    // Here "--list" is the argument of -o, and "-v" that of -D, so neither list_flag nor
    // verbose_flag may be set.
    EXPECT_STREQ(p.r.output_file_arg, "--list");
    EXPECT_STREQ(p.r.output_directory_arg, "-v");
    EXPECT_EQ(p.r.list_flag, 0);
    EXPECT_EQ(p.r.verbose_flag, 0);
}

TEST(CmdlineParser, UnambiguousAbbreviations) {
    // Each prefix is just long enough to fit one option: "--ha" leaves out --help, --history and
    // --human-readable, "--output-d" leaves out --output-file, and "--no-p" leaves out --no-cache.
    Parsed p({"--upd", "--rem", "5", "--output-d=out", "--no-p", "--ignore-o", "--cleanup", "--ha",
              "--allow-c"});
    EXPECT_EQ(p.r.update_flag, 1);
    EXPECT_EQ(p.r.remember_arg, 5);
    EXPECT_STREQ(p.r.output_directory_arg, "out");
    EXPECT_EQ(p.r.output_file_given, 0);
    EXPECT_EQ(p.r.no_purge_flag, 1);
    EXPECT_EQ(p.r.no_cache_flag, 0);
    EXPECT_EQ(p.r.ignore_origin_flag, 1);
    // An exact name wins over a longer one it is the prefix of.
    EXPECT_EQ(p.r.cleanup_flag, 1);
    EXPECT_EQ(p.r.cleanup_level_given, 0);
    EXPECT_EQ(p.r.hard_links_flag, 1);
    EXPECT_EQ(p.r.allow_clock_skew_flag, 1);
    EXPECT_EQ(p.r.allow_mass_delete_given, 0);
}

// The leak checker of the sanitizer build sees whether every copy is freed.
TEST(CmdlineParser, StringsAreHeapCopiesThatFreeingClears) {
    // Behind the program name the words count from 1, so words[1] is "-Cname", and its character 2
    // is the first letter of the argument.
    Argv v({"-Cname", "-Ssnap", "-oout", "-Ddir", "arg", "arg2"});
    // Left uninitialised on purpose of the check: the parser must not read or free anything it
    // finds in the record.
    Record r;
    ASSERT_EQ(cmdline_parser(v.argc(), v.argv(), &r), 0);
    ASSERT_EQ(r.inputs_num, 2u);
    EXPECT_STREQ(r.cache_arg, "name");
    EXPECT_STREQ(r.inputs[0], "arg");
    // Turns the word into "-CXame". A record that merely pointed into argv would now show "Xame"
    // as the cache name.
    v.words[1][2] = 'X';
    v.words[2][0] = 'X';
    EXPECT_STREQ(r.cache_arg, "name");
    EXPECT_STREQ(r.inputs[0], "arg");
    // Freeing also resets the fields, so no pointer to released memory stays behind in the record.
    cmdline_parser_free(&r);
    EXPECT_EQ(r.inputs, nullptr);
    EXPECT_EQ(r.inputs_num, 0u);
    for (char *s : {r.snapshot_arg, r.cache_arg, r.output_file_arg, r.output_directory_arg})
        EXPECT_EQ(s, nullptr);
}

// --ignore is the one option that may be repeated: every pattern is kept, in order, as a copy,
// and freeing the record clears the list.
TEST(CmdlineParser, IgnoreCollectsEveryPatternInOrder) {
    Argv v({"--ignore", "build/", "--diff", "--ignore=*.o", "a", "--ignore", "", "b"});
    Record r;
    ASSERT_EQ(cmdline_parser(v.argc(), v.argv(), &r), 0);
    // The given field works as a yes-or-no mark and stays 1 although the option came three times;
    // the number of patterns is in ignore_arg.count.
    EXPECT_EQ(r.ignore_given, 1);
    EXPECT_EQ(r.diff_flag, 1);
    ASSERT_EQ(r.ignore_arg.count, 3u);
    EXPECT_STREQ(r.ignore_arg.values[0], "build/");
    EXPECT_STREQ(r.ignore_arg.values[1], "*.o");
    EXPECT_STREQ(r.ignore_arg.values[2], "");
    // The two words between and behind the options, "a" and "b", remain inputs and are not
    // swallowed as patterns.
    EXPECT_EQ(r.inputs_num, 2u);
    // words[2] is the argument "build/" of the first --ignore. Overwriting it must not reach the
    // stored pattern.
    v.words[2][0] = 'X';
    EXPECT_STREQ(r.ignore_arg.values[0], "build/");
    cmdline_parser_free(&r);
    EXPECT_EQ(r.ignore_arg.values, nullptr);
    EXPECT_EQ(r.ignore_arg.count, 0u);

    Parsed none({"--diff"});
    EXPECT_EQ(none.r.ignore_given, 0);
    EXPECT_EQ(none.r.ignore_arg.count, 0u);
}

TEST(GengetoptStrdup, CopiesWithTerminator) {
    for (const char *s : {"", "a", "some longer text/with a slash"}) {
        char *c = gengetopt_strdup(s);
        ASSERT_NE(c, nullptr);
        // The pointers must differ, or the free below would be handed a string literal. Releasing
        // the copy with free also fixes how callers have to dispose of it.
        EXPECT_NE(c, s);
        EXPECT_STREQ(c, s);
        free(c);
    }
}

using CmdlineDeathTest = testing::Test;

// GoogleTest runs suites whose names end in DeathTest ahead of the others. EXPECT_EXIT parses in a
// child process, so the exit and the changes to the global record do not reach the test itself.
TEST(CmdlineDeathTest, EveryOptionGivenTwiceEndsTheProcess) {
    for (const auto &o : option_fields) {
        SCOPED_TRACE(o.name);
        // The value 1 is valid for both numeric options, so the repeat is what ends the process
        // and not a range error.
        std::string word = std::string("--") + o.name + (o.flag ? "" : "=1");
        EXPECT_EXIT(parse_global({word, "x", word}), testing::ExitedWithCode(1),
                    testing::Eq(duplicate_message(o)));
    }
}

// However the option is spelled, in one group, by letter, by full name or by a prefix such as
// "--rem", the repeat is counted on the same option and the message gives its full name.
TEST(CmdlineDeathTest, LongAndShortNamesCountAsTheSameOption) {
    const struct {
        std::vector<std::string> argv;
        const char *message;
    } cases[] = {
        {{"-vv"}, "kolv: `--verbose' (`-v') option given more than once\n"},
        {{"-v", "--verbose"}, "kolv: `--verbose' (`-v') option given more than once\n"},
        {{"-z", "--compress"}, "kolv: `--compress' (`-z') option given more than once\n"},
        {{"--cache", "a", "--cache", "b"}, "kolv: `--cache' (`-C') option given more than once\n"},
        {{"-R1", "--rem=2"}, "kolv: `--remember' (`-R') option given more than once\n"},
        {{"--list", "--li"}, "kolv: `--list' option given more than once\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        EXPECT_EXIT(parse_global(c.argv), testing::ExitedWithCode(1), testing::Eq(c.message));
    }
}

TEST(CmdlineDeathTest, ScannerErrorsEndTheProcess) {
    const struct {
        std::vector<std::string> argv;
        const char *message;
    } cases[] = {
        {{"--bogus"}, "kolv: unrecognized option '--bogus'\n"},
        {{"--list", "-x"}, "kolv: invalid option -- 'x'\n"},
        {{"-S"}, "kolv: option requires an argument -- 'S'\n"},
        {{"a", "--cache"}, "kolv: option '--cache' requires an argument\n"},
        {{"--list=yes"}, "kolv: option '--list' doesn't allow an argument\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        // Eq matches everything the child wrote to standard error, so one extra line, such as a
        // usage hint, would fail the case.
        EXPECT_EXIT(parse_global(c.argv), testing::ExitedWithCode(1), testing::Eq(c.message));
    }
}

TEST(CmdlineDeathTest, AmbiguousAbbreviationsAreRefused) {
    // Also where every candidate is a plain flag: "--m" must not quietly mean merge.
    // "--a" and "--al" fit both --always-* and both --allow-*, "--h" --help, --history,
    // --human-readable and --hard-links; "--ign" both --ignore and --ignore-origin, "--e" both
    // --extract and --exit-code.
    for (const char *word : {"--sh", "--m", "--d", "--no", "--in", "--s", "--output", "--a",
                             "--al", "--allow", "--h", "--ign", "--e"}) {
        SCOPED_TRACE(word);
        // Only the start is compared, since the list of candidates follows and differs for each
        // word; the check after the loop covers one such list in full.
        EXPECT_EXIT(parse_global({word, "a", "b"}), testing::ExitedWithCode(1),
                    testing::StartsWith(std::string("kolv: option '") + word + "' is ambiguous"));
    }
    EXPECT_EXIT(parse_global({"--m"}), testing::ExitedWithCode(1),
                testing::Eq("kolv: option '--m' is ambiguous; possibilities: '--merge' "
                            "'--makepatch'\n"));
}

TEST(CmdlineDeathTest, NumbersOutsideTheirFormOrRangeEndTheProcess) {
    // A value must be a number from its first character to its last: blanks on either side,
    // trailing letters and a bare "0x" are refused. Remember runs from 0 to 2147483647, so
    // 2147483648 is one too many; the cleanup level runs from 1 to 3, so 0 and 7 are out. The
    // message repeats the text as typed, with the full option name even for "--rem".
    const struct {
        std::vector<std::string> argv;
        const char *message;
    } cases[] = {
        {{"--remember", "abc"}, "Invalid value for --remember: abc\n"},
        {{"--remember=12days"}, "Invalid value for --remember: 12days\n"},
        {{"--remember="}, "Invalid value for --remember: \n"},
        {{"-R", "-3"}, "Invalid value for --remember: -3\n"},
        {{"-R2147483648"}, "Invalid value for --remember: 2147483648\n"},
        {{"--rem", "99999999999999999999"}, "Invalid value for --remember: 99999999999999999999\n"},
        {{"-R", " 5"}, "Invalid value for --remember:  5\n"},
        {{"-R", "0x"}, "Invalid value for --remember: 0x\n"},
        {{"--cleanup", "-l", "7", "d"}, "Invalid value for --cleanup-level: 7\n"},
        {{"-l0"}, "Invalid value for --cleanup-level: 0\n"},
        {{"-lx"}, "Invalid value for --cleanup-level: x\n"},
        {{"--cleanup-l=2 "}, "Invalid value for --cleanup-level: 2 \n"},
        {{"-l", "09"}, "Invalid value for --cleanup-level: 09\n"},   // no octal digit 9
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        EXPECT_EXIT(parse_global(c.argv), testing::ExitedWithCode(1), testing::Eq(c.message));
    }
}
