// The parts of an event's JSON that both stores write alike.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "store/store.h"

namespace brenvik::relay {

// The event of a message from the gateway (MO), as stored.
nlohmann::json MoEvent(const IncomingMessage& message, int64_t atMs);

// A stored body (a JSON object) as readers and webhooks see it: the cursor and the event's id in
// front of its own fields. The cursor doubles as the id, by which a webhook receiver drops repeats.
std::string EventWithCursor(const std::string& cursor, const std::string& body);

}  // namespace brenvik::relay
