// The login packet, its answer, and the reconnect back-off.
#include "engine/session/session_login.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "protocol/login_packets.h"
#include "protocol/packet_codec.h"

namespace brenvik {

// The digest and the number in the packet both derive from one timestamp text, so now is rendered
// just once.
void BuildLoginPacket(ProtocolVersion version, const char (&sourceAddr)[12], const char (&sharedSecret)[20],
                      const CalendarTime& now, uint32_t sequenceId, uint8_t (&packet)[wire::kConnectLength]) {
    char timestamp[11];
    MakeTimestamp(now.month, now.day, now.hour, now.minute, now.second, timestamp);
    uint8_t digest[16];
    MakeAuthenticator(sourceAddr, sharedSecret, timestamp, digest);
    ConnectFields fields{};
    // Stops one byte short of the field, so the zeroed fields keep a closing NUL; the digest above
    // was given the uncut account.
    std::memcpy(fields.Source_Addr, sourceAddr, ::strnlen(sourceAddr, sizeof fields.Source_Addr - 1));
    std::memcpy(fields.AuthenticatorSource, digest, sizeof digest);
    // Base 10 is explicit because January to September start with a zero: 0102030405 becomes
    // 102030405, not an octal number.
    fields.Timestamp = static_cast<uint32_t>(std::strtoul(timestamp, nullptr, 10));
    codec::BuildConnect(version, fields, sequenceId, packet, sizeof packet);
}

LoginAnswer ReadLoginAnswer(ProtocolVersion version, const uint8_t* packet, size_t length) {
    LoginAnswer answer;
    if (length < wire::kHeaderSize || wire::ReadU32(packet + wire::kCommandIdOffset) != wire::kConnectResp)
        return answer;
    // Told apart by Total_Length, so an answer in the other version's shape is recognised as
    // such rather than read as a refusal or waited out.
    const bool v30 = version == ProtocolVersion::V30;
    const size_t own = v30 ? wire::kConnectRespLength30 : wire::kConnectRespLength;
    // Any length but this version's own is tried as the other shape.
    const ProtocolVersion shape =
        length == own ? version : (v30 ? ProtocolVersion::V20 : ProtocolVersion::V30);
    ConnectRespFields fields;
    if (codec::ParseConnectResp(shape, packet, length, fields) != codec::ParseResult::Ok) return answer;
    // Set for the other version's shape too, so a status of 0 means a login only together with
    // Accepted.
    answer.status = fields.Status;
    if (shape != version) {
        answer.kind = LoginAnswer::Kind::OtherVersion;
    } else {
        answer.kind = fields.Status == 0 ? LoginAnswer::Kind::Accepted : LoginAnswer::Kind::Refused;
    }
    return answer;
}

int64_t ReconnectPacing::Lost(int64_t nowMs) {
    // Judged before both flags are cleared, since the next link must prove itself afresh.
    const bool proven = worked_ || (loggedIn_ && nowMs - loggedInAtMs_ >= timing_.linkProvenMs);
    worked_ = false;
    loggedIn_ = false;
    if (proven) {
        delayMs_ = timing_.reconnectFirstDelayMs;
        return 0;
    }
    const int64_t delay = delayMs_;
    // With 1000 and 30000 ms, unproven links in a row wait 1000, 2000, 4000, 8000, 16000, then
    // 30000 each time.
    delayMs_ = std::min(delay * 2, timing_.reconnectMaxDelayMs);
    return delay;
}

}  // namespace brenvik
