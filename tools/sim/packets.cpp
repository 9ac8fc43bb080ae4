// Reading CMPP_SUBMIT and building every packet the simulator sends.
#include "packets.h"

#include <cstring>

namespace brenvik::sim {

namespace {

// CMPP_SUBMIT body offsets (from the start of the packet).
constexpr size_t kSubmitRegisteredDelivery = 22;
constexpr size_t kSubmitServiceId = 24;
constexpr size_t kSubmitSrcId = 107;
constexpr size_t kSubmitDestUsrTl = 128;
constexpr size_t kSubmitDestinations = 129;
constexpr int kMaxDestinations = 100;

}  // namespace

SubmitView ReadSubmit(const uint8_t* packet, size_t length) {
    SubmitView view;
    if (length < kSubmitDestinations) return view;
    int count = packet[kSubmitDestUsrTl];
    if (count < 1 || count > kMaxDestinations) return view;
    size_t lengthAt = kSubmitDestinations + kTerminalWidth * static_cast<size_t>(count);
    if (length < lengthAt + 1) return view;
    size_t contentLength = packet[lengthAt];
    // Msg_Length, the content and the 8 Reserve bytes end the packet exactly.
    if (length != lengthAt + 1 + contentLength + 8) return view;
    view.wellFormed = true;
    view.registeredDelivery = packet[kSubmitRegisteredDelivery];
    view.serviceId = packet + kSubmitServiceId;
    view.srcId = packet + kSubmitSrcId;
    view.destinations = packet + kSubmitDestinations;
    view.destinationCount = count;
    return view;
}

uint64_t MsgIdSource::Next() {
    std::time_t now = std::time(nullptr);
    uint64_t cached = cached_.load(std::memory_order_relaxed);
    uint32_t timeBits;
    if ((cached >> 32) == static_cast<uint64_t>(now) && cached != 0) {
        timeBits = static_cast<uint32_t>(cached);
    } else {
        std::tm local{};
        localtime_r(&now, &local);
        timeBits = static_cast<uint32_t>((local.tm_mon + 1) << 22 | local.tm_mday << 17 |
                                         local.tm_hour << 12 | local.tm_min << 6 | local.tm_sec);
        cached_.store(static_cast<uint64_t>(now) << 32 | timeBits, std::memory_order_relaxed);
    }
    uint32_t sequence = sequence_.fetch_add(1, std::memory_order_relaxed) & 0xFFFF;
    return static_cast<uint64_t>(timeBits) << 38 | static_cast<uint64_t>(gatewayNumber_) << 16 | sequence;
}

void ReportTime(std::time_t when, char out[10]) {
    std::tm local{};
    localtime_r(&when, &local);
    int parts[5] = {local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
    for (int i = 0; i < 5; ++i) {
        out[2 * i] = static_cast<char>('0' + parts[i] / 10);
        out[2 * i + 1] = static_cast<char>('0' + parts[i] % 10);
    }
}

void WriteU64(uint8_t* at, uint64_t value) {
    wire::WriteU32(at, static_cast<uint32_t>(value >> 32));
    wire::WriteU32(at + 4, static_cast<uint32_t>(value));
}

void CopyField(uint8_t* out, const char* text, size_t width) {
    size_t length = ::strnlen(text, width);
    std::memcpy(out, text, length);
    std::memset(out + length, 0, width - length);
}

void BuildSubmitResp(uint8_t* out, uint32_t sequenceId, uint64_t msgId, uint8_t result) {
    wire::WriteHeader(out, kSubmitRespLength, wire::kSubmitResp, sequenceId);
    WriteU64(out + 12, msgId);
    out[20] = result;
}

void BuildConnectResp(uint8_t* out, uint32_t sequenceId, uint8_t status,
                      const uint8_t authenticatorIsmg[16]) {
    wire::WriteHeader(out, wire::kConnectRespLength, wire::kConnectResp, sequenceId);
    out[12] = status;
    std::memcpy(out + 13, authenticatorIsmg, 16);
    out[29] = 0x20;
}

void BuildHeaderOnly(uint8_t* out, uint32_t commandId, uint32_t sequenceId) {
    wire::WriteHeader(out, wire::kHeaderSize, commandId, sequenceId);
}

void BuildActiveTestResp(uint8_t* out, uint32_t sequenceId) {
    wire::WriteHeader(out, wire::kActiveTestRespLength, wire::kActiveTestResp, sequenceId);
    out[12] = 0;
}

size_t BuildDeliver(uint8_t* out, const DeliverFields& fields) {
    size_t length = kDeliverHeadLength + fields.contentLength + 8;
    std::memset(out, 0, length);
    wire::WriteHeader(out, static_cast<uint32_t>(length), wire::kDeliver, 0);
    WriteU64(out + 12, fields.msgId);
    if (fields.destId != nullptr) std::memcpy(out + 20, fields.destId, kTerminalWidth);
    if (fields.serviceId != nullptr) std::memcpy(out + 41, fields.serviceId, kServiceIdWidth);
    out[53] = fields.msgFmt;
    if (fields.srcTerminalId != nullptr) std::memcpy(out + 54, fields.srcTerminalId, kTerminalWidth);
    out[75] = fields.registeredDelivery;
    out[76] = static_cast<uint8_t>(fields.contentLength);
    if (fields.contentLength > 0) std::memcpy(out + kDeliverHeadLength, fields.content, fields.contentLength);
    return length;
}

void BuildReport(uint8_t* out, uint64_t msgId, const char* stat, const char submitTime[10],
                 const char doneTime[10], const uint8_t destTerminalId[21], uint32_t smscSequence) {
    WriteU64(out, msgId);
    CopyField(out + 8, stat, 7);
    std::memcpy(out + 15, submitTime, 10);
    std::memcpy(out + 25, doneTime, 10);
    std::memcpy(out + 35, destTerminalId, kTerminalWidth);
    wire::WriteU32(out + 56, smscSequence);
}

}  // namespace brenvik::sim
