// CMPP_DELIVERs on a session: each is turned into its event and its CMPP_DELIVER_RESP (Result 0,
// its Msg_Id back as it came). Answered by the session, the event is handed on once the answer
// has been written whole; left for the application, the delivery is recorded as unanswered on
// its connection until Acknowledge answers it, and at most manualAcks are left at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/engine_event.h"
#include "protocol/protocol_version.h"
#include "protocol/wire.h"

namespace brenvik {

struct DeliverDecoding {
    ProtocolVersion version = ProtocolVersion::V20;
    uint32_t deliverTag = 0;
    const char (*defaultMsgSrc)[12] = nullptr;
    bool rawContent = false;
};

// The event and the answer of one CMPP_DELIVER (packet: the zero-padded packet buffer, length
// its Total_Length). False for a packet whose lengths do not add up (3.0's codec reads it whole).
bool DecodeDeliverPacket(const DeliverDecoding& decoding, const uint8_t (&packet)[wire::kPacketBufferSize],
                         size_t length, EngineEvent& event, uint8_t (&answer)[24], size_t* answerLength);

// Answers the session owes and has queued: each waits for its bytes to be written before its
// event is handed on. A fixed number of places; a full table holds back the reading.
class OwedAnswers {
public:
    // Enough for the deliveries of a few reads between two writes.
    static constexpr int32_t kCapacity = 32;
    struct Entry {
        EngineEvent event;
        uint8_t answer[24];
        size_t answerLength;
        uint64_t end;      // its position in the output; 0 while not queued (no link)
        int32_t attempts;  // writes begun
    };

    bool Allocate();
    bool Full() const { return count_ == kCapacity; }
    bool Empty() const { return count_ == 0; }
    int32_t Count() const { return count_; }
    Entry& Add();  // not when Full
    Entry& At(int32_t i) { return entries_[(head_ + i) % kCapacity]; }
    // The oldest entries, once their answer is written, in order.
    Entry* FirstWritten(uint64_t written);
    void RemoveFirst();
    // The link is gone: answers not written are tried again on the next link while maxRetries
    // allows (attempts after the first), otherwise dropped with their events.
    void LinkLost(int32_t maxRetries);

private:
    std::unique_ptr<Entry[]> entries_;
    int32_t head_ = 0;
    int32_t count_ = 0;
};

// The CMPP_DELIVERs handed on unanswered, by connection, Sequence_Id and Msg_Id.
class UnansweredDelivers {
public:
    bool Allocate(int32_t capacity);
    int32_t Capacity() const { return capacity_; }
    bool Full() const { return count_ >= capacity_; }
    int32_t Count() const { return count_; }
    // A copy of one still unanswered (the same Sequence_Id and Msg_Id on the same connection)
    // takes no place of its own: one answer serves both. False when full.
    bool Track(uint64_t connection, uint32_t sequenceId, uint64_t msgId);
    // Takes the entry out; false when it is not unanswered on that connection.
    bool Take(uint64_t connection, uint32_t sequenceId, uint64_t msgId);
    // A new connection voids every entry: the gateway sends what went unanswered again.
    void Reset() { count_ = 0; }

private:
    struct Entry {
        uint64_t connection;
        uint64_t msgId;
        uint32_t sequenceId;
    };
    std::unique_ptr<Entry[]> entries_;
    int32_t capacity_ = 0;
    int32_t count_ = 0;
};

}  // namespace brenvik
