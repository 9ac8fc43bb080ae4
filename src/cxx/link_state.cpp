// The link-state and log hooks of the C++ interface: what the engine raises about its link, as
// views and as one line of log per event. No secret and no message content ever reaches a line.
#include <string>

#include "brenvik/client.hpp"
#include "cxx/client_impl.h"

namespace brenvik {

const char* ToString(LinkState state) {
    switch (state) {
        case LinkState::Connecting:
            return "connecting";
        case LinkState::LoggedIn:
            return "logged in";
        case LinkState::Refused:
            return "login refused";
        case LinkState::Lost:
            return "link lost";
        case LinkState::ReconnectScheduled:
            return "reconnect scheduled";
    }
    // Reached when the value matches no enumerator, which can happen because OnLinkEvent casts the
    // engine's number without checking it.
    return "unknown";
}

const char* ToString(LinkLoss reason) {
    switch (reason) {
        case LinkLoss::None:
            return "none";
        case LinkLoss::ClosedByGateway:
            return "closed by the gateway";
        case LinkLoss::ReadFailed:
            return "read failed";
        case LinkLoss::WriteFailed:
            return "write failed";
        case LinkLoss::ProtocolError:
            return "protocol error";
        case LinkLoss::Stalled:
            return "a packet stalled";
        case LinkLoss::LoginRefused:
            return "login refused";
        case LinkLoss::ConnectFailed:
            return "connect failed";
        case LinkLoss::LinkTestsUnanswered:
            return "link tests unanswered";
        case LinkLoss::OtherVersion:
            return "the login was answered in the other version's shape";
        case LinkLoss::LoginUnanswered:
            return "no answer to the login in time";
    }
    // As with the states, a number outside the enum still gets a text, so callers can append the
    // result without testing for null.
    return "unknown";
}

// Takes a plain int because the status comes from the wire or may be missing: 9 gives "other
// error", while -1 or 256, which no single byte can hold, gives "no answer".
const char* LoginStatusText(int status) {
    switch (status) {
        case 0:
            return "accepted";
        case 1:
            return "message structure error";
        case 2:
            return "illegal source address";
        case 3:
            return "authentication failed";
        case 4:
            return "version not supported";
        case 5:
            return "other error (often: too many links)";
        default:
            return status >= 0 && status <= 255 ? "other error" : "no answer";
    }
}

const char* ToString(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "error";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Info:
            return "info";
        case LogLevel::Debug:
            return "debug";
    }
    return "unknown";
}

// Passes every level on unfiltered, and drops the line when no hook is set. The view points into
// the caller's string, so a hook that keeps the line must copy it.
void Client::Impl::Log(LogLevel level, std::string_view line) const {
    if (options.onLog) options.onLog(level, line);
}

// Receives the client as an untyped pointer, so self must be a Client::Impl. It fills the view
// first, hands it to the state hook, then builds the log line from the same view.
void Client::Impl::OnLinkEvent(void* self, const LinkEvent& event) {
    auto* impl = static_cast<Impl*>(self);
    LinkStateView view;
    view.link = impl->linkIndex;
    // Converted by number, which holds only while both enums keep the same order; the
    // static_asserts at the end of the file guard this and the next cast.
    view.state = static_cast<LinkState>(event.state);
    view.reason = static_cast<LinkLoss>(event.reason);
    view.status = event.status;
    // Set for a refusal only, and before the hooks run, since both the state hook and the Refused
    // log line read it.
    if (view.state == LinkState::Refused) view.statusText = LoginStatusText(event.status);
    view.delay = std::chrono::milliseconds(event.delayMs);
    if (impl->options.onLinkState) impl->options.onLinkState(view);
    // Leaves before any string is built, so an application without a log hook pays nothing for the
    // text below.
    if (!impl->options.onLog) return;

    std::string line = "link " + std::to_string(view.link) + " " + impl->options.host + ":" +
                       std::to_string(impl->options.port) + ": ";
    // The level for cases that set none of their own, such as a successful login.
    LogLevel level = LogLevel::Info;
    switch (view.state) {
        case LinkState::Connecting:
            line += "connecting";
            level = LogLevel::Debug;
            break;
        case LinkState::LoggedIn:
            line += "logged in as " + impl->options.account;
            break;
        case LinkState::Refused:
            line += "login of " + impl->options.account + " refused with Status " + std::to_string(view.status) +
                    " (" + std::string(view.statusText) + ")";
            level = LogLevel::Error;
            break;
        case LinkState::Lost:
            if (view.reason == LinkLoss::OtherVersion) {
                // The most common set-up mistake: said in words that point at the fix.
                const char* other = impl->options.version == CmppVersion::V30 ? "2.0" : "3.0";
                // Names the version that is not configured: a client set to V30 is told to try
                // 2.0, any other to try 3.0.
                line += std::string("the gateway answered in CMPP ") + other + "'s shape: try --version " +
                        other + " (Status " + std::to_string(view.status) + ")";
                level = LogLevel::Error;
                break;
            }
            line += std::string("link lost: ") + ToString(view.reason);
            level = LogLevel::Warning;
            break;
        case LinkState::ReconnectScheduled:
            line += "reconnecting in " + std::to_string(view.delay.count()) + " ms";
            // A retry with no delay is logged at Debug only; a wait of 1 ms or more shows at Info.
            level = view.delay.count() == 0 ? LogLevel::Debug : LogLevel::Info;
            break;
    }
    // The one exit for all cases. A state outside the enum matches none of them and logs the
    // prefix alone, at Info.
    impl->Log(level, line);
}

}  // namespace brenvik

namespace brenvik {

// The engine's kinds and reasons are these, in this order.
static_assert(static_cast<int>(LinkEventKind::ReconnectScheduled) ==
              static_cast<int>(LinkState::ReconnectScheduled));
// A mismatch stops the build here, before the cast in OnLinkEvent could report one reason as
// another.
static_assert(static_cast<int>(LinkLossReason::LoginUnanswered) ==
              static_cast<int>(LinkLoss::LoginUnanswered));

}  // namespace brenvik
