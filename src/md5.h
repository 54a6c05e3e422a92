// md5.h — the MD5 message digest (RFC 1321).
#pragma once
#include <cstdint>

typedef uint8_t md5_byte_t;
typedef uint32_t md5_word_t;

struct md5_state_t {
    md5_word_t count[2];  // bits processed, low word first
    md5_word_t abcd[4];
    md5_byte_t buf[64];   // pending part of an incomplete block
};

void md5_init(md5_state_t *pms);
// Feeds NBYTES bytes; a count of zero or less does nothing.
void md5_append(md5_state_t *pms, const md5_byte_t *data, int nbytes);
// Pads and writes the 16-byte digest; the state is not reset.
void md5_finish(md5_state_t *pms, md5_byte_t digest[16]);
