// fx/md5.hpp -- MD5 digest (RFC 1321), for hashing texts without the host's hashlib
#pragma once
#include <array>
#include <cstdint>
#include <cstring>

namespace fx {

// Computes the MD5 digest of `len` bytes at `msg`. Each whole 64-byte block goes through `block`,
// which mixes it into the running state h0..h3. The leftover bytes are then padded with 0x80,
// zeros and the message's bit length into one or two final blocks. The four state words are
// written out least significant byte first to give the 16-byte result.
inline std::array<uint8_t, 16> md5(const uint8_t *msg, size_t len) {
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const uint8_t R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t h0 = 0x67452301, h1 = 0xefcdab89, h2 = 0x98badcfe, h3 = 0x10325476;
    auto rotl = [](uint32_t x, unsigned c) { return (x << c) | (x >> (32 - c)); };
    auto block = [&](const uint8_t *b) {
        uint32_t w[16];
        // Each message word is read little-endian: bytes 01 02 03 04 give 0x04030201.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
                   uint32_t(b[4 * i + 3]) << 24;
        uint32_t a = h0, bb = h1, c = h2, d = h3;
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            // The 64 steps form four rounds of 16. Each round has its own mixing function and its
            // own order of message words; for example, step 17 reads w[(5*17+1)%16] = w[6].
            if (i < 16) {
                f = (bb & c) | (~bb & d);
                g = i;
            } else if (i < 32) {
                f = (d & bb) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = bb ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (bb | ~d);
                g = (7 * i) % 16;
            }
            uint32_t t = d;
            d = c;
            c = bb;
            // `rotl` is only correct for shifts 1..31. Every entry of R lies between 4 and 23, so
            // a 32-bit shift never occurs.
            bb = bb + rotl(a + f + K[i] + w[g], R[i]);
            a = t;
        }
        // The block's result is added onto the state it started from, wrapping modulo 2^32.
        h0 += a;
        h1 += bb;
        h2 += c;
        h3 += d;
    };
    size_t full = len / 64;
    for (size_t i = 0; i < full; ++i) block(msg + 64 * i);
    // The buffer is zeroed, so every padding byte between 0x80 and the length field is zero.
    uint8_t tail[128] = {0};
    size_t rem = len - 64 * full;
    // `rem` is below 64, so the leftover bytes always fit in the first half of `tail`.
    std::memcpy(tail, msg + 64 * full, rem);
    tail[rem] = 0x80;
    // The 0x80 marker and the 8-byte length need 9 free bytes. With rem = 55, 55+9 = 64 fits in
    // one block; with rem = 56 the padding spills into a second block.
    size_t tail_len = rem + 1 + 8 <= 64 ? 64 : 128;
    // This is the message length in bits, wrapping modulo 2^64, stored least significant byte
    // first.
    uint64_t bits = uint64_t(len) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = uint8_t(bits >> (8 * i));
    block(tail);
    if (tail_len == 128) block(tail + 64);
    std::array<uint8_t, 16> out;
    uint32_t hs[4] = {h0, h1, h2, h3};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(hs[i] >> (8 * j));
    return out;
}

}  // namespace fx
