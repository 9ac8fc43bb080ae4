// Event cursors: their text, and the order of stream entry ids.
#include "store/redis/redis_event_cursor.h"

#include <cstdint>
#include <cstdlib>

namespace brenvik::relay {

// Turns a cursor into a map of accounts and stream positions and back, and checks and orders the
// entry ids. ParseEventCursor lets in only ids that StreamId accepts. StreamIdBefore checks
// nothing itself, so its ids must have passed StreamId. FormatEventCursor writes accounts in the
// map's order, so equal positions give equal text.
bool StreamId(const std::string& text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == text.size() || dash > 20 ||
        text.size() - dash - 1 > 20)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != dash && (text[i] < '0' || text[i] > '9')) return false;
    return true;
}

bool StreamIdBefore(const std::string& a, const std::string& b) {
    // Compares the two halves as numbers: as text, "10-0" would come before "9-0".
    auto split = [](const std::string& id) {
        size_t dash = id.find('-');
        return std::pair<uint64_t, uint64_t>{std::strtoull(id.substr(0, dash).c_str(), nullptr, 10),
                                             std::strtoull(id.substr(dash + 1).c_str(), nullptr, 10)};
    };
    return split(a) < split(b);
}

std::optional<EventPositions> ParseEventCursor(const std::string& text) {
    EventPositions positions;
    size_t at = 0;
    while (at < text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        std::string part = text.substr(at, comma - at);
        size_t colon = part.find(':');
        if (colon == std::string::npos || colon == 0) return std::nullopt;
        std::string name = part.substr(0, colon), id = part.substr(colon + 1);
        if (!StreamId(id) || !positions.emplace(name, id).second) return std::nullopt;
        at = comma + 1;
        // Without this the loop would end here and take "a:1-0," as valid.
        if (comma + 1 == text.size()) return std::nullopt;  // a trailing comma
    }
    return positions;
}

std::string FormatEventCursor(const EventPositions& positions) {
    std::string text;
    for (const auto& [account, id] : positions) {
        if (id == "0-0") continue;
        if (!text.empty()) text += ',';
        text += account + ":" + id;
    }
    return text;
}

}  // namespace brenvik::relay
