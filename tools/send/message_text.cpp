// UTF-8 to ASCII or UCS-2 content, refusing what cannot be sent faithfully.
#include "message_text.h"

namespace brenvik::send {

bool EncodeMessageText(const std::string& utf8, MessageContent& content, std::string& error) {
    std::u16string units;
    bool ascii = true;
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    for (size_t i = 0, n = utf8.size(); i < n;) {
        unsigned lead = s[i];
        int extra = lead < 0x80             ? 0
                    : (lead & 0xE0) == 0xC0 ? 1
                    : (lead & 0xF0) == 0xE0 ? 2
                    : (lead & 0xF8) == 0xF0 ? 3
                                            : -1;
        if (extra < 0) {
            error = "--text is not valid UTF-8";
            return false;
        }
        unsigned point = extra == 0 ? lead : lead & (0x3Fu >> extra);
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
                error = "--text is not valid UTF-8";
                return false;
            }
            point = point << 6 | (s[i + k] & 0x3Fu);
        }
        if (point > 0xFFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            error = "--text has a character UCS-2 cannot carry (beyond U+FFFF)";
            return false;
        }
        ascii = ascii && point < 0x80;
        units.push_back(static_cast<char16_t>(point));
        i += static_cast<size_t>(extra) + 1;
    }
    content.bytes.clear();
    content.msgFmt = ascii ? 0 : 8;
    for (char16_t unit : units) {
        if (!ascii) content.bytes.push_back(static_cast<char>(unit >> 8));
        content.bytes.push_back(static_cast<char>(unit & 0xFF));
    }
    if (content.bytes.size() > 140) {
        error = "--text needs " + std::to_string(content.bytes.size()) + " bytes as " +
                (ascii ? "ASCII" : "UCS-2") + "; one message holds 140";
        return false;
    }
    return true;
}

}  // namespace brenvik::send
