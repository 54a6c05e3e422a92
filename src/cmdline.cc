// cmdline.cc — the options record of the run and its parser.
// Owns the long-option table, every field's default and every number's range, the rule that no
// option may be given twice, and the heap copies of option strings and non-option arguments.
#include "cmdline.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

gengetopt_args_info args;

namespace {

const char package_name[] = "kolv";
const char short_options[] = "hVvTzS:C:psHqPo:D:l:R:n0";

// Options without a short letter return values of their own above every character, so that
// the scanner refuses an abbreviation shared by several of them ("--m": merge or makepatch?)
// instead of silently taking the first.
constexpr int long_only = 0x100;

const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},
    {"local-temp", no_argument, nullptr, 'T'},
    {"ignore-origin", no_argument, nullptr, long_only + 4},
    {"allow-mass-delete", no_argument, nullptr, long_only + 5},
    {"compress", no_argument, nullptr, 'z'},
    {"list", no_argument, nullptr, long_only + 7},
    {"show-deleted", no_argument, nullptr, long_only + 8},
    {"show-by-md", no_argument, nullptr, long_only + 9},
    {"show-times", no_argument, nullptr, long_only + 10},
    {"sort", no_argument, nullptr, long_only + 11},
    {"info", no_argument, nullptr, long_only + 12},
    {"history", no_argument, nullptr, long_only + 13},
    {"dump", no_argument, nullptr, long_only + 14},
    {"update", no_argument, nullptr, long_only + 15},
    {"snapshot", required_argument, nullptr, 'S'},
    {"cache", required_argument, nullptr, 'C'},
    {"no-cache", no_argument, nullptr, long_only + 18},
    {"no-purge", no_argument, nullptr, long_only + 19},
    {"ro-cache", no_argument, nullptr, long_only + 20},
    {"progress", no_argument, nullptr, 'p'},
    {"check-dev", no_argument, nullptr, long_only + 22},
    {"diff", no_argument, nullptr, long_only + 23},
    {"sizes", no_argument, nullptr, 's'},
    {"human-readable", no_argument, nullptr, 'H'},
    {"merge", no_argument, nullptr, long_only + 26},
    {"question", no_argument, nullptr, 'q'},
    {"prune-empty", no_argument, nullptr, 'P'},
    {"keep-trash", no_argument, nullptr, long_only + 29},
    {"check-md", no_argument, nullptr, long_only + 30},
    {"always-copy", no_argument, nullptr, long_only + 31},
    {"always-replace", no_argument, nullptr, long_only + 32},
    {"hard-links", no_argument, nullptr, long_only + 33},
    {"allow-clock-skew", no_argument, nullptr, long_only + 34},
    {"makepatch", no_argument, nullptr, long_only + 35},
    {"output-file", required_argument, nullptr, 'o'},
    {"include-all", no_argument, nullptr, long_only + 37},
    {"extract", no_argument, nullptr, long_only + 38},
    {"output-directory", required_argument, nullptr, 'D'},
    {"cleanup", no_argument, nullptr, long_only + 40},
    {"cleanup-level", required_argument, nullptr, 'l'},
    {"forget", no_argument, nullptr, long_only + 42},
    {"remember", required_argument, nullptr, 'R'},
    {"ignore", required_argument, nullptr, long_only + 44},
    {"dry-run", no_argument, nullptr, 'n'},
    {"exit-code", no_argument, nullptr, long_only + 46},
    {"null", no_argument, nullptr, '0'},
    {"stats", no_argument, nullptr, long_only + 48},
    {nullptr, 0, nullptr, 0},
};

// Where an option's value goes: a flag, a string or an integer (exactly one is set), and the
// field that records that the option was seen.
struct option_target {
    const char *name;
    int *flag;
    char **str;
    int *num;
    int *given;
    string_list *list = nullptr;   // an option that may be repeated: every value, in order
};

// One row per option that carries a value (all but --help and --version), keyed by long name.
// Filled for the record being parsed, so the parser itself stays a table lookup.
void fill_targets(gengetopt_args_info *a, option_target *t) {
    const option_target rows[] = {
        {"verbose", &a->verbose_flag, nullptr, nullptr, &a->verbose_given},
        {"local-temp", &a->local_temp_flag, nullptr, nullptr, &a->local_temp_given},
        {"ignore-origin", &a->ignore_origin_flag, nullptr, nullptr, &a->ignore_origin_given},
        {"allow-mass-delete", &a->allow_mass_delete_flag, nullptr, nullptr,
         &a->allow_mass_delete_given},
        {"compress", &a->compress_flag, nullptr, nullptr, &a->compress_given},
        {"list", &a->list_flag, nullptr, nullptr, &a->list_given},
        {"show-deleted", &a->show_deleted_flag, nullptr, nullptr, &a->show_deleted_given},
        {"show-by-md", &a->show_by_md_flag, nullptr, nullptr, &a->show_by_md_given},
        {"show-times", &a->show_times_flag, nullptr, nullptr, &a->show_times_given},
        {"sort", &a->sort_flag, nullptr, nullptr, &a->sort_given},
        {"info", &a->info_flag, nullptr, nullptr, &a->info_given},
        {"history", &a->history_flag, nullptr, nullptr, &a->history_given},
        {"dump", &a->dump_flag, nullptr, nullptr, &a->dump_given},
        {"update", &a->update_flag, nullptr, nullptr, &a->update_given},
        {"snapshot", nullptr, &a->snapshot_arg, nullptr, &a->snapshot_given},
        {"cache", nullptr, &a->cache_arg, nullptr, &a->cache_given},
        {"no-cache", &a->no_cache_flag, nullptr, nullptr, &a->no_cache_given},
        {"no-purge", &a->no_purge_flag, nullptr, nullptr, &a->no_purge_given},
        {"ro-cache", &a->ro_cache_flag, nullptr, nullptr, &a->ro_cache_given},
        {"progress", &a->progress_flag, nullptr, nullptr, &a->progress_given},
        {"check-dev", &a->check_dev_flag, nullptr, nullptr, &a->check_dev_given},
        {"diff", &a->diff_flag, nullptr, nullptr, &a->diff_given},
        {"sizes", &a->sizes_flag, nullptr, nullptr, &a->sizes_given},
        {"human-readable", &a->human_readable_flag, nullptr, nullptr, &a->human_readable_given},
        {"merge", &a->merge_flag, nullptr, nullptr, &a->merge_given},
        {"question", &a->question_flag, nullptr, nullptr, &a->question_given},
        {"prune-empty", &a->prune_empty_flag, nullptr, nullptr, &a->prune_empty_given},
        {"keep-trash", &a->keep_trash_flag, nullptr, nullptr, &a->keep_trash_given},
        {"check-md", &a->check_md_flag, nullptr, nullptr, &a->check_md_given},
        {"always-copy", &a->always_copy_flag, nullptr, nullptr, &a->always_copy_given},
        {"always-replace", &a->always_replace_flag, nullptr, nullptr, &a->always_replace_given},
        {"hard-links", &a->hard_links_flag, nullptr, nullptr, &a->hard_links_given},
        {"allow-clock-skew", &a->allow_clock_skew_flag, nullptr, nullptr,
         &a->allow_clock_skew_given},
        {"makepatch", &a->makepatch_flag, nullptr, nullptr, &a->makepatch_given},
        {"output-file", nullptr, &a->output_file_arg, nullptr, &a->output_file_given},
        {"include-all", &a->include_all_flag, nullptr, nullptr, &a->include_all_given},
        {"extract", &a->extract_flag, nullptr, nullptr, &a->extract_given},
        {"output-directory", nullptr, &a->output_directory_arg, nullptr,
         &a->output_directory_given},
        {"cleanup", &a->cleanup_flag, nullptr, nullptr, &a->cleanup_given},
        {"cleanup-level", nullptr, nullptr, &a->cleanup_level_arg, &a->cleanup_level_given},
        {"forget", &a->forget_flag, nullptr, nullptr, &a->forget_given},
        {"remember", nullptr, nullptr, &a->remember_arg, &a->remember_given},
        {"ignore", nullptr, nullptr, nullptr, &a->ignore_given, &a->ignore_arg},
        {"dry-run", &a->dry_run_flag, nullptr, nullptr, &a->dry_run_given},
        {"exit-code", &a->exit_code_flag, nullptr, nullptr, &a->exit_code_given},
        {"null", &a->null_flag, nullptr, nullptr, &a->null_given},
        {"stats", &a->stats_flag, nullptr, nullptr, &a->stats_given},
    };
    static_assert(sizeof rows / sizeof rows[0] == sizeof long_options / sizeof long_options[0] - 3,
                  "every option but --help and --version has a target");
    memcpy(t, rows, sizeof rows);
}

constexpr size_t target_count = sizeof long_options / sizeof long_options[0] - 3;

void set_defaults(gengetopt_args_info *a) {
    memset(a, 0, sizeof *a);
    a->snapshot_arg = nullptr;
    a->cache_arg = nullptr;
    a->output_file_arg = nullptr;
    a->output_directory_arg = nullptr;
    a->cleanup_level_arg = 1;
    a->remember_arg = 180;
    a->inputs = nullptr;
    a->inputs_num = 0;
}

// The table entry of the option getopt_long just returned: by short letter, or by position for
// a long-only option.
const option *find_option(int c, int option_index) {
    if (c >= long_only)
        return &long_options[option_index];
    for (const option *o = long_options; o->name; o++)
        if (o->val == c)
            return o;
    return nullptr;
}

[[noreturn]] void duplicate(const option *o) {
    if (o->val < long_only)
        fprintf(stderr, "%s: `--%s' (`-%c') option given more than once\n", package_name,
                o->name, o->val);
    else
        fprintf(stderr, "%s: `--%s' option given more than once\n", package_name, o->name);
    exit(1);
}

// The values a numeric option accepts.
struct number_range {
    const char *name;
    long min, max;
};

const number_range number_ranges[] = {
    {"cleanup-level", 1, 3},
    {"remember", 0, INT_MAX},
};

// The value ARG of the numeric option NAME: a whole number in C's notation (0x2 is 2, 010 is
// 8) within the option's range. Anything else, trailing text and an empty value included, ends
// the process before any command has changed anything: a mistyped number must not pass for
// another one.
int parse_number(const char *name, const char *arg) {
    const number_range *range = nullptr;
    for (const number_range &r : number_ranges)
        if (!strcmp(r.name, name))
            range = &r;
    assert(range);   // every numeric option has a row
    char *end = nullptr;
    errno = 0;
    long v = isspace((unsigned char)arg[0]) ? 0 : strtol(arg, &end, 0);
    bool whole = end && end != arg && *end == '\0' && errno != ERANGE;
    if (!whole || v < range->min || v > range->max) {
        fprintf(stderr, "Invalid value for --%s: %s\n", name, arg);
        exit(1);
    }
    return (int)v;
}

[[noreturn]] void out_of_memory() {
    fprintf(stderr, "%s: out of memory\n", package_name);
    exit(1);
}

// Appends a heap copy of ARG to L; running out of memory ends the process.
void append_value(string_list *l, const char *arg) {
    char **grown = (char **)realloc(l->values, (l->count + 1) * sizeof(char *));
    if (!grown)
        out_of_memory();
    l->values = grown;
    if (!(l->values[l->count] = gengetopt_strdup(arg)))
        out_of_memory();
    l->count++;
}

// Records one occurrence of option O (with OPTARG for options that take an argument).
void take_option(const option *o, const option_target *targets, const char *arg) {
    const option_target *t = nullptr;
    for (size_t i = 0; i < target_count; i++)
        if (!strcmp(targets[i].name, o->name))
            t = &targets[i];
    if (!t)
        return;
    if (t->list) {
        *t->given = 1;
        append_value(t->list, arg);
        return;
    }
    if (*t->given)
        duplicate(o);
    *t->given = 1;
    if (t->flag) {
        *t->flag = !*t->flag;
    } else if (t->str) {
        *t->str = gengetopt_strdup(arg);
    } else {
        *t->num = parse_number(o->name, arg);
    }
}

// Copies the remaining command-line words into args_info->inputs, in order. Every command
// relies on each argument being there, so running out of memory ends the process.
void take_inputs(int argc, char **argv, gengetopt_args_info *a) {
    if (optind >= argc)
        return;
    unsigned n = (unsigned)(argc - optind);
    a->inputs = (char **)calloc(n, sizeof(char *));
    if (!a->inputs)
        out_of_memory();
    a->inputs_num = n;
    for (unsigned i = 0; i < n; i++)
        if (!(a->inputs[i] = gengetopt_strdup(argv[optind++])))
            out_of_memory();
}

}  // namespace

char *gengetopt_strdup(const char *s) {
    size_t l = strlen(s) + 1;
    char *r = (char *)malloc(l);
    if (r)
        memcpy(r, s, l);
    return r;
}

void cmdline_parser_free(gengetopt_args_info *args_info) {
    for (unsigned i = 0; i < args_info->inputs_num; i++)
        free(args_info->inputs[i]);
    free(args_info->inputs);
    args_info->inputs = nullptr;
    args_info->inputs_num = 0;
    for (unsigned i = 0; i < args_info->ignore_arg.count; i++)
        free(args_info->ignore_arg.values[i]);
    free(args_info->ignore_arg.values);
    args_info->ignore_arg = {};
    char **strings[] = {&args_info->snapshot_arg, &args_info->cache_arg,
                        &args_info->output_file_arg, &args_info->output_directory_arg};
    for (char **s : strings) {
        free(*s);
        *s = nullptr;
    }
}

int cmdline_parser(int argc, char **argv, gengetopt_args_info *args_info) {
    option_target targets[target_count];

    set_defaults(args_info);
    fill_targets(args_info, targets);
    optarg = nullptr;
    // 0 makes the scanner forget any state left by an earlier parse (a group of short flags cut
    // short by -h); it then starts at argv[1].
    optind = 0;
    opterr = 1;
    optopt = '?';

    for (;;) {
        int option_index = 0;
        int c = getopt_long(argc, argv, short_options, long_options, &option_index);
        if (c == -1)
            break;
        if (c == 'h') {
            args_info->help_given = 1;
            return 0;
        }
        if (c == 'V') {
            args_info->version_given = 1;
            return 0;
        }
        if (c == '?')
            exit(1);
        const option *o = find_option(c, option_index);
        if (!o)
            exit(1);
        take_option(o, targets, optarg);
    }
    take_inputs(argc, argv, args_info);
    return 0;
}
