// Logging a session in: the CMPP_CONNECT it sends, what the answer to it means, and the pace of
// the attempts that follow a lost link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/session/session_settings.h"
#include "protocol/protocol_version.h"
#include "protocol/wire.h"

namespace brenvik {

// The 39-byte CMPP_CONNECT: the account's first 6 characters, the MD5 authenticator over the
// account, 9 zero bytes, the secret and the timestamp of now, the version's Version byte and the
// timestamp as a number. The one timestamp serves both, so they always agree.
void BuildLoginPacket(ProtocolVersion version, const char (&sourceAddr)[12], const char (&sharedSecret)[20],
                      const CalendarTime& now, uint32_t sequenceId, uint8_t (&packet)[wire::kConnectLength]);

struct LoginAnswer {
    enum class Kind : uint8_t {
        Accepted,      // Status 0 in this version's shape
        Refused,       // another Status in this version's shape
        OtherVersion,  // the other version's shape (33 bytes to a 2.0 login, 30 to a 3.0 one): no login
        Malformed,     // not a CMPP_CONNECT_RESP of either shape
    };
    Kind kind = Kind::Malformed;
    uint32_t status = 0;  // as sent: a byte on 2.0, four bytes on 3.0 (in the shape it came in)
};

// The first packet on a new connection, which must be the answer to its CMPP_CONNECT.
LoginAnswer ReadLoginAnswer(ProtocolVersion version, const uint8_t* packet, size_t length);

// The wait before the next connection attempt once a link is gone: none after a link that did
// real work (an answer came, or it stayed logged in for linkProvenMs); otherwise the back-off,
// reconnectFirstDelayMs doubling up to reconnectMaxDelayMs, so a gateway that accepts and drops
// at once is not flooded with logins.
class ReconnectPacing {
public:
    void Configure(const SessionTiming& timing) {
        timing_ = timing;
        delayMs_ = timing.reconnectFirstDelayMs;
    }
    // The link did real work: an answer to a submission, a link test, a delivery answered.
    void Worked() { worked_ = true; }
    void LoggedIn(int64_t nowMs) {
        loggedIn_ = true;
        loggedInAtMs_ = nowMs;
    }
    // The login ended before the link did (a refusal on the logged-in link): its time proves
    // nothing.
    void LoggedOut() { loggedIn_ = false; }
    // The link is gone at nowMs: the delay before the next attempt.
    int64_t Lost(int64_t nowMs);

private:
    SessionTiming timing_;
    int64_t delayMs_ = 1000;
    int64_t loggedInAtMs_ = 0;
    bool loggedIn_ = false;
    bool worked_ = false;
};

}  // namespace brenvik
