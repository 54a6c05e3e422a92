// md5.cc — the MD5 message digest (RFC 1321): the running state, block compression and padding.
// Whole 64-byte blocks are compressed straight from the caller's memory; only the partial block
// at either end of an append passes through the state's buffer.
#include "md5.h"

#include <bit>
#include <cstring>

namespace {

// Reads the little-endian 32-bit word at P (any alignment).
inline md5_word_t load_le(const md5_byte_t *p) {
    md5_word_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big)
        w = (w >> 24) | ((w >> 8) & 0xff00u) | ((w << 8) & 0xff0000u) | (w << 24);
    return w;
}

inline void store_le(md5_byte_t *p, md5_word_t w) {
    p[0] = (md5_byte_t)w;
    p[1] = (md5_byte_t)(w >> 8);
    p[2] = (md5_byte_t)(w >> 16);
    p[3] = (md5_byte_t)(w >> 24);
}

// The four auxiliary functions. F and G are written in forms with fewer operations that give the
// same bits: F selects c or d by b; in G the two terms never share a bit, so they may be added.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// One step: a = b + ((a + f(b, c, d) + X[k] + T[i]) <<< s).
#define STEP_F(a, b, c, d, k, t, s)                                          \
    a += MD5_F(b, c, d) + load_le(p + 4 * (k)) + (md5_word_t)(t);            \
    a = std::rotl(a, s) + (b)
#define STEP_G(a, b, c, d, k, t, s)                                          \
    a += ((c) & ~(d)) + load_le(p + 4 * (k)) + (md5_word_t)(t);              \
    a += (b) & (d);                                                          \
    a = std::rotl(a, s) + (b)
#define STEP_H(a, b, c, d, k, t, s)                                          \
    a += MD5_H(b, c, d) + load_le(p + 4 * (k)) + (md5_word_t)(t);            \
    a = std::rotl(a, s) + (b)
#define STEP_I(a, b, c, d, k, t, s)                                          \
    a += MD5_I(b, c, d) + load_le(p + 4 * (k)) + (md5_word_t)(t);            \
    a = std::rotl(a, s) + (b)

// Compresses NBLOCKS consecutive 64-byte blocks at P into ABCD. The chaining variables stay in
// locals for the whole run; the constants are the integer parts of 2^32 * |sin(i)|, i = 1..64.
void process_blocks(md5_word_t abcd[4], const md5_byte_t *p, size_t nblocks) {
    md5_word_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];

    for (; nblocks > 0; --nblocks, p += 64) {
        const md5_word_t aa = a, bb = b, cc = c, dd = d;

        STEP_F(a, b, c, d, 0, 0xd76aa478, 7);
        STEP_F(d, a, b, c, 1, 0xe8c7b756, 12);
        STEP_F(c, d, a, b, 2, 0x242070db, 17);
        STEP_F(b, c, d, a, 3, 0xc1bdceee, 22);
        STEP_F(a, b, c, d, 4, 0xf57c0faf, 7);
        STEP_F(d, a, b, c, 5, 0x4787c62a, 12);
        STEP_F(c, d, a, b, 6, 0xa8304613, 17);
        STEP_F(b, c, d, a, 7, 0xfd469501, 22);
        STEP_F(a, b, c, d, 8, 0x698098d8, 7);
        STEP_F(d, a, b, c, 9, 0x8b44f7af, 12);
        STEP_F(c, d, a, b, 10, 0xffff5bb1, 17);
        STEP_F(b, c, d, a, 11, 0x895cd7be, 22);
        STEP_F(a, b, c, d, 12, 0x6b901122, 7);
        STEP_F(d, a, b, c, 13, 0xfd987193, 12);
        STEP_F(c, d, a, b, 14, 0xa679438e, 17);
        STEP_F(b, c, d, a, 15, 0x49b40821, 22);

        STEP_G(a, b, c, d, 1, 0xf61e2562, 5);
        STEP_G(d, a, b, c, 6, 0xc040b340, 9);
        STEP_G(c, d, a, b, 11, 0x265e5a51, 14);
        STEP_G(b, c, d, a, 0, 0xe9b6c7aa, 20);
        STEP_G(a, b, c, d, 5, 0xd62f105d, 5);
        STEP_G(d, a, b, c, 10, 0x02441453, 9);
        STEP_G(c, d, a, b, 15, 0xd8a1e681, 14);
        STEP_G(b, c, d, a, 4, 0xe7d3fbc8, 20);
        STEP_G(a, b, c, d, 9, 0x21e1cde6, 5);
        STEP_G(d, a, b, c, 14, 0xc33707d6, 9);
        STEP_G(c, d, a, b, 3, 0xf4d50d87, 14);
        STEP_G(b, c, d, a, 8, 0x455a14ed, 20);
        STEP_G(a, b, c, d, 13, 0xa9e3e905, 5);
        STEP_G(d, a, b, c, 2, 0xfcefa3f8, 9);
        STEP_G(c, d, a, b, 7, 0x676f02d9, 14);
        STEP_G(b, c, d, a, 12, 0x8d2a4c8a, 20);

        STEP_H(a, b, c, d, 5, 0xfffa3942, 4);
        STEP_H(d, a, b, c, 8, 0x8771f681, 11);
        STEP_H(c, d, a, b, 11, 0x6d9d6122, 16);
        STEP_H(b, c, d, a, 14, 0xfde5380c, 23);
        STEP_H(a, b, c, d, 1, 0xa4beea44, 4);
        STEP_H(d, a, b, c, 4, 0x4bdecfa9, 11);
        STEP_H(c, d, a, b, 7, 0xf6bb4b60, 16);
        STEP_H(b, c, d, a, 10, 0xbebfbc70, 23);
        STEP_H(a, b, c, d, 13, 0x289b7ec6, 4);
        STEP_H(d, a, b, c, 0, 0xeaa127fa, 11);
        STEP_H(c, d, a, b, 3, 0xd4ef3085, 16);
        STEP_H(b, c, d, a, 6, 0x04881d05, 23);
        STEP_H(a, b, c, d, 9, 0xd9d4d039, 4);
        STEP_H(d, a, b, c, 12, 0xe6db99e5, 11);
        STEP_H(c, d, a, b, 15, 0x1fa27cf8, 16);
        STEP_H(b, c, d, a, 2, 0xc4ac5665, 23);

        STEP_I(a, b, c, d, 0, 0xf4292244, 6);
        STEP_I(d, a, b, c, 7, 0x432aff97, 10);
        STEP_I(c, d, a, b, 14, 0xab9423a7, 15);
        STEP_I(b, c, d, a, 5, 0xfc93a039, 21);
        STEP_I(a, b, c, d, 12, 0x655b59c3, 6);
        STEP_I(d, a, b, c, 3, 0x8f0ccc92, 10);
        STEP_I(c, d, a, b, 10, 0xffeff47d, 15);
        STEP_I(b, c, d, a, 1, 0x85845dd1, 21);
        STEP_I(a, b, c, d, 8, 0x6fa87e4f, 6);
        STEP_I(d, a, b, c, 15, 0xfe2ce6e0, 10);
        STEP_I(c, d, a, b, 6, 0xa3014314, 15);
        STEP_I(b, c, d, a, 13, 0x4e0811a1, 21);
        STEP_I(a, b, c, d, 4, 0xf7537e82, 6);
        STEP_I(d, a, b, c, 11, 0xbd3af235, 10);
        STEP_I(c, d, a, b, 2, 0x2ad7d2bb, 15);
        STEP_I(b, c, d, a, 9, 0xeb86d391, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    abcd[0] = a;
    abcd[1] = b;
    abcd[2] = c;
    abcd[3] = d;
}

#undef STEP_F
#undef STEP_G
#undef STEP_H
#undef STEP_I
#undef MD5_F
#undef MD5_H
#undef MD5_I

}  // namespace

void md5_init(md5_state_t *pms) {
    pms->count[0] = pms->count[1] = 0;
    pms->abcd[0] = 0x67452301;
    pms->abcd[1] = 0xefcdab89;
    pms->abcd[2] = 0x98badcfe;
    pms->abcd[3] = 0x10325476;
}

void md5_append(md5_state_t *pms, const md5_byte_t *data, int nbytes) {
    if (nbytes <= 0)
        return;
    size_t left = (size_t)nbytes;
    size_t have = (pms->count[0] >> 3) & 63;   // bytes already waiting in buf

    // Advance the 64-bit bit count, carrying into the high word.
    md5_word_t nbits = (md5_word_t)left << 3;
    pms->count[1] += (md5_word_t)(left >> 29);
    pms->count[0] += nbits;
    if (pms->count[0] < nbits)
        pms->count[1]++;

    if (have > 0) {
        size_t take = 64 - have < left ? 64 - have : left;
        std::memcpy(pms->buf + have, data, take);
        data += take;
        left -= take;
        if (have + take < 64)
            return;
        process_blocks(pms->abcd, pms->buf, 1);
    }
    if (left >= 64) {
        process_blocks(pms->abcd, data, left / 64);
        data += left & ~(size_t)63;
        left &= 63;
    }
    if (left > 0)
        std::memcpy(pms->buf, data, left);
}

void md5_finish(md5_state_t *pms, md5_byte_t digest[16]) {
    static const md5_byte_t pad[64] = {0x80};
    md5_byte_t length[8];

    // Take the message length before the padding changes the count.
    store_le(length, pms->count[0]);
    store_le(length + 4, pms->count[1]);
    size_t have = (pms->count[0] >> 3) & 63;
    size_t npad = have < 56 ? 56 - have : 120 - have;
    md5_append(pms, pad, (int)npad);
    md5_append(pms, length, 8);
    for (int i = 0; i < 4; ++i)
        store_le(digest + 4 * i, pms->abcd[i]);
}
