// kolv.h — the whole program, as main() runs it.
#pragma once

// Parses ARGV into `args`, runs the one command chosen and returns the exit status.
int kolv_main(int argc, char **argv);
