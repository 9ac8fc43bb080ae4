// Reading and writing single UTF-8 sequences, strictly (RFC 3629: no overlong forms, no
// surrogates, nothing beyond U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brenvik::utf8 {

// Reads the sequence at text[at]: its code point into *codePoint and the index after it into
// *next. False when the bytes there are not a well-formed sequence.
inline bool Decode(std::string_view text, size_t at, char32_t* codePoint, size_t* next) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    if (lead < 0x80) {
        *codePoint = lead;
        *next = at + 1;
        return true;
    }
    size_t extra = 0;
    char32_t value = 0;
    char32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, value = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, value = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, value = lead & 0x07, lowest = 0x10000;
    } else {
        return false;  // a continuation byte, C0/C1 (always overlong) or F5 and above
    }
    if (text.size() - at <= extra) return false;
    for (size_t i = 1; i <= extra; ++i) {
        const uint8_t continuation = byte(at + i);
        if ((continuation & 0xC0) != 0x80) return false;
        value = value << 6 | (continuation & 0x3F);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *codePoint = value;
    *next = at + 1 + extra;
    return true;
}

inline constexpr size_t EncodedLength(char32_t codePoint) {
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

// Writes the sequence of a valid code point; returns its length.
inline size_t Encode(char32_t codePoint, char* out) {
    const size_t length = EncodedLength(codePoint);
    if (length == 1) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    static constexpr uint8_t kLeadMarks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (size_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
        codePoint >>= 6;
    }
    out[0] = static_cast<char>(kLeadMarks[length] | codePoint);
    return length;
}

}  // namespace brenvik::utf8
