// What both windows (the session's and the threads') read and report of a submission: one
// CMPP_SUBMIT_RESP as read off the wire, the outcome record built from a slot, and the
// ErrorCode of an answer.
#pragma once

#include <cstdint>

#include "brenvik.h"
#include "protocol/protocol_version.h"
#include "protocol/submit_slot.h"

namespace brenvik {

inline constexpr int32_t kMaxGatheredPackets = 256;  // submissions in one write (113 KB at most)
inline constexpr uint32_t kFlowControlResult = 8;    // the gateway's "too fast"

struct SubmitAnswer {
    uint32_t sequenceId;
    uint32_t result;  // the Result as sent: a byte on 2.0, four bytes on 3.0
    uint64_t msgId;
};

// A zero-filled record of a submission's outcome from its slot: references, Msg_src, Src_Id and
// Dest_terminal_Id as text, and the error code.
void BuildSlotResult(const SubmitSlot& slot, int32_t errorCode, EventRecord* record,
                     ProtocolVersion version = ProtocolVersion::V20);

// The ErrorCode of an answered submission: on 2.0 the Result byte as a signed number, on 3.0 the
// Result when it is 0 to 255 and ERR_GATEWAY_RESULT above, so no Result reads as 5001 to 5008.
int32_t AnsweredErrorCode(uint32_t result, ProtocolVersion version);

}  // namespace brenvik
