// Redis Cluster's routing, with no I/O: the slot of a key (CRC16 of its hash tag, modulo 16384),
// the key a command is routed by, the MOVED and ASK redirections, and the map of slots to the
// masters that serve them, read from CLUSTER SLOTS. A single server is the one-shard case: every
// slot on one node.
#pragma once

#include <hiredis/hiredis.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::relay {

inline constexpr int kSlotCount = 16384;

// The slot of a key: of the part between the first '{' and the next '}' when that is not empty,
// else of the whole key.
int KeySlot(std::string_view key);

// The key a command is routed by: the first of KEYS for EVAL and EVALSHA, the first stream of
// XREAD and XREADGROUP, the key after the subcommand for XINFO and XGROUP, else the first
// argument. nullopt for commands that name no key (SCRIPT, CONFIG, PING, INFO, CLUSTER ...).
std::optional<std::string> CommandKey(const std::vector<std::string>& command);

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
struct Redirect {
    bool ask = false;
    int slot = 0;
    std::string host;
    uint16_t port = 0;
};
std::optional<Redirect> ParseRedirect(std::string_view error);

struct NodeAddress {
    std::string host;
    uint16_t port = 0;
    bool operator==(const NodeAddress& other) const { return host == other.host && port == other.port; }
};

// Which node serves each slot: an index into nodes(), -1 for a slot no node serves.
class SlotMap {
public:
    // Every slot on this one node.
    void Single(NodeAddress node);
    // From a CLUSTER SLOTS reply: false (the map unchanged) when it is not one.
    bool Load(const redisReply* reply);
    // A MOVED: the slot is the node's from now on.
    void Move(int slot, const NodeAddress& node);
    int NodeOf(int slot) const { return slots_[static_cast<size_t>(slot)]; }
    // The node's index, added when it is new.
    int IndexOf(const NodeAddress& node);
    const std::vector<NodeAddress>& nodes() const { return nodes_; }

private:
    std::vector<NodeAddress> nodes_;
    std::array<int16_t, kSlotCount> slots_{};
};

}  // namespace brenvik::relay
