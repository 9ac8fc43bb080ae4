// Submission answers, link test and terminate answers.
#include "engine/session/session_answers.h"

#include "protocol/packet_codec.h"

namespace brenvik {

// Reads a submission answer and builds two replies into arrays the caller owns; nothing is queued
// or sent here. The answer is assigned only after the packet has parsed, so a false return leaves
// the caller's copy untouched.
bool ReadSubmitAnswer(ProtocolVersion version, const uint8_t* packet, size_t length, SubmitAnswer& answer) {
    SubmitRespFields fields;
    if (codec::ParseSubmitResp(version, packet, length, fields) != codec::ParseResult::Ok) return false;
    answer = SubmitAnswer{wire::ReadU32(packet + wire::kSequenceIdOffset), fields.Result, fields.Msg_Id};
    return true;
}

void BuildActiveTestAnswer(uint32_t sequenceId, uint8_t (&answer)[wire::kActiveTestRespLength]) {
    // Reserved is the last byte, behind the header; the caller's array may be uninitialised, so it
    // is set explicitly.
    answer[wire::kActiveTestRespLength - 1] = 0;
    wire::WriteHeader(answer, wire::kActiveTestRespLength, wire::kActiveTestResp, sequenceId);
}

void BuildTerminateAnswer(uint32_t sequenceId, uint8_t (&answer)[wire::kHeaderSize]) {
    wire::WriteHeader(answer, wire::kHeaderSize, wire::kTerminateResp, sequenceId);
}

}  // namespace brenvik
