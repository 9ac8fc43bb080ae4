// What the link is doing, as the engine tells an observer (the C++ interface's link-state and
// log hooks). Events are raised on the thread that sees them, with no lock of the library held.
#pragma once

#include <cstdint>

namespace brenvik {

enum class LinkEventKind : uint8_t {
    Connecting,           // a connection attempt begins
    LoggedIn,             // the gateway accepted the login
    Refused,              // the gateway refused the login (status holds its Status byte)
    Lost,                 // the link is gone (reason says why)
    ReconnectScheduled,   // the next attempt comes after delayMs
};

enum class LinkLossReason : uint8_t {
    None,
    ClosedByGateway,  // an orderly close from the other end
    ReadFailed,       // an error or reset while reading
    WriteFailed,      // a write failed or stalled
    ProtocolError,    // bytes that are no CMPP packet, or a login answer of the wrong shape
    Stalled,          // a packet begun and not finished in time
    LoginRefused,     // the link is given up after a refused login
    ConnectFailed,    // the connection could not be made
    LinkTestsUnanswered,  // the link tests sent on the idle link went unanswered
    OtherVersion,         // the login was answered in the other CMPP version's shape (status: its Status)
    LoginUnanswered,      // no whole answer to the login within the login time
};

struct LinkEvent {
    LinkEventKind state = LinkEventKind::Connecting;
    LinkLossReason reason = LinkLossReason::None;
    int32_t status = -1;  // the Status as sent, for LoggedIn, Refused and a loss for OtherVersion
    int32_t delayMs = 0;  // for ReconnectScheduled
};

using LinkEventHook = void (*)(void* user, const LinkEvent& event);

}  // namespace brenvik
