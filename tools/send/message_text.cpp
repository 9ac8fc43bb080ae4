// UTF-8 to ASCII or UCS-2 content, refusing what cannot be sent faithfully.
#include "message_text.h"

#include "cxx/utf8.h"

namespace brenvik::send {

bool EncodeMessageText(const std::string& utf8, MessageContent& content, std::string& error) {
    std::u16string units;
    bool ascii = true;
    for (size_t i = 0; i < utf8.size();) {
        char32_t point = 0;
        if (!utf8::Decode(utf8, i, &point, &i)) {
            error = "--text is not valid UTF-8";
            return false;
        }
        if (point > 0xFFFF) {
            error = "--text has a character UCS-2 cannot carry (beyond U+FFFF)";
            return false;
        }
        ascii = ascii && point < 0x80;
        units.push_back(static_cast<char16_t>(point));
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
