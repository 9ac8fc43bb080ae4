// The cursor over the accounts' event streams on Redis. Each account has a stream of its own (so
// that Redis Cluster keeps it on the account's shard), and a cursor names each account's position
// in its stream: "NAME:ID,NAME:ID", accounts still at the start left out, "" for every one at the
// start. Reading merges the streams by entry id, that is by time.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace brenvik::relay {

using EventPositions = std::map<std::string, std::string>;  // account, last entry id taken

// nullopt for text that is no cursor (a name without an id, an id that is no stream id, a name twice).
std::optional<EventPositions> ParseEventCursor(const std::string& text);
std::string FormatEventCursor(const EventPositions& positions);
// A stream entry id: two decimal numbers joined by a dash.
bool StreamId(const std::string& text);
// Entry ids in stream order.
bool StreamIdBefore(const std::string& a, const std::string& b);

}  // namespace brenvik::relay
