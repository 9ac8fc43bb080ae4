// UTF-8 to the wire coding of a short message: ASCII or UCS-2.
#include "mo_text.h"

#include <vector>

namespace brenvik::sim {

namespace {

// Decodes UTF-8 into code points; malformed sequences become '?'.
std::vector<uint32_t> DecodeUtf8(const std::string& text, bool& invalid) {
    std::vector<uint32_t> points;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        uint8_t lead = bytes[i];
        int extra = lead < 0x80             ? 0
                    : (lead & 0xE0) == 0xC0 ? 1
                    : (lead & 0xF0) == 0xE0 ? 2
                    : (lead & 0xF8) == 0xF0 ? 3
                                            : -1;
        uint32_t point = extra == 0   ? lead
                         : extra == 1 ? lead & 0x1F
                         : extra == 2 ? lead & 0x0F
                                      : lead & 0x07;
        bool ok = extra >= 0 && i + extra < n;
        for (int k = 1; ok && k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) ok = false;
            point = point << 6 | (bytes[i + k] & 0x3F);
        }
        if (!ok) {
            invalid = true;
            points.push_back('?');
            ++i;
            continue;
        }
        points.push_back(point);
        i += 1 + extra;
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
