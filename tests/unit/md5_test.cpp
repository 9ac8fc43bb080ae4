// MD5 against RFC 1321's own test suite and digests of inputs around the block boundaries, fed whole
// and in pieces, and the finished context's refusal of further input.
#include "protocol/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace brenvik {
namespace {

std::string ToHex(const uint8_t digest[16]) {
    std::string hex;
    char pair[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Feeds input in pieces of pieceSize bytes (the last may be shorter); 0 means one call.
std::string DigestOf(const std::vector<uint8_t>& input, size_t pieceSize = 0) {
    Md5Context md5;
    md5.Md5Init();
    if (pieceSize == 0) {
        md5.Md5Update(input.data(), input.size());
    } else {
        for (size_t at = 0; at < input.size(); at += pieceSize) {
            md5.Md5Update(input.data() + at, std::min(pieceSize, input.size() - at));
        }
    }
    md5.Md5Final();
    uint8_t digest[16];
    md5.Md5Digest(digest);
    return ToHex(digest);
}

std::vector<uint8_t> BytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Every byte value turns up, so a byte-order or sign slip in the word loads shows.
std::vector<uint8_t> Pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return bytes;
}

struct KnownDigest {
    std::vector<uint8_t> input;
    const char* hex;
};

// RFC 1321 appendix A.5, then lengths around the padding boundary: up to 55 bytes the length fits
// in the same block, from 56 it needs another; 64 is exactly one block, 200 several plus a tail.
const std::vector<KnownDigest>& KnownDigests() {
    static const std::vector<KnownDigest> cases = {
        {BytesOf(""), "d41d8cd98f00b204e9800998ecf8427e"},
        {BytesOf("a"), "0cc175b9c0f1b6a831c399e269772661"},
        {BytesOf("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {BytesOf("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
        {BytesOf("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
        {BytesOf("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {BytesOf("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
         "57edf4a22be3c955ac49da2e2107b67a"},
        {Pattern(3), "3b704fb2660febf62921a0caaa8de56b"},
        {Pattern(55), "c9e512626618c9980ef21a96597af94c"},
        {Pattern(56), "ecde7caa08e9f5657c863df107cac60a"},
        {Pattern(64), "b6bf87c24b1bc334e2541387a92b981b"},
        {Pattern(200), "4c1e627a4bcc5ffb25084afedb8477c8"},
    };
    return cases;
}

TEST(Md5, MatchesKnownDigests) {
    for (const KnownDigest& known : KnownDigests()) {
        EXPECT_EQ(DigestOf(known.input), known.hex) << "input of " << known.input.size() << " bytes";
    }
}

TEST(Md5, PiecesGiveTheSameDigestAsOneCall) {
    // Pieces that stop one short of the buffer, fill it exactly, overrun it, and carry whole blocks
    // to be transformed straight from the input (128 ends exactly on a block boundary).
    const size_t pieceSizes[] = {1, 3, 7, 55, 56, 63, 64, 65, 128, 130};
    for (const KnownDigest& known : KnownDigests()) {
        for (size_t pieceSize : pieceSizes) {
            EXPECT_EQ(DigestOf(known.input, pieceSize), known.hex)
                << known.input.size() << " bytes in pieces of " << pieceSize;
        }
    }
}

TEST(Md5, UnevenPiecesAndEmptyUpdatesGiveTheSameDigest) {
    std::vector<uint8_t> input = Pattern(200);
    const size_t pieces[] = {0, 5, 59, 0, 1, 64, 66, 5};  // sums to 200, with empty updates between
    Md5Context md5;
    md5.Md5Init();
    md5.Md5Update(nullptr, 0);
    size_t at = 0;
    for (size_t piece : pieces) {
        md5.Md5Update(input.data() + at, piece);
        at += piece;
    }
    ASSERT_EQ(at, input.size());
    md5.Md5Final();
    uint8_t digest[16];
    md5.Md5Digest(digest);
    EXPECT_EQ(ToHex(digest), "4c1e627a4bcc5ffb25084afedb8477c8");
}

TEST(Md5, FinishedContextIgnoresUpdateAndFinal) {
    Md5Context md5;
    md5.Md5Init();
    md5.Md5Update("abc", 3);
    md5.Md5Final();
    md5.Md5Update("more input", 10);
    md5.Md5Final();
    md5.Md5Update("and more", 8);
    uint8_t digest[16];
    md5.Md5Digest(digest);
    EXPECT_EQ(ToHex(digest), "900150983cd24fb0d6963f7d28e17f72");
    md5.Md5Digest(digest);  // copying out again does not consume it
    EXPECT_EQ(ToHex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, InitRestartsAFinishedContext) {
    Md5Context md5;
    md5.Md5Init();
    md5.Md5Update("message digest", 14);
    md5.Md5Final();
    md5.Md5Init();
    md5.Md5Update("abc", 3);
    md5.Md5Final();
    uint8_t digest[16];
    md5.Md5Digest(digest);
    EXPECT_EQ(ToHex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, BitCountCarriesIntoHighWord) {
    // Gigabytes of input would be needed to reach the carry honestly; start the count just short of it.
    Md5Context md5;
    md5.Md5Init();
    md5.count[0] = 0xfffffff8;  // 2^32 - 8 bits: buffer position 63
    md5.Md5Update("xy", 2);
    EXPECT_EQ(md5.count[0], 8u);
    EXPECT_EQ(md5.count[1], 1u);
}

}  // namespace
}  // namespace brenvik
