// Converting the library's views (valid only during the callback) into owned store records.
#include "sending/report_matching.h"

#include <algorithm>

namespace brenvik::relay {

StatusReport ReportFromView(const ReportView& view) {
    return {std::string(view.msgId), std::string(view.stat), std::string(view.submitTime),
            std::string(view.doneTime)};
}

IncomingMessage IncomingFromView(const std::string& account, const DeliverView& view) {
    IncomingMessage message;
    message.account = account;
    message.from = std::string(view.srcTerminalId);
    message.to = std::string(view.destId);
    message.serviceId = std::string(view.serviceId);
    message.fmt = view.msgFmt;
    message.partsTotal = view.partsTotal;
    message.partsReceived = view.partsReceived;
    // Sorted first because std::unique drops only neighbouring equals: acks with ids 7, 5, 7 are
    // stored as "5,7".
    std::vector<uint64_t> ids;
    for (const DeliveryAck& ack : view.acks) ids.push_back(ack.msgId);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint64_t id : ids) {
        if (!message.deliveries.empty()) message.deliveries += ',';
        message.deliveries += std::to_string(id);
    }
    DecodedText decoded;
    if (!view.udhi) decoded = ContentToUtf8(view.msgFmt, view.content);
    // Exactly one of text and hex is filled. Content flagged udhi is never decoded, as header
    // bytes may precede its text; testing the flag again keeps the untouched decoded from being
    // taken for a result.
    if (!view.udhi && decoded)
        message.text = std::move(decoded.text);
    else
        message.hex = ToHex(view.content);
    return message;
}

std::string ToHex(std::span<const uint8_t> bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // High four bits first, so 0x4f gives "4f", the order FromHex reads back.
    for (uint8_t byte : bytes) text += kDigits[byte >> 4], text += kDigits[byte & 15];
    return text;
}

// An odd length returns before out is touched, while a bad digit leaves in out the bytes converted
// before it, so out counts only when true comes back. Empty text is true with out empty.
bool FromHex(std::string_view text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]), low = digit(text[i + 1]);
        // Tested before the shift, since -1 would otherwise be merged into a byte.
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

}  // namespace brenvik::relay
