// md5util.h — digests of files and their text form.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Writes 2*LEN lowercase hexadecimal characters of BIN to TXT, without a terminator.
void fhex(const unsigned char *bin, size_t len, char *txt);

// Digests the first L bytes of FD from offset 0 (L == -1: the whole file as fstat tells).
// Large files are read through mapped windows. 0 with MD written, or -1 after a message
// (also when the file changed while being read).
int fdmd5(int fd, off_t l, unsigned char *md);

// The same for a thread that must not print: what fdmd5 would print is appended to *NOTE
// instead, and between windows the digest gives up when the run is interrupted or *STOP (may
// be null) is set. 0, -1 (*NOTE says why) or -2 when it gave up (the caller reports that).
int fdmd5_noted(int fd, off_t l, unsigned char *md, std::string *note,
                const std::atomic<bool> *stop);

// As fdmd5_noted over the whole file FD, which fstat described as *OPENED once it was opened
// (and nothing read from it since): that description is taken for the file's before it is
// read, as fdmd5_noted would ask it again.
int fdmd5_opened(int fd, const struct stat *opened, unsigned char *md, std::string *note,
                 const std::atomic<bool> *stop);

// As fdmd5_noted over the whole file, for a digest made ahead that may go unused: the bytes it
// reads are set into *COUNTED instead of being counted as the run's, and whoever uses the
// digest counts them then (progress_digested(*COUNTED, 1)).
int fdmd5_ahead(int fd, unsigned char *md, uint64_t *counted, std::string *note,
                const std::atomic<bool> *stop);

// Digests the whole file FN. 0 or -1 after a message.
int fmd5(const char *fn, unsigned char *md);

// Copies SIZE bytes from SRC's offset to DST's offset and digests them into MD on the way, so
// that what was written is exactly what was digested. 0, or -1 after a message (also when SRC
// ends early or the run is interrupted).
int copy_digesting(int src, int dst, off_t size, unsigned char *md);

// The same for a thread that must not print, as fdmd5_noted is to fdmd5: 0, -1 (*NOTE says why)
// or -2 when it gave up (the caller reports that).
int copy_digesting_noted(int src, int dst, off_t size, unsigned char *md, std::string *note,
                         const std::atomic<bool> *stop);
