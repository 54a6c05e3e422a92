// util.h — utilities shared by every module: whole transfers and copies between descriptors,
// bounded path building, questions, names shown on a terminal, size and count rendering.
// Paths live in KOLV_PATH_MAX-byte buffers; nothing is done under a shortened name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <db.h>

enum { KOLV_PATH_MAX = 260 };

// Whole transfers: the byte count moved (short only at end of file or on error), or -1.
// A call cut short by a signal is repeated.
ssize_t loop_read(int fd, void *d, size_t l);
ssize_t loop_write(int fd, const void *d, size_t l);

// Copies L bytes from SFD's offset to DFD's offset (mapped windows above 64 KiB); both offsets
// end advanced by L. 0, or -1 after a message (also when the source shrinks under a mapping).
// Nothing is synced: a caller that needs the bytes on the disk syncs DFD once at the end.
int copy_fd(int sfd, int dfd, off_t l);

// Copies L bytes from SFD's offset to DFD's offset within the kernel where it can (no page
// faults, no pass through this process's memory; a file system that shares blocks between
// files may share them); whatever the kernel does not copy goes as copy_fd copies it, and a
// failure is reported in copy_fd's words. Both offsets end advanced by L; nothing is synced.
// 0, or -1 after a message.
int copy_range(int sfd, int dfd, off_t l);

// Forms "DIR/NAME" in DST of SIZE bytes. False, after saying which path was too long, when it
// would not fit.
bool join_path(char *dst, size_t size, const char *dir, const char *name);
// Copies SRC into DST of SIZE bytes; false, after a message, when it would not fit.
bool copy_path(char *dst, size_t size, const char *src);

char *normalize_path(char *s);
int isdirectory(const char *path);        // 1 directory, 0 other, -1 cannot stat (silent)
off_t filesize(int fd);                   // -1 on failure (silent)
int expand_file(int fd, off_t l);         // grows, never shrinks
void set_tmp_dir(const char *s);

// Runs FN(CTX) with a fault on a mapped page (a file that shrank under its mapping) turned into
// a failure: 0 when FN completed, -1 when it was cut short. FN must own no resources that need
// releasing on the way out.
int guard_mapped_access(void (*fn)(void *), void *ctx);

// Asks TEXT with single-letter REPLIES (the first is the default) on /dev/tty, else on
// standard input. The reply as written in REPLIES, or 0 at end of input or on a read error
// (either said behind the prompt: "no answer: standard input is closed") or on an interrupt,
// which ends a wait for the answer at once. TEXT is shown as it is: names in it go through
// show_name first. In a dry run nothing is asked: the question is shown as "Would ask: TEXT
// [N|y] (dry run: taking the default, n)" and the default reply is returned.
int question(const char *text, const char *replies);

// Ends a record of a listing on standard output: a NUL with --null, so that a name holding a
// newline stays one record, else a newline.
void end_record(void);

// Room for a name of KOLV_PATH_MAX bytes with every byte escaped, and for "..." behind a
// longer one.
struct name_buffer {
    char text[4 * KOLV_PATH_MAX + 4];
    name_buffer() {}   // left unset: show_name writes whatever it returns
};

// NAME (a file or item name from a snapshot, a patch or a directory walk) as a message or
// question on standard error shows it. When standard error is a terminal, control characters
// (bytes below 0x20, and 0x7f) and backslashes are escaped as `ls -b` shows them: \n \t \r \a
// \b \f \v \\, the others in octal (\033), so that no name can move the cursor or pass for
// another; the escaped form lives in BUF and is cut with "..." where it would not fit. On any
// other standard error, and for a name with nothing to escape, the result is NAME itself.
// Either way it lives until the end of the statement that called show_name.
const char *show_name(const char *name, name_buffer &&buf = name_buffer());

char *snprint_off(char *s, size_t l, off_t off);
// N with its digits grouped by thousands ("1,234,567") into S of L bytes.
char *snprint_count(char *s, size_t l, uint64_t n);

// Prints "Database contains %lu records" for DB, or reports the failure.
void statistics(DB *db);
