// UTF-8 to and from UCS-2 (Msg_Fmt 8): big-endian 16-bit units, surrogate pairs beyond U+FFFF.
#include "brenvik/text.hpp"
#include "cxx/utf8.h"

namespace brenvik {

TextResult Utf8ToUcs2(std::string_view utf8, std::span<uint8_t> out) {
    TextResult result;
    size_t at = 0;
    const auto put = [&](uint16_t unit) {
        out[result.length++] = static_cast<uint8_t>(unit >> 8);
        out[result.length++] = static_cast<uint8_t>(unit);
    };
    while (at < utf8.size()) {
        char32_t codePoint = 0;
        size_t next = 0;
        if (!utf8::Decode(utf8, at, &codePoint, &next)) return {TextError::InvalidUtf8, result.length, at};
        const size_t need = codePoint > 0xFFFF ? 4 : 2;
        if (out.size() - result.length < need) return {TextError::OutputTooSmall, result.length, at};
        if (codePoint > 0xFFFF) {
            const char32_t offset = codePoint - 0x10000;
            put(static_cast<uint16_t>(0xD800 | offset >> 10));
            put(static_cast<uint16_t>(0xDC00 | (offset & 0x3FF)));
        } else {
            put(static_cast<uint16_t>(codePoint));
        }
        at = next;
    }
    return result;
}

TextResult Ucs2ToUtf8(std::span<const uint8_t> ucs2, std::span<char> out) {
    TextResult result;
    if (ucs2.size() % 2 != 0) return {TextError::InvalidEncoding, 0, ucs2.size() - 1};
    const auto unitAt = [&](size_t i) { return static_cast<uint16_t>(ucs2[i] << 8 | ucs2[i + 1]); };
    for (size_t at = 0; at < ucs2.size();) {
        const uint16_t unit = unitAt(at);
        char32_t codePoint = unit;
        size_t next = at + 2;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const uint16_t low = next < ucs2.size() ? unitAt(next) : 0;
            if (low < 0xDC00 || low > 0xDFFF) return {TextError::InvalidEncoding, result.length, at};
            codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
            next += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return {TextError::InvalidEncoding, result.length, at};
        }
        if (out.size() - result.length < utf8::EncodedLength(codePoint)) {
            return {TextError::OutputTooSmall, result.length, at};
        }
        result.length += utf8::Encode(codePoint, out.data() + result.length);
        at = next;
    }
    return result;
}

}  // namespace brenvik
