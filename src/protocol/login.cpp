// Logging in with CMPP_CONNECT and its MD5 authenticator, and ending with CMPP_TERMINATE.
//
// AuthenticatorSource = MD5(Source_Addr + 9 zero bytes + shared secret + timestamp), where the
// timestamp is the local time as the ten digits MMDDHHMMSS. The same timestamp text, read as a
// number, travels in the packet, so the gateway can recompute the digest.
#include <cstdlib>
#include <cstring>

#include "client/cmpp_client.h"
#include "platform/clock.h"
#include "protocol/md5.h"
#include "protocol/secure_zero.h"
#include "protocol/wire.h"

namespace brenvik {

namespace {

constexpr size_t kSourceAddrOffset = 12;
constexpr size_t kSourceAddrWidth = 6;
constexpr size_t kAuthenticatorOffset = 18;
constexpr size_t kVersionOffset = 34;
constexpr size_t kTimestampOffset = 35;  // not on a 4-byte boundary: the packet is a byte sequence
constexpr uint8_t kProtocolVersion = 0x20;
constexpr size_t kStatusOffset = 12;

void BuildConnect(uint8_t (&packet)[wire::kConnectLength], const char* sourceAddr, const uint8_t digest[16],
                  const char* timestamp, uint32_t sequenceId) {
    std::memset(packet, 0, sizeof packet);
    wire::WriteHeader(packet, wire::kConnectLength, wire::kConnect, sequenceId);
    std::memcpy(packet + kSourceAddrOffset, sourceAddr, ::strnlen(sourceAddr, kSourceAddrWidth));
    std::memcpy(packet + kAuthenticatorOffset, digest, 16);
    packet[kVersionOffset] = kProtocolVersion;
    wire::WriteU32(packet + kTimestampOffset, static_cast<uint32_t>(std::strtoul(timestamp, nullptr, 10)));
}

}  // namespace

void CmppClient::MakeTimestamp(char timestamp[11]) {
    // "%02d%02d%02d%02d%02d" of month, day, hour, minute and second.
    platform::LocalTime now = platform::LocalNow();
    const int parts[5] = {now.month, now.day, now.hour, now.minute, now.second};
    for (int i = 0; i < 5; ++i) {
        timestamp[2 * i] = static_cast<char>('0' + parts[i] / 10 % 10);
        timestamp[2 * i + 1] = static_cast<char>('0' + parts[i] % 10);
    }
    timestamp[10] = '\0';
}

void CmppClient::MakeAuthenticator(uint8_t digest[16], char timestamp[11]) {
    uint8_t input[50] = {};
    size_t sourceLength = ::strnlen(sourceAddr, sizeof sourceAddr - 1);
    size_t secretLength = ::strnlen(sharedSecret, sizeof sharedSecret - 1);
    std::memcpy(input, sourceAddr, sourceLength);
    // The terminator of Source_Addr and the 8 bytes after it stay zero: the 9 zero bytes.
    size_t at = sourceLength + 9;
    std::memcpy(input + at, sharedSecret, secretLength);
    at += secretLength;
    MakeTimestamp(timestamp);
    std::memcpy(input + at, timestamp, 10);
    at += 10;

    Md5Context md5;
    md5.Md5Init();
    md5.Md5Update(input, at);
    md5.Md5Final();
    md5.Md5Digest(digest);
    SecureZero(input, sizeof input);  // it held the shared secret
}

int32_t CmppClient::Login() {
    uint8_t digest[16];
    char timestamp[11];
    MakeAuthenticator(digest, timestamp);
    uint8_t packet[wire::kConnectLength];
    BuildConnect(packet, sourceAddr, digest, timestamp, NextSequence());
    if (SendPacket(packet, sizeof packet) != static_cast<long>(sizeof packet)) {
        CloseGatewaySocket();
        return -1;
    }
    // The answer is read whole, however the stream splits it, within the login time-out.
    switch (ReceiveBytes(packet, wire::kConnectRespLength, timing_.loginAnswerMs)) {
        case IoResult::Complete:
            // Status 0 accepts; any other value is the refusal, as a signed byte (0xFF gives -1).
            return static_cast<int8_t>(packet[kStatusOffset]);
        case IoResult::Failed:
            CloseGatewaySocket();
            return -1;
        default:
            return -1;
    }
}

long CmppClient::Relogin() {
    uint8_t digest[16];
    char timestamp[11];
    MakeAuthenticator(digest, timestamp);
    uint32_t sequenceId = NextSequence();
    // Held from the connect to the CMPP_CONNECT, so nothing of the sender or keep-alive thread
    // reaches the new connection before the login does.
    platform::LockGuard hold(sendLock);
    if (ConnectGateway() != 0) return platform::kSocketError;
    uint8_t packet[wire::kConnectLength];
    BuildConnect(packet, sourceAddr, digest, timestamp, sequenceId);
    if (SendPacket(packet, sizeof packet) != static_cast<long>(sizeof packet)) {
        CloseGatewaySocket();
        return platform::kSocketError;
    }
    return static_cast<long>(sizeof packet);
}

long CmppClient::SendTerminate() {
    uint8_t packet[wire::kHeaderSize];
    wire::WriteHeader(packet, wire::kHeaderSize, wire::kTerminate, NextSequence());
    return SendPacket(packet, sizeof packet);
}

}  // namespace brenvik
