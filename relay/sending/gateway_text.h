// Text fields from the gateway (a report's Stat and times, an MO's numbers and Service_Id) are
// bytes the relay does not choose: they go into events as JSON strings that are always valid
// UTF-8, with the raw bytes kept beside them when they were not.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brenvik::relay {

// object[name] = the text, each byte that is not part of valid UTF-8 replaced by U+FFFD; when
// one was, object[name + "_hex"] = the raw bytes in hex.
void PutGatewayText(nlohmann::json& object, const std::string& name, std::string_view bytes);

// The JSON text of an event or answer; never throws on a string that is not valid UTF-8 (such a
// byte becomes U+FFFD), since what reaches here must not stop the thread that writes it.
std::string JsonText(const nlohmann::json& value);

}  // namespace brenvik::relay
