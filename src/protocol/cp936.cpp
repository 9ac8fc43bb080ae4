// UCS-2 to code page 936 conversion over the generated table in cp936_table.cpp.
#include "protocol/cp936.h"

#include <algorithm>

namespace brenvik {

namespace {

uint16_t Lookup(uint16_t unit) { return cp936::kPages[cp936::kPageIndex[unit >> 8]][unit & 0xFF]; }

// The composed output of base followed by mark, or 0 when the pair converts as two characters.
// No composition yields 0: a composed unit is never U+0000.
uint16_t Composed(uint16_t base, uint16_t mark) {
    if (mark < cp936::kLowestMark || mark > cp936::kHighestMark) return 0;  // most text stops here
    const cp936::Composition* first = cp936::kCompositions;
    const cp936::Composition* last = first + cp936::kCompositionCount;
    const cp936::Composition* found = std::lower_bound(
        first, last, cp936::Composition{base, mark, 0},
        [](const auto& a, const auto& b) { return a.base != b.base ? a.base < b.base : a.mark < b.mark; });
    return found != last && found->base == base && found->mark == mark ? found->bytes : 0;
}

uint16_t UnitAt(const uint8_t* text, size_t index) {
    return static_cast<uint16_t>(text[2 * index] << 8 | text[2 * index + 1]);
}

}  // namespace

size_t Ucs2ToGbk(uint8_t* text, size_t n) {
    const size_t units = n / 2;
    // Works in place without a copy: every unit read yields at most 2 bytes, so after i units
    // the output is at most 2 * i bytes long and never reaches a unit still to be read.
    size_t out = 0;
    for (size_t i = 0; i < units;) {
        uint16_t unit = UnitAt(text, i);
        uint16_t bytes = 0;
        if (i + 1 < units) bytes = Composed(unit, UnitAt(text, i + 1));
        if (bytes != 0) {
            i += 2;  // the base and its first mark; a second mark converts on its own
        } else {
            bytes = Lookup(unit);
            i += 1;
        }
        if (bytes >= 0x100) text[out++] = static_cast<uint8_t>(bytes >> 8);
        text[out++] = static_cast<uint8_t>(bytes);
    }
    text[out] = 0;
    return out;
}

}  // namespace brenvik
