// UTF-8 to the wire coding of a short message: ASCII or UCS-2.
#include "mo_text.h"

#include <vector>

#include "cxx/utf8.h"

namespace brenvik::sim {

namespace {

// Decodes UTF-8 into code points; each byte that does not begin a well-formed sequence becomes
// '?'.
std::vector<uint32_t> DecodeUtf8(const std::string& text, bool& invalid) {
    std::vector<uint32_t> points;
    for (size_t i = 0; i < text.size();) {
        char32_t point = 0;
        if (!utf8::Decode(text, i, &point, &i)) {
            invalid = true;
            points.push_back('?');
            ++i;
            continue;
        }
        points.push_back(point);
    }
    return points;
}

}  // namespace

MoContent EncodeMoText(const std::string& utf8) {
    MoContent content;
    std::vector<uint32_t> points = DecodeUtf8(utf8, content.invalid);
    bool ascii = true;
    for (uint32_t point : points) ascii = ascii && point < 0x80;
    content.msgFmt = ascii ? 0 : 8;
    size_t width = ascii ? 1 : 2;
    for (uint32_t point : points) {
        if (content.length + width > sizeof content.bytes) {
            content.cut = true;
            break;
        }
        if (ascii) {
            content.bytes[content.length++] = static_cast<uint8_t>(point);
            continue;
        }
        // UCS-2 has no surrogate pairs: characters beyond the basic plane cannot be sent.
        if (point > 0xFFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            content.invalid = true;
            point = '?';
        }
        content.bytes[content.length++] = static_cast<uint8_t>(point >> 8);
        content.bytes[content.length++] = static_cast<uint8_t>(point);
    }
    return content;
}

}  // namespace brenvik::sim
