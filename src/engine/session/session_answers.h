// Packets a link reads and answers outside its window, read and built in one place for the
// session and the threads alike: a CMPP_SUBMIT_RESP as its SubmitAnswer, the answers to
// CMPP_ACTIVE_TEST and CMPP_TERMINATE, and the submission answers a broken link left buffered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/submit_outcome.h"
#include "protocol/frame_reader.h"
#include "protocol/protocol_version.h"
#include "protocol/wire.h"

namespace brenvik {

// A CMPP_SUBMIT_RESP of this version's shape (21 bytes on 2.0, 24 on 3.0). False for any other
// shape: no answer, whatever bytes stand where the Result would be.
bool ReadSubmitAnswer(ProtocolVersion version, const uint8_t* packet, size_t length, SubmitAnswer& answer);

// The answers on the request's Sequence_Id: CMPP_ACTIVE_TEST_RESP (Reserved 0) and
// CMPP_TERMINATE_RESP.
void BuildActiveTestAnswer(uint32_t sequenceId, uint8_t (&answer)[wire::kActiveTestRespLength]);
void BuildTerminateAnswer(uint32_t sequenceId, uint8_t (&answer)[wire::kHeaderSize]);

// The link broke with packets still buffered. The gateway took the submissions it answered there,
// and that the link broke later changes nothing about that: each CMPP_SUBMIT_RESP among the whole
// packets goes to take(const SubmitAnswer&), in order, up to the first out of shape, after which
// nothing is trusted. The rest is void (a DELIVER left unanswered is sent again).
template <typename Take>
void TakeBufferedAnswers(FrameReader& reader, ProtocolVersion version, Take take) {
    uint8_t packet[wire::kPacketBufferSize];
    for (;;) {
        size_t length = 0;
        const FrameReader::Status status = reader.Next(packet, &length);
        if (status == FrameReader::Status::Skipped) continue;
        if (status != FrameReader::Status::Packet) return;
        if (wire::ReadU32(packet + wire::kCommandIdOffset) != wire::kSubmitResp) continue;
        SubmitAnswer answer;
        if (!ReadSubmitAnswer(version, packet, length, answer)) return;
        take(answer);
    }
}

}  // namespace brenvik
