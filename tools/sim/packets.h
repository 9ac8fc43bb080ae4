// The gateway's side of the wire: reading CMPP_SUBMIT, building the answers, CMPP_DELIVER with a
// message or a status report, link tests and CMPP_TERMINATE, and the standard Msg_Id layout.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "protocol/wire.h"

namespace brenvik::sim {

// Field widths of CMPP 2.0 that the simulator copies.
inline constexpr size_t kTerminalWidth = 21;
inline constexpr size_t kServiceIdWidth = 10;
inline constexpr size_t kReportLength = 60;
inline constexpr size_t kSubmitRespLength = 21;
inline constexpr size_t kDeliverHeadLength = 77;  // header and every field before Msg_Content
inline constexpr size_t kMaxDeliverLength = kDeliverHeadLength + 255 + 8;
inline constexpr size_t kMaxMoContent = 140;  // one short message's worth of content bytes

// SUBMIT_RESP Result values.
inline constexpr uint8_t kResultAccepted = 0;
inline constexpr uint8_t kResultBadStructure = 1;
inline constexpr uint8_t kResultFlowControl = 8;

// What the simulator needs of one CMPP_SUBMIT; the pointers point into the packet.
struct SubmitView {
    bool wellFormed = false;
    uint8_t registeredDelivery = 0;
    const uint8_t* serviceId = nullptr;     // 10 bytes
    const uint8_t* srcId = nullptr;         // 21 bytes
    const uint8_t* destinations = nullptr;  // destinationCount × 21 bytes
    int destinationCount = 0;
};

// Checks the body against Total_Length: DestUsr_tl 1 to 100, Msg_Length, Reserve.
SubmitView ReadSubmit(const uint8_t* packet, size_t length);

// Msg_Id of the standard layout: month 4 bits, day 5, hour 5, minute 6, second 6 (local time),
// the gateway number 22, a sequence 16 that runs on across all links and wraps.
class MsgIdSource {
public:
    explicit MsgIdSource(uint32_t gatewayNumber) : gatewayNumber_(gatewayNumber & 0x3FFFFF) {}
    uint64_t Next();

private:
    uint32_t gatewayNumber_;
    std::atomic<uint64_t> cached_{0};  // calendar second << 32 | the time bits for it
    std::atomic<uint32_t> sequence_{0};
};

// Local time as YYMMDDHHMM, the form of a report's Submit_time and Done_time.
void ReportTime(std::time_t when, char out[10]);

void WriteU64(uint8_t* at, uint64_t value);

void BuildSubmitResp(uint8_t* out, uint32_t sequenceId, uint64_t msgId, uint8_t result);
void BuildConnectResp(uint8_t* out, uint32_t sequenceId, uint8_t status, const uint8_t authenticatorIsmg[16]);
// A header-only packet: CMPP_ACTIVE_TEST, CMPP_TERMINATE, CMPP_TERMINATE_RESP.
void BuildHeaderOnly(uint8_t* out, uint32_t commandId, uint32_t sequenceId);
void BuildActiveTestResp(uint8_t* out, uint32_t sequenceId);

// CMPP_DELIVER without its Sequence_Id (the link numbers it when it sends it). Returns its length.
struct DeliverFields {
    uint64_t msgId = 0;
    const uint8_t* destId = nullptr;     // 21 bytes, or null for zeros
    const uint8_t* serviceId = nullptr;  // 10 bytes, or null
    uint8_t msgFmt = 0;
    const uint8_t* srcTerminalId = nullptr;  // 21 bytes
    uint8_t registeredDelivery = 0;
    const uint8_t* content = nullptr;
    size_t contentLength = 0;  // at most 255
};
size_t BuildDeliver(uint8_t* out, const DeliverFields& fields);

// The 60-byte status report carried by a CMPP_DELIVER with Registered_Delivery 1.
void BuildReport(uint8_t* out, uint64_t msgId, const char* stat, const char submitTime[10],
                 const char doneTime[10], const uint8_t destTerminalId[21], uint32_t smscSequence);

// A text field from a C string: at most width bytes, zero-padded.
void CopyField(uint8_t* out, const char* text, size_t width);

}  // namespace brenvik::sim
