// cmdline.h — the options record of the run and its parser.
// The parser fills `args` once from the command line, and every module then only reads it;
// every option but --ignore may be given only once, and every error ends the process with
// status 1.
#pragma once

// The values of an option that may be given more than once, in the order given.
struct string_list {
    char **values;
    unsigned count;
};

struct gengetopt_args_info {
    int verbose_flag;
    int local_temp_flag;
    int ignore_origin_flag;
    int allow_mass_delete_flag;
    int compress_flag;
    int list_flag;
    int show_deleted_flag;
    int show_by_md_flag;
    int show_times_flag;
    int sort_flag;
    int info_flag;
    int history_flag;
    int dump_flag;
    int update_flag;
    char *snapshot_arg;
    char *cache_arg;
    int no_cache_flag;
    int no_purge_flag;
    int ro_cache_flag;
    int progress_flag;
    int check_dev_flag;
    int diff_flag;
    int sizes_flag;
    int human_readable_flag;
    int merge_flag;
    int question_flag;
    int prune_empty_flag;
    int keep_trash_flag;
    int check_md_flag;
    int always_copy_flag;
    int always_replace_flag;
    int hard_links_flag;
    int allow_clock_skew_flag;
    int makepatch_flag;
    char *output_file_arg;
    int include_all_flag;
    int extract_flag;
    char *output_directory_arg;
    int cleanup_flag;
    int cleanup_level_arg;
    int forget_flag;
    int remember_arg;
    string_list ignore_arg;
    int dry_run_flag;
    int exit_code_flag;
    int null_flag;
    int stats_flag;

    int help_given;
    int version_given;
    int verbose_given;
    int local_temp_given;
    int ignore_origin_given;
    int allow_mass_delete_given;
    int compress_given;
    int list_given;
    int show_deleted_given;
    int show_by_md_given;
    int show_times_given;
    int sort_given;
    int info_given;
    int history_given;
    int dump_given;
    int update_given;
    int snapshot_given;
    int cache_given;
    int no_cache_given;
    int no_purge_given;
    int ro_cache_given;
    int progress_given;
    int check_dev_given;
    int diff_given;
    int sizes_given;
    int human_readable_given;
    int merge_given;
    int question_given;
    int prune_empty_given;
    int keep_trash_given;
    int check_md_given;
    int always_copy_given;
    int always_replace_given;
    int hard_links_given;
    int allow_clock_skew_given;
    int makepatch_given;
    int output_file_given;
    int include_all_given;
    int extract_given;
    int output_directory_given;
    int cleanup_given;
    int cleanup_level_given;
    int forget_given;
    int remember_given;
    int ignore_given;
    int dry_run_given;
    int exit_code_given;
    int null_given;
    int stats_given;

    char **inputs;        // heap copies of the non-option arguments, in order
    unsigned inputs_num;
};

// The options of this run.
extern gengetopt_args_info args;

// Fills *ARGS_INFO from the command line and returns 0. Unknown options, missing arguments,
// options given twice and numeric values that are not a whole number within the option's range
// are reported on standard error and end the process with status 1.
int cmdline_parser(int argc, char **argv, gengetopt_args_info *args_info);

// Frees the heap copies in *ARGS_INFO (its option strings and inputs) and clears their fields.
void cmdline_parser_free(gengetopt_args_info *args_info);

// A heap copy of S, or null when memory runs out.
char *gengetopt_strdup(const char *s);
