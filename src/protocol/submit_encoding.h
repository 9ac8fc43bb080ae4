// Encoding of a SubmitRequest into a complete CMPP_SUBMIT packet, built in place in a SubmitSlot.
#pragma once

#include <cstdint>

#include "brenvik.h"
#include "protocol/submit_slot.h"

namespace brenvik {

// What the encoding takes from the client rather than from the request.
struct SubmitDefaults {
    const char* defaultMsgSrc;  // 12-byte buffer, NUL-terminated: Msg_src for requests without one
    const char* defaultSrcId;   // 24-byte buffer: its first 21 bytes are Src_Id for requests without one
    uint32_t (*nextSequence)(void* context);  // the sequence counter, drawn only for an empty Sequence_Id
    void* context;
};

// Zero-fills the slot and writes the request's CMPP_SUBMIT into slot.Packet (159 to 414 bytes),
// with the caller references and the Msg_src text used. Command_Id is the last word written, so
// the slot counts as occupied only once the packet is whole. Writes request.Msg_Length when it
// was 0 (the measured text length) and nothing else of the request on success.
// Returns 0, or -1 with ERR_ENCODE_FAILED in request.ErrorCode when anything on the way threw
// (in practice nextSequence); the slot is then left free. Reads no byte outside the request's
// 544 bytes and allocates nothing.
int EncodeSubmit(SubmitSlot& slot, SubmitRequest& request, const SubmitDefaults& defaults);

}  // namespace brenvik
