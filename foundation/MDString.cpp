// MD5 message digest, as RFC 1321 describes it.
#include "MDString.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Takes the text in pieces of any size through Update and gives the digest through Final. Final
// feeds its padding through Update too, so it changes the state: call it once, last, and use a new
// object for the next digest.
class Md5 {
public:
    void Update(const unsigned char* data, size_t length);
    // Pads, appends the bit count and gives the 16 digest bytes.
    void Final(unsigned char digest[16]);

private:
    void Transform(const unsigned char block[64]);

    uint32_t m_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint64_t m_bytes = 0;             // bytes digested so far
    // Its first m_bytes % 64 bytes are valid; no separate fill count is kept.
    unsigned char m_buffer[64] = {};  // the block being filled
};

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

// Left-rotation counts, four per round.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay within 1 to 31, since a shift by 32 is undefined. The counts in kShift run from 4 to
// 23.
inline uint32_t Rotate(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void Md5::Transform(const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        const unsigned char* p = block + 4 * i;
        // Low byte first, built byte by byte, so neither the host's byte order nor the alignment
        // of block matters: 01 02 03 04 gives 0x04030201.
        x[i] = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    }
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned round = i / 16;
        uint32_t f;
        unsigned k;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round reads all 16 words once in its own order: here i = 16 gives 81 % 16 =
                // 1, and i = 17 gives 6.
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // Computed before the four variables move along, because it needs their old values. Sums
        // wrap modulo 2^32, as MD5 requires.
        const uint32_t next = b + Rotate(a + f + kSine[i] + x[k], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

void Md5::Update(const unsigned char* data, size_t length) {
    size_t used = static_cast<size_t>(m_bytes % 64);
    m_bytes += length;
    if (used != 0) {
        // With 60 bytes waiting and 10 arriving, 4 complete the block and the other 6 start the
        // next one.
        const size_t take = length < 64 - used ? length : 64 - used;
        memcpy(m_buffer + used, data, take);
        data += take;
        length -= take;
        used += take;
        // The block is still short; going on would copy to the start of m_buffer over the waiting
        // bytes.
        if (used < 64) return;
        Transform(m_buffer);
    }
    for (; length >= 64; data += 64, length -= 64) Transform(data);
    memcpy(m_buffer, data, length);
}

void Md5::Final(unsigned char digest[16]) {
    // Taken before the padding, because Update adds the padding to m_bytes as well.
    const uint64_t bits = m_bytes * 8;
    static const unsigned char kPadding[64] = {0x80};
    const size_t used = static_cast<size_t>(m_bytes % 64);
    // Pads to 8 bytes short of a block end, with at least one byte: 3 used bytes take 53, while 60
    // take 60 and run into a further block. The longest case, 56 used, takes all 64 bytes of
    // kPadding.
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    unsigned char count[8];
    for (int i = 0; i < 8; ++i) count[i] = static_cast<unsigned char>(bits >> (8 * i));
    // These 8 bytes complete the last block, so Update transforms it and m_state is final.
    Update(count, sizeof(count));
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(m_state[i / 4] >> (8 * (i % 4)));
}

}  // namespace

extern "C" TARN_API int MDString(const char* text, char* out) {
    if (!text || !out) {
        return printf("MD5: wrong argument %p/%p\n", static_cast<void*>(out), static_cast<const void*>(text));
    }
    Md5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>(text), strlen(text));
    unsigned char digest[16];
    md5.Final(digest);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    out[32] = '\0';
    // Success gives 2; the null case above gives the character count from printf instead.
    return 2;
}
