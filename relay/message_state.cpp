// State names and the rules that combine and explain them.
#include "message_state.h"

#include <algorithm>

namespace brenvik::relay {

std::string_view StateName(State state) {
    switch (state) {
        case State::Queued:
            return "queued";
        case State::Sending:
            return "sending";
        case State::Accepted:
            return "accepted";
        case State::Refused:
            return "refused";
        case State::Delivered:
            return "delivered";
        case State::Undelivered:
            return "undelivered";
        case State::NoReport:
            return "no_report";
        case State::Unknown:
            return "unknown";
    }
    return "invalid";
}

std::optional<State> StateFromName(std::string_view name) {
    for (State state : kAllStates)
        if (StateName(state) == name) return state;
    return std::nullopt;
}

bool IsFinal(State state, bool reportWanted) {
    switch (state) {
        case State::Queued:
        case State::Sending:
            return false;
        case State::Accepted:
            return !reportWanted;
        default:
            return true;
    }
}

State CombinedState(std::span<const State> recipients, bool reportWanted) {
    if (recipients.empty()) return State::Queued;
    // Moving states in the order a message passes through them.
    for (State moving : {State::Queued, State::Sending, State::Accepted})
        if (!IsFinal(moving, reportWanted) &&
            std::find(recipients.begin(), recipients.end(), moving) != recipients.end())
            return moving;
    // Final: the worst outcome wins, so a partial failure is never shown as success.
    for (State worst : {State::Refused, State::Unknown, State::Undelivered, State::NoReport, State::Delivered,
                        State::Accepted})
        if (std::find(recipients.begin(), recipients.end(), worst) != recipients.end()) return worst;
    return recipients.front();
}

std::string_view ResultMeaning(int error) {
    switch (error) {
        case 0:
            return "accepted";
        case 1:
            return "bad message structure";
        case 2:
            return "bad Command_Id";
        case 3:
            return "repeated sequence number";
        case 4:
            return "bad message length";
        case 5:
            return "bad tariff code";
        case 6:
            return "message too long";
        case 7:
            return "bad service code";
        case 8:
            return "flow control";
        case 5001:
            return "not stored: the window stayed full";
        case 5002:
            return "not sent: the link broke";
        case 5003:
            return "no answer in time";
        case 5008:
            return "refused by the gateway with a Result above 255";
        default:
            return error > 0 && error < 5000 ? "refused by the gateway" : "refused by the library";
    }
}

}  // namespace brenvik::relay
