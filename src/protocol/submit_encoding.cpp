// CMPP_SUBMIT encoding: request fields to wire offsets, the length rule, the fee texts and the
// Sequence_Id text, in the order that keeps a half-built slot free.
#include "protocol/submit_encoding.h"

#include <cstddef>
#include <cstring>

namespace brenvik {
namespace {

// Wire offsets of the CMPP_SUBMIT fields, from the start of the packet (header included).
constexpr size_t kMsgIdOffset = 12;
constexpr size_t kPkTotalOffset = 20;
constexpr size_t kPkNumberOffset = 21;
constexpr size_t kRegisteredDeliveryOffset = 22;
constexpr size_t kMsgLevelOffset = 23;
constexpr size_t kServiceIdOffset = 24;
constexpr size_t kFeeUserTypeOffset = 34;
constexpr size_t kFeeTerminalIdOffset = 35;
constexpr size_t kTpPidOffset = 56;
constexpr size_t kTpUdhiOffset = 57;
constexpr size_t kMsgFmtOffset = 58;
constexpr size_t kMsgSrcOffset = 59;
constexpr size_t kFeeTypeOffset = 65;
constexpr size_t kFeeCodeOffset = 67;
constexpr size_t kValIdTimeOffset = 73;
constexpr size_t kAtTimeOffset = 90;
constexpr size_t kDestUsrTlOffset = 128;
constexpr size_t kMsgLengthOffset = 150;
constexpr size_t kMsgContentOffset = 151;

constexpr size_t kMsgSrcWireWidth = 6;
constexpr size_t kFeeTypeWidth = 2;
constexpr size_t kFeeCodeWidth = 6;
constexpr size_t kReserveWidth = 8;
// Header, fixed body fields and Reserve: the packet length of an empty message.
constexpr uint32_t kFixedLength = 159;

static_assert(kMsgIdOffset == wire::kHeaderSize);
static_assert(kMsgContentOffset + 255 + kReserveWidth == 414);
static_assert(414 <= wire::kPacketBufferSize);
static_assert(kSubmitDestTerminalIdOffset == kDestUsrTlOffset + 1);

// The fields that are 32-bit in the request and one byte on the wire keep their low byte.
uint8_t LowByte(int32_t value) { return static_cast<uint8_t>(static_cast<uint32_t>(value)); }

// Length of the text in field, stopping at its end when it holds no NUL.
size_t BoundedLength(const char* field, size_t width) {
    const void* nul = std::memchr(field, '\0', width);
    return nul == nullptr ? width : static_cast<size_t>(static_cast<const char*>(nul) - field);
}

// The "%0Ns" rendering cut to N characters: a short text right-aligned behind '0' fill, a long one
// truncated to its first N characters. No NUL is written.
void PutZeroFilled(uint8_t* out, size_t width, const char* field, size_t fieldWidth) {
    size_t length = BoundedLength(field, fieldWidth);
    if (length >= width) {
        std::memcpy(out, field, width);
        return;
    }
    size_t fill = width - length;
    std::memset(out, '0', fill);
    std::memcpy(out + fill, field, length);
}

// Msg_src: the whole text (at most 11 characters) is kept for the result event, but the wire field
// takes the first 6 bytes of the 12-byte array as they stand, NUL and what follows included.
void PutMsgSrc(SubmitSlot& slot, const char* source) {
    size_t length = BoundedLength(source, sizeof slot.MsgSrc - 1);
    std::memcpy(slot.MsgSrc, source, length);
    slot.MsgSrc[length] = '\0';
    std::memcpy(slot.Packet + kMsgSrcOffset, source, kMsgSrcWireWidth);
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the Sequence_Id text as a decimal number the way strtol-style readers do: leading white
// space, one optional sign, then digits up to the first other character; the result wraps modulo
// 2^32, so "-1" is 0xFFFFFFFF. Confined to the field, which need not hold a NUL.
uint32_t ParseSequenceId(const char* text, size_t width) {
    size_t at = 0;
    while (at < width && IsSpace(text[at])) ++at;
    bool negative = false;
    if (at < width && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    uint32_t value = 0;
    for (; at < width && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10u + static_cast<uint32_t>(text[at] - '0');
    }
    return negative ? 0u - value : value;
}

void Encode(SubmitSlot& slot, SubmitRequest& request, const SubmitDefaults& defaults) {
    std::memset(&slot, 0, sizeof slot);
    uint8_t* packet = slot.Packet;

    slot.UserRef1 = request.UserRef1;
    slot.UserRef2 = request.UserRef2;

    PutMsgSrc(slot, request.Msg_src[0] != '\0' ? request.Msg_src : defaults.defaultMsgSrc);

    const char* srcId = request.Src_Id[0] != '\0' ? request.Src_Id : defaults.defaultSrcId;
    std::memcpy(packet + kSubmitSrcIdOffset, srcId, kSubmitTerminalIdWidth);

    // Msg_Length 0 asks for the text to be measured; the count is handed back to the caller.
    if (request.Msg_Length == 0) {
        const size_t measured = BoundedLength(request.Msg_Content, sizeof request.Msg_Content);
        request.Msg_Length = static_cast<int32_t>(measured);
    }
    // Only the low byte reaches the wire, and it alone decides the content, Reserve and length.
    const uint8_t contentLength = LowByte(request.Msg_Length);

    packet[kPkTotalOffset] = LowByte(request.Pk_total);
    packet[kPkNumberOffset] = LowByte(request.Pk_number);
    packet[kRegisteredDeliveryOffset] = LowByte(request.Registered_Delivery);
    packet[kMsgLevelOffset] = LowByte(request.Msg_level);
    std::memcpy(packet + kServiceIdOffset, request.Service_Id, sizeof request.Service_Id);
    packet[kFeeUserTypeOffset] = LowByte(request.Fee_UserType);
    std::memcpy(packet + kFeeTerminalIdOffset, request.Fee_terminal_Id, sizeof request.Fee_terminal_Id);
    packet[kTpPidOffset] = LowByte(request.TP_pId);
    packet[kTpUdhiOffset] = LowByte(request.TP_udhi);
    packet[kMsgFmtOffset] = LowByte(request.Msg_Fmt);

    PutZeroFilled(packet + kFeeTypeOffset, kFeeTypeWidth, request.FeeType, sizeof request.FeeType);
    PutZeroFilled(packet + kFeeCodeOffset, kFeeCodeWidth, request.FeeCode, sizeof request.FeeCode);

    std::memcpy(packet + kValIdTimeOffset, request.ValId_Time, sizeof request.ValId_Time);
    std::memcpy(packet + kAtTimeOffset, request.At_Time, sizeof request.At_Time);
    packet[kDestUsrTlOffset] = 1;  // one destination per packet
    std::memcpy(packet + kSubmitDestTerminalIdOffset, request.Dest_terminal_Id,
                sizeof request.Dest_terminal_Id);

    packet[kMsgLengthOffset] = contentLength;
    std::memcpy(packet + kMsgContentOffset, request.Msg_Content, contentLength);
    std::memcpy(packet + kMsgContentOffset + contentLength, request.Reserve, kReserveWidth);

    // The sequence number is drawn before any header word is stored, and Command_Id goes last:
    // until that word is non-zero the window treats the slot as free.
    const uint32_t sequenceId = request.Sequence_Id[0] != '\0'
                                    ? ParseSequenceId(request.Sequence_Id, sizeof request.Sequence_Id)
                                    : defaults.nextSequence(defaults.context);
    wire::WriteU32(packet + wire::kTotalLengthOffset, kFixedLength + contentLength);
    wire::WriteU32(packet + wire::kSequenceIdOffset, sequenceId);
    wire::WriteU32(packet + wire::kCommandIdOffset, wire::kSubmit);
}

}  // namespace

int EncodeSubmit(SubmitSlot& slot, SubmitRequest& request, const SubmitDefaults& defaults) {
    try {
        Encode(slot, request, defaults);
        return 0;
    } catch (...) {
        request.ErrorCode = ERR_ENCODE_FAILED;
        return -1;
    }
}

}  // namespace brenvik
