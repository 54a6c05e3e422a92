// kolv.h — process-wide state and the command front end.
// `args` is filled once by the parser and then only read; `interrupted` is set by the handler of
// SIGINT, SIGTERM, SIGHUP and SIGPIPE and polled by every long loop, which then prints
// "Canceled." and fails.
#pragma once
#include <cstdio>

#include "cmdline.h"

struct kolv_db_context;

extern gengetopt_args_info args;
extern volatile int interrupted;

// The whole program: parses ARGV into `args`, runs the chosen command, returns the exit status.
int kolv_main(int argc, char **argv);

// Handler of SIGINT, SIGTERM, SIGHUP and SIGPIPE: stores 1 into `interrupted`, nothing else.
void sigint(int s);

// Frees args.inputs and its strings (registered with atexit).
void free_args(void);

// Writes the help text to F with ARGV0 as the program name; returns 0.
int help(FILE *f, const char *argv0);

// Runs FUNC on the snapshot of every argument in turn (M set: extract, which may work inside
// --output-directory). Returns 0, 1 when an argument failed, -1 when the working directory
// could not be kept.
int do_foreach(int (*func)(kolv_db_context *), int m);
