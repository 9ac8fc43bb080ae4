#include "support/packets.h"

#include <cstdio>

namespace brenvik::test {

uint32_t ReadBe32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

void AppendBe32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

static void AppendBe64(Bytes& out, uint64_t value) {
    AppendBe32(out, static_cast<uint32_t>(value >> 32));
    AppendBe32(out, static_cast<uint32_t>(value));
}

void AppendField(Bytes& out, const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

Bytes MakePacket(uint32_t commandId, uint32_t sequenceId, const Bytes& body) {
    Bytes packet;
    AppendBe32(packet, static_cast<uint32_t>(12 + body.size()));
    AppendBe32(packet, commandId);
    AppendBe32(packet, sequenceId);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

Bytes MakeConnectResp(uint32_t sequenceId, uint8_t status) {
    Bytes body{status};
    AppendField(body, "", 16);  // AuthenticatorISMG
    body.push_back(0x20);       // Version
    return MakePacket(kConnectResp, sequenceId, body);
}

Bytes MakeSubmitResp(uint32_t sequenceId, uint64_t msgId, uint8_t result) {
    Bytes body;
    AppendBe64(body, msgId);
    body.push_back(result);
    return MakePacket(kSubmitResp, sequenceId, body);
}

Bytes MakeConnectResp30(uint32_t sequenceId, uint32_t status) {
    Bytes body;
    AppendBe32(body, status);
    AppendField(body, "", 16);  // AuthenticatorISMG
    body.push_back(0x30);       // Version
    return MakePacket(kConnectResp, sequenceId, body);
}

Bytes MakeSubmitResp30(uint32_t sequenceId, uint64_t msgId, uint32_t result) {
    Bytes body;
    AppendBe64(body, msgId);
    AppendBe32(body, result);
    return MakePacket(kSubmitResp, sequenceId, body);
}

Bytes MakeActiveTest(uint32_t sequenceId) { return MakePacket(kActiveTest, sequenceId); }

Bytes MakeDeliver(uint32_t sequenceId, const DeliverFields& f) {
    Bytes body;
    AppendBe64(body, f.msgId);
    AppendField(body, f.destId, 21);
    AppendField(body, f.serviceId, 10);
    body.push_back(0);  // TP_pid
    body.push_back(0);  // TP_udhi
    body.push_back(f.msgFmt);
    AppendField(body, f.srcTerminalId, 21);
    body.push_back(f.registeredDelivery);
    body.push_back(static_cast<uint8_t>(f.content.size()));
    body.insert(body.end(), f.content.begin(), f.content.end());
    AppendField(body, f.reserved, 8);
    return MakePacket(kDeliver, sequenceId, body);
}

Bytes MakeDeliver30(uint32_t sequenceId, const DeliverFields& f) {
    Bytes body;
    AppendBe64(body, f.msgId);
    AppendField(body, f.destId, 21);
    AppendField(body, f.serviceId, 10);
    body.push_back(0);  // TP_pid
    body.push_back(0);  // TP_udhi
    body.push_back(f.msgFmt);
    AppendField(body, f.srcTerminalId, 32);
    body.push_back(0);  // Src_terminal_type
    body.push_back(f.registeredDelivery);
    body.push_back(static_cast<uint8_t>(f.content.size()));
    body.insert(body.end(), f.content.begin(), f.content.end());
    AppendField(body, f.reserved, 20);  // LinkID
    return MakePacket(kDeliver, sequenceId, body);
}

Bytes MakeReportContent(uint64_t msgId, const std::string& stat, const std::string& destTerminalId,
                        uint32_t smscSequence) {
    Bytes content;
    AppendBe64(content, msgId);
    AppendField(content, stat, 7);
    AppendField(content, "2612220101", 10);  // Submit_time
    AppendField(content, "2612220102", 10);  // Done_time
    AppendField(content, destTerminalId, 21);
    AppendBe32(content, smscSequence);
    return content;
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    char piece[4];
    for (uint8_t b : bytes) {
        std::snprintf(piece, sizeof piece, "%02X ", b);
        text += piece;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace brenvik::test
