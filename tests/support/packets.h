// Building and reading CMPP packets in tests, independently of the library's own encoders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenvik::test {

using Bytes = std::vector<uint8_t>;

// Command_Id values, written out here so the tests do not lean on the library's own table.
inline constexpr uint32_t kConnect = 0x00000001;
inline constexpr uint32_t kConnectResp = 0x80000001;
inline constexpr uint32_t kTerminate = 0x00000002;
inline constexpr uint32_t kTerminateResp = 0x80000002;
inline constexpr uint32_t kSubmit = 0x00000004;
inline constexpr uint32_t kSubmitResp = 0x80000004;
inline constexpr uint32_t kDeliver = 0x00000005;
inline constexpr uint32_t kDeliverResp = 0x80000005;
inline constexpr uint32_t kActiveTest = 0x00000008;
inline constexpr uint32_t kActiveTestResp = 0x80000008;

uint32_t ReadBe32(const uint8_t* at);
void AppendBe32(Bytes& out, uint32_t value);
// Appends text padded with zero bytes (or cut) to exactly width bytes.
void AppendField(Bytes& out, const std::string& text, size_t width);

// A header with Total_Length set to 12 + body.size(), then the body.
Bytes MakePacket(uint32_t commandId, uint32_t sequenceId, const Bytes& body = {});
Bytes MakeConnectResp(uint32_t sequenceId, uint8_t status);
Bytes MakeSubmitResp(uint32_t sequenceId, uint64_t msgId, uint8_t result);
// The 3.0 shapes: a four-byte Status (33 bytes) and a four-byte Result (24 bytes).
Bytes MakeConnectResp30(uint32_t sequenceId, uint32_t status);
Bytes MakeSubmitResp30(uint32_t sequenceId, uint64_t msgId, uint32_t result);
Bytes MakeActiveTest(uint32_t sequenceId);

struct DeliverFields {
    uint64_t msgId = 0;
    std::string destId = "10086";
    std::string serviceId = "SVC";
    uint8_t msgFmt = 0;
    std::string srcTerminalId = "13800138000";
    uint8_t registeredDelivery = 0;
    Bytes content;
    std::string reserved;
};
Bytes MakeDeliver(uint32_t sequenceId, const DeliverFields& fields);
// The 3.0 shape: Src_terminal_Id of 32 and its type, LinkID in place of Reserved.
Bytes MakeDeliver30(uint32_t sequenceId, const DeliverFields& fields);
// The 60-byte status report carried in a CMPP_DELIVER's content.
Bytes MakeReportContent(uint64_t msgId, const std::string& stat, const std::string& destTerminalId,
                        uint32_t smscSequence);

std::string Hex(const Bytes& bytes);

}  // namespace brenvik::test
