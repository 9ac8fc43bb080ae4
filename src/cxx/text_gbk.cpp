// UTF-8 to and from GBK (Msg_Fmt 15) through the library's code page 936 table.
#include "brenvik/text.hpp"
#include "cxx/gbk_table.h"
#include "cxx/utf8.h"

namespace brenvik {

TextResult Utf8ToGbk(std::string_view utf8, std::span<uint8_t> out) {
    TextResult result;
    for (size_t at = 0; at < utf8.size();) {
        char32_t codePoint = 0;
        size_t next = 0;
        if (!utf8::Decode(utf8, at, &codePoint, &next)) return {TextError::InvalidUtf8, result.length, at};
        // Code page 936 has nothing beyond the Basic Multilingual Plane.
        const uint32_t code =
            codePoint > 0xFFFF ? gbk::kNone : gbk::FromUnit(static_cast<uint16_t>(codePoint));
        if (code == gbk::kNone) return {TextError::Unrepresentable, result.length, at};
        const size_t need = code < 0x100 ? 1 : 2;
        if (out.size() - result.length < need) return {TextError::OutputTooSmall, result.length, at};
        if (need == 2) out[result.length++] = static_cast<uint8_t>(code >> 8);
        out[result.length++] = static_cast<uint8_t>(code);
        at = next;
    }
    return result;
}

TextResult GbkToUtf8(std::span<const uint8_t> gbk, std::span<char> out) {
    TextResult result;
    for (size_t at = 0; at < gbk.size();) {
        uint32_t unit = gbk::SingleToUnit(gbk[at]);
        size_t next = at + 1;
        if (unit == gbk::kNone && at + 1 < gbk.size()) {
            unit = gbk::PairToUnit(gbk[at], gbk[at + 1]);
            next = at + 2;
        }
        if (unit == gbk::kNone) return {TextError::InvalidEncoding, result.length, at};
        if (out.size() - result.length < utf8::EncodedLength(unit)) {
            return {TextError::OutputTooSmall, result.length, at};
        }
        result.length += utf8::Encode(unit, out.data() + result.length);
        at = next;
    }
    return result;
}

}  // namespace brenvik
