// Event JSON shared by the stores.
#include "store/event_json.h"

#include "sending/gateway_text.h"

namespace brenvik::relay {

nlohmann::json MoEvent(const IncomingMessage& message, int64_t atMs) {
    nlohmann::json event = {{"type", "mo"},
                            {"account", message.account},
                            {"fmt", message.fmt},
                            {"parts_total", message.partsTotal},
                            {"parts_received", message.partsReceived},
                            {"at_ms", atMs}};
    PutGatewayText(event, "from", message.from);
    PutGatewayText(event, "to", message.to);
    PutGatewayText(event, "service_id", message.serviceId);
    if (message.hex.empty())
        PutGatewayText(event, "text", message.text);
    else
        event["hex"] = message.hex;
    return event;
}

std::string EventWithCursor(const std::string& cursor, const std::string& body) {
    // body is "{...}": its opening brace gives way to the head, and "{}" adds no comma.
    return "{\"cursor\":\"" + cursor + "\",\"event_id\":\"" + cursor + "\"" + (body.size() > 2 ? "," : "") +
           body.substr(1);
}

}  // namespace brenvik::relay
