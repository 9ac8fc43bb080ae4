// Outcome records of submissions.
#include "engine/submit_outcome.h"

#include <cstring>

#include "protocol/renderings.h"
#include "protocol/submit_encoding.h"

namespace brenvik {

int32_t AnsweredErrorCode(uint32_t result, ProtocolVersion version) {
    // The cast keeps only the low byte and reads it as signed: 8 stays 8, 200 becomes -56.
    if (version != ProtocolVersion::V30) return static_cast<int8_t>(result);
    return result <= 255 ? static_cast<int32_t>(result) : ERR_GATEWAY_RESULT;
}

void BuildSlotResult(const SubmitSlot& slot, int32_t errorCode, EventRecord* record,
                     ProtocolVersion version) {
    // The record may have carried an earlier outcome; after this, whatever is not set below reads
    // as zero.
    std::memset(record, 0, sizeof *record);
    record->EventType = CMPP_EVENT_SUBMIT_RESULT;
    SubmitResultEvent& result = record->Payload.SubmitResult;
    result.UserRef1 = slot.UserRef1;
    result.UserRef2 = slot.UserRef2;
    CopyText(result.Msg_src, reinterpret_cast<const uint8_t*>(slot.MsgSrc), sizeof slot.MsgSrc - 1);
    // Both numbers are read back from the encoded packet, so build the record before the slot is
    // refilled, and pass the version the packet was encoded for, or the offsets pick the wrong
    // bytes.
    const bool v30 = version == ProtocolVersion::V30;
    CopyText(result.Src_Id, slot.Packet + (v30 ? kSubmitSrcIdOffset30 : kSubmitSrcIdOffset),
             kSubmitTerminalIdWidth);
    CopyText(result.Dest_terminal_Id,
             slot.Packet + (v30 ? kSubmitDestTerminalIdOffset30 : kSubmitDestTerminalIdOffset),
             kSubmitTerminalIdWidth);
    result.ErrorCode = errorCode;
}

}  // namespace brenvik
