// Gateway bytes made safe for JSON without losing them.
#include "sending/gateway_text.h"

#include "sending/report_matching.h"

namespace brenvik::relay {

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when none starts there.
size_t SequenceLength(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
    unsigned char second = byte(at + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;
    if (lead == 0xED && second > 0x9F) return 0;
    if (lead == 0xF0 && second < 0x90) return 0;
    if (lead == 0xF4 && second > 0x8F) return 0;
    return length;
}

}  // namespace

void PutGatewayText(nlohmann::json& object, const std::string& name, std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    bool replaced = false;
    for (size_t at = 0; at < bytes.size();) {
        size_t length = SequenceLength(bytes, at);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            replaced = true;
            ++at;
        } else {
            text.append(bytes.substr(at, length));
            at += length;
        }
    }
    object[name] = std::move(text);
    if (replaced)
        object[name + "_hex"] =
            ToHex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string JsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brenvik::relay
