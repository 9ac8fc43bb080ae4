// MD5 (RFC 1321): block transform, buffering of input, padding and the length trailer.
#include "protocol/md5.h"

#include <cstring>

#include "protocol/secure_zero.h"

namespace brenvik {

namespace {

// RFC 1321 step 4: one round's auxiliary function applied to B, C, D.
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

constexpr uint32_t RotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// T[i] = floor(2^32 * |sin(i + 1)|), in the order the 64 steps use them.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts: each round cycles through four of them.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t LoadLittleEndian(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreLittleEndian(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// The compression function on one 64-byte block. Written as one loop over the 64 steps rather than
// the RFC's unrolled macros: round r uses function r, a fixed word order and four shift amounts, and
// after each step the registers rotate (A, B, C, D) <- (D, new B, B, C).
void TransformBlock(uint32_t state[4], const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = LoadLittleEndian(block + 4 * i);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int step = 0; step < 64; ++step) {
        int round = step / 16;
        uint32_t f;
        int word;
        switch (round) {
            case 0:
                f = F(b, c, d);
                word = step;
                break;
            case 1:
                f = G(b, c, d);
                word = (5 * step + 1) % 16;
                break;
            case 2:
                f = H(b, c, d);
                word = (3 * step + 5) % 16;
                break;
            default:
                f = I(b, c, d);
                word = (7 * step) % 16;
                break;
        }
        uint32_t rotated = b + RotateLeft(a + f + x[word] + kSine[step], kShift[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void Md5Context::Md5Init() {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    count[0] = 0;
    count[1] = 0;
    finished = false;
}

void Md5Context::Md5Update(const void* data, size_t length) {
    if (finished || length == 0) {
        return;  // also keeps a null data pointer away from memcpy
    }
    const uint8_t* input = static_cast<const uint8_t*>(data);
    size_t index = (count[0] >> 3) & 63;

    // Bit count modulo 2^64: 8 * length, with the carry out of the low word into the high one.
    uint32_t lowBits = static_cast<uint32_t>(length << 3);
    count[0] += lowBits;
    count[1] += static_cast<uint32_t>(length >> 29) + (count[0] < lowBits ? 1 : 0);

    size_t room = 64 - index;
    size_t taken = 0;
    if (length >= room) {
        std::memcpy(buffer + index, input, room);
        TransformBlock(state, buffer);
        // Whole blocks go straight from the caller's bytes; only a tail is copied.
        for (taken = room; taken + 64 <= length; taken += 64) {
            TransformBlock(state, input + taken);
        }
        index = 0;
    }
    std::memcpy(buffer + index, input + taken, length - taken);
}

void Md5Context::Md5Final() {
    if (finished) {
        return;
    }
    // The length is that of the message alone, so it is captured before the padding adds to it.
    uint8_t bitCount[8];
    StoreLittleEndian(bitCount, count[0]);
    StoreLittleEndian(bitCount + 4, count[1]);

    // 0x80 then zeros up to position 56 of a block, leaving exactly 8 bytes for the length;
    // from 56 on there is no room, so the padding runs into the next block.
    static constexpr uint8_t kPadding[64] = {0x80};
    size_t index = (count[0] >> 3) & 63;
    size_t padLength = index < 56 ? 56 - index : 120 - index;
    Md5Update(kPadding, padLength);
    Md5Update(bitCount, sizeof bitCount);

    for (int i = 0; i < 4; ++i) {
        StoreLittleEndian(digest + 4 * i, state[i]);
    }
    // The shared secret passes through buffer; it need not outlive the digest.
    SecureZero(buffer, sizeof buffer);
    finished = true;
}

void Md5Context::Md5Digest(uint8_t out[16]) const { std::memcpy(out, digest, sizeof digest); }

}  // namespace brenvik
