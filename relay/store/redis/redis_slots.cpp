// Slots, routing keys, redirections and the slot map.
#include "store/redis/redis_slots.h"

#include <algorithm>
#include <cctype>

namespace brenvik::relay {

namespace {

// CRC16-CCITT (XMODEM): polynomial 0x1021, initial value 0, as Redis Cluster hashes keys.
uint16_t Crc16(std::string_view data) {
    // Keys are hashed a byte at a time: each byte is folded into the high half of the register,
    // then shifted through bit by bit. The text 123456789 gives 0x31C3, which is a handy check
    // after a change here.
    uint16_t crc = 0;
    for (unsigned char byte : data) {
        crc = static_cast<uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// above 127 can be.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool ParsePort(std::string_view text, uint16_t& port) {
    // Five digits at most keep the sum below 100000, so it cannot overflow. 70000 passes this test
    // and is refused by the range check after the loop.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

int KeySlot(std::string_view key) {
    size_t open = key.find('{');
    if (open != std::string_view::npos) {
        // An empty tag does not count: {}abc is hashed whole, while brenvik:{a}:x and
        // brenvik:{a}:y are both hashed as a and share a slot.
        size_t close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
    }
    // The mask equals modulo 16384 because the slot count is a power of two; it would not for
    // another kind of number.
    return Crc16(key) & (kSlotCount - 1);
}

std::optional<std::string> CommandKey(const std::vector<std::string>& command) {
    if (command.size() < 2) return std::nullopt;
    const std::string name = Upper(command[0]);
    if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO") {
        // The layout is EVALSHA, sha, key count, keys, so the count stands at 2 and the first key
        // at 3.
        if (command.size() < 4 || command[2] == "0") return std::nullopt;
        return command[3];
    }
    if (name == "XREAD" || name == "XREADGROUP") {
        // The search stops one short of the end, so a STREAMS with nothing after it finds no key
        // rather than reading past the command.
        for (size_t i = 1; i + 1 < command.size(); ++i)
            if (Upper(command[i]) == "STREAMS") return command[i + 1];
        return std::nullopt;
    }
    if (name == "XINFO" || name == "XGROUP") {
        if (command.size() < 3) return std::nullopt;
        return command[2];
    }
    static const char* const kNoKey[] = {"SCRIPT", "CONFIG", "PING",   "INFO",    "CLUSTER", "AUTH",
                                         "SELECT", "CLIENT", "ASKING", "MONITOR", "HELLO",   "WAIT"};
    for (const char* none : kNoKey)
        if (name == none) return std::nullopt;
    // For commands with several keys, such as EXISTS, this is the first one; the others must share
    // its slot.
    return command[1];
}

std::optional<Redirect> ParseRedirect(std::string_view error) {
    Redirect redirect;
    if (error.rfind("MOVED ", 0) == 0) {
        error.remove_prefix(6);
    } else if (error.rfind("ASK ", 0) == 0) {
        redirect.ask = true;
        error.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    size_t space = error.find(' ');
    // At most five digits keep the slot number from overflowing before it is held against
    // kSlotCount.
    if (space == std::string_view::npos || space == 0 || space > 5) return std::nullopt;
    int slot = 0;
    for (char c : error.substr(0, space)) {
        if (c < '0' || c > '9') return std::nullopt;
        slot = slot * 10 + (c - '0');
    }
    if (slot >= kSlotCount) return std::nullopt;
    std::string_view address = error.substr(space + 1);
    // The last colon parts host from port, so an IPv6 address keeps its own: ::1:6381 gives host
    // ::1 and port 6381.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!ParsePort(address.substr(colon + 1), redirect.port)) return std::nullopt;
    redirect.slot = slot;
    redirect.host = std::string(address.substr(0, colon));
    return redirect;
}

void SlotMap::Single(NodeAddress node) {
    nodes_ = {std::move(node)};
    slots_.fill(0);
}

// Nodes are only appended here, so the indexes already written in slots_ stay right when a new
// node turns up.
int SlotMap::IndexOf(const NodeAddress& node) {
    auto found = std::find(nodes_.begin(), nodes_.end(), node);
    if (found != nodes_.end()) return static_cast<int>(found - nodes_.begin());
    nodes_.push_back(node);
    return static_cast<int>(nodes_.size() - 1);
}

bool SlotMap::Load(const redisReply* reply) {
    // Each range: start, end, then the master as [host, port, id ...], then its replicas.
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) return false;
    // The ranges are gathered first and applied after the loop, so a malformed range late in the
    // reply leaves the old map in place.
    std::vector<std::pair<std::pair<int, int>, NodeAddress>> ranges;
    for (size_t i = 0; i < reply->elements; ++i) {
        const redisReply* range = reply->element[i];
        if (range->type != REDIS_REPLY_ARRAY || range->elements < 3) return false;
        const redisReply* from = range->element[0];
        const redisReply* to = range->element[1];
        const redisReply* master = range->element[2];
        if (from->type != REDIS_REPLY_INTEGER || to->type != REDIS_REPLY_INTEGER || from->integer < 0 ||
            to->integer >= kSlotCount || from->integer > to->integer || master->type != REDIS_REPLY_ARRAY ||
            master->elements < 2 || master->element[0]->type != REDIS_REPLY_STRING ||
            master->element[1]->type != REDIS_REPLY_INTEGER || master->element[1]->integer <= 0 ||
            master->element[1]->integer > 65535)
            return false;
        ranges.push_back({{static_cast<int>(from->integer), static_cast<int>(to->integer)},
                          {std::string(master->element[0]->str, master->element[0]->len),
                           static_cast<uint16_t>(master->element[1]->integer)}});
    }
    // Slots that no range covers stay at -1. nodes_ is not cleared, so a node known before keeps
    // its index across a reload.
    slots_.fill(-1);
    for (const auto& [range, node] : ranges) {
        int index = IndexOf(node);
        for (int slot = range.first; slot <= range.second; ++slot)
            slots_[static_cast<size_t>(slot)] = static_cast<int16_t>(index);
    }
    return true;
}

// A slot outside 0 to 16383 is ignored, as it would write outside the array.
void SlotMap::Move(int slot, const NodeAddress& node) {
    if (slot < 0 || slot >= kSlotCount) return;
    slots_[static_cast<size_t>(slot)] = static_cast<int16_t>(IndexOf(node));
}

}  // namespace brenvik::relay
