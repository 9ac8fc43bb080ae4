// MD5 (RFC 1321) as a small context object, used to compute the CMPP_CONNECT authenticator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brenvik {

// Gives exactly the RFC 1321 digest of the bytes fed in. Unlike the RFC's interface, the finished
// digest stays in the context until Md5Digest copies it out, and a finished context ignores further
// input, so a stray Update or Final cannot spoil a digest already computed. Lives on the caller's
// stack; it owns nothing and needs no release.
struct Md5Context {
    uint32_t state[4] = {};   // chaining words A, B, C, D
    uint32_t count[2] = {};   // bits taken in so far, modulo 2^64, low word first
    uint8_t buffer[64] = {};  // input bytes waiting for a whole block
    uint8_t digest[16] = {};  // the result, valid once finished is set
    bool finished = false;    // set by Md5Final

    // Starts a new digest; may also be called to reuse a finished context.
    void Md5Init();
    // Takes in length bytes at data (data may be null when length is 0). Nothing when finished.
    void Md5Update(const void* data, size_t length);
    // Pads, takes in the length and fixes the digest. Nothing when already finished.
    void Md5Final();
    // Copies the digest to out. Before Md5Final, out receives zeros or the previous digest.
    void Md5Digest(uint8_t out[16]) const;
};

}  // namespace brenvik
