// CMPP_DELIVER decoding: the fields of a message or of the status report in its content, copied
// and rendered into the fixed layout of the event records.
#include "protocol/deliver_decoding.h"

#include <algorithm>
#include <cstring>

#include "protocol/cp936.h"
#include "protocol/renderings.h"

namespace brenvik {

namespace {

// CMPP_DELIVER, offsets from the start of the packet.
constexpr size_t kMsgIdOffset = 12;
constexpr size_t kDestIdOffset = 20;
constexpr size_t kDestIdWidth = 21;
constexpr size_t kServiceIdOffset = 41;
constexpr size_t kServiceIdWidth = 10;
constexpr size_t kTpUdhiOffset = 52;
constexpr size_t kMsgFmtOffset = 53;
constexpr size_t kSrcTerminalIdOffset = 54;
constexpr size_t kSrcTerminalIdWidth = 21;
constexpr size_t kRegisteredDeliveryOffset = 75;
constexpr size_t kMsgLengthOffset = 76;
constexpr size_t kMsgContentOffset = 77;
constexpr size_t kReservedWidth = 8;  // right behind the Msg_Length content bytes

// The longest CMPP_DELIVER lies inside the receive buffer, whatever Msg_Length says.
static_assert(kMsgContentOffset + 255 + kReservedWidth <= wire::kPacketBufferSize);

// The status report carried in Msg_Content, offsets from the start of the content.
constexpr size_t kReportLength = 60;
constexpr size_t kReportMsgIdOffset = 0;
constexpr size_t kStatOffset = 8;
constexpr size_t kStatWidth = 7;
constexpr size_t kSubmitTimeOffset = 15;
constexpr size_t kDoneTimeOffset = 25;
constexpr size_t kTimeWidth = 10;
constexpr size_t kDestTerminalIdOffset = 35;
constexpr size_t kDestTerminalIdWidth = 21;
constexpr size_t kSmscSequenceOffset = 56;

constexpr int32_t kUcs2 = 8;
constexpr int32_t kGbk = 15;

// Msg_src holds at most 11 characters and its terminator.
constexpr size_t kMsgSrcTextWidth = 11;

void DecodeMessage(const uint8_t* packet, DeliverEvent& event, uint32_t deliverTag, const char* defaultMsgSrc,
                   bool rawContent) {
    event.DeliverTag = static_cast<int32_t>(deliverTag);
    CopyText(event.Msg_src, reinterpret_cast<const uint8_t*>(defaultMsgSrc), kMsgSrcTextWidth);
    CopyText(event.Dest_Id, packet + kDestIdOffset, kDestIdWidth);
    // Only the upper half of the Msg_Id reaches a message event.
    RenderUnsigned(event.MsgIdHigh, sizeof event.MsgIdHigh, DecodeMsgId(packet + kMsgIdOffset) >> 32);
    // An 11-character negative text fills the field with no terminator; Service_Id follows.
    RenderSigned(event.Sequence_Id, sizeof event.Sequence_Id,
                 static_cast<int32_t>(wire::ReadU32(packet + wire::kSequenceIdOffset)));
    event.Msg_Fmt = static_cast<int8_t>(packet[kMsgFmtOffset]);
    const size_t length = packet[kMsgLengthOffset];
    event.Msg_Length = static_cast<int32_t>(length);
    CopyText(event.Src_terminal_Id, packet + kSrcTerminalIdOffset, kSrcTerminalIdWidth);
    CopyText(event.Service_Id, packet + kServiceIdOffset, kServiceIdWidth);
    // Content is bytes, not text: zero bytes inside it are kept.
    std::memcpy(event.Msg_Content, packet + kMsgContentOffset, length);
    if (rawContent) {
        event.Spare0[0] = packet[kTpUdhiOffset];
    } else if (event.Msg_Fmt == kUcs2) {
        auto* content = reinterpret_cast<uint8_t*>(event.Msg_Content);
        event.Msg_Length = static_cast<int32_t>(Ucs2ToGbk(content, length));
        event.Msg_Fmt = kGbk;
    }
    CopyText(event.Reserved, packet + kMsgContentOffset + length, kReservedWidth);
}

void DecodeReport(const uint8_t* packet, ReportEvent& event, const char* defaultMsgSrc) {
    // The report's fields lie at fixed offsets in the content. A content shorter than the report
    // must not lend it the bytes that follow in the packet, so it is read from a zeroed copy.
    uint8_t report[kReportLength] = {};
    const size_t length = std::min<size_t>(packet[kMsgLengthOffset], kReportLength);
    std::memcpy(report, packet + kMsgContentOffset, length);

    CopyText(event.Msg_src, reinterpret_cast<const uint8_t*>(defaultMsgSrc), kMsgSrcTextWidth);
    CopyText(event.Dest_Id, packet + kDestIdOffset, kDestIdWidth);
    std::memcpy(event.Dest_terminal_Id, report + kDestTerminalIdOffset, kDestTerminalIdWidth);
    std::memcpy(event.Stat, report + kStatOffset, kStatWidth);
    std::memcpy(event.Submit_time, report + kSubmitTimeOffset, kTimeWidth);
    std::memcpy(event.Done_time, report + kDoneTimeOffset, kTimeWidth);
    // A 20-digit Msg_Id fills its field; SMSC_sequence is written after it at its own offset.
    uint64_t msgId = DecodeMsgId(report + kReportMsgIdOffset);
    RenderUnsigned(event.Msg_Id, sizeof event.Msg_Id, msgId);
    RenderSigned(event.SMSC_sequence, sizeof event.SMSC_sequence,
                 static_cast<int32_t>(wire::ReadU32(report + kSmscSequenceOffset)));
    RenderUnsigned(event.MsgIdLow, sizeof event.MsgIdLow, static_cast<uint32_t>(msgId));
}

}  // namespace

void DecodeDeliver(const uint8_t (&packet)[wire::kPacketBufferSize], EventRecord* record, uint32_t deliverTag,
                   const char (&defaultMsgSrc)[12], bool rawContent) {
    std::memset(record, 0, sizeof *record);
    if (packet[kRegisteredDeliveryOffset] == 0) {
        record->EventType = CMPP_EVENT_DELIVER;
        DecodeMessage(packet, record->Payload.Deliver, deliverTag, defaultMsgSrc, rawContent);
    } else {
        record->EventType = CMPP_EVENT_REPORT;
        DecodeReport(packet, record->Payload.Report, defaultMsgSrc);
    }
}

}  // namespace brenvik
