// UCS-2 message content (Msg_Fmt 8) converted to code page 936 (GBK) in place, with the results
// Windows gives for WideCharToMultiByte(936, WC_COMPOSITECHECK, ...), from a table of our own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brenvik {

// Converts the n bytes (0 to 255) of big-endian UCS-2 at text into GBK, written over the same
// storage, which must hold n + 1 bytes. The n / 2 whole code units are converted; an odd last
// byte is ignored. A base character directly followed by a combining mark becomes the
// precomposed character's bytes when code page 936 has them; a unit the code page cannot
// represent, each half of a surrogate pair included, becomes '?' (0x3F); U+0000 becomes a zero
// byte. The c GBK bytes (c <= n) stand at text[0..c), a zero byte follows at text[c], and the
// UCS-2 bytes after it up to text[n - 1] keep what they held. Returns c; 0 when n is 0 or 1.
size_t Ucs2ToGbk(uint8_t* text, size_t n);

// The conversion table, generated into cp936_table.cpp by tools/gen_cp936_table.py.
namespace cp936 {

// One output per code unit, through kPages[kPageIndex[unit >> 8]][unit & 0xFF]: a value below
// 0x100 is one byte, any other is the two bytes lead << 8 | trail.
extern const uint8_t kPageIndex[256];
extern const uint16_t kPages[][256];

// A base followed by a mark whose composed output differs from the two converted one by one.
struct Composition {
    uint16_t base;
    uint16_t mark;
    uint16_t bytes;  // coded as in kPages
};

// Sorted by base, then mark. No mark is also the base of a composition.
extern const Composition kCompositions[];
extern const size_t kCompositionCount;
// Bounds of every mark in kCompositions: a unit outside them never composes.
extern const uint16_t kLowestMark;
extern const uint16_t kHighestMark;

}  // namespace cp936

}  // namespace brenvik
