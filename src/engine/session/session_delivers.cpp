// Deliveries: decoding, the answers owed, the unanswered table.
#include "engine/session/session_delivers.h"

#include <cstring>
#include <new>

#include "protocol/deliver_decoding.h"
#include "protocol/packet_codec.h"
#include "protocol/renderings.h"

namespace brenvik {

namespace {

// Turns a CMPP_DELIVER into an event and the bytes of its response, and keeps the two records that
// follow it. One is a ring of events whose responses are owed, where an entry is ready once the
// output has been written past its end position. The other is a table of deliveries still to be
// answered, keyed by connection, Sequence_Id and Msg_Id. Both need Allocate to succeed before use.
constexpr size_t kDeliverMsgIdAt = 12;  // in CMPP_DELIVER

}  // namespace

// The response echoes the packet's Msg_Id and Sequence_Id with Result 0. Any version but 3.0 takes
// the fixed 2.0 layout; a 3.0 packet that fails to parse returns false with event and answer
// untouched.
bool DecodeDeliverPacket(const DeliverDecoding& decoding, const uint8_t (&packet)[wire::kPacketBufferSize],
                         size_t length, EngineEvent& event, uint8_t (&answer)[24], size_t* answerLength) {
    const uint32_t sequenceId = wire::ReadU32(packet + wire::kSequenceIdOffset);
    if (decoding.version != ProtocolVersion::V30) {
        const DeliverRespFields response{DecodeMsgId(packet + kDeliverMsgIdAt), 0};
        event.deliverMsgId = response.Msg_Id;
        event.deliverSequence = sequenceId;
        *answerLength =
            codec::BuildDeliverResp(ProtocolVersion::V20, response, sequenceId, answer, sizeof answer);
        DecodeDeliver(packet, &event.record, decoding.deliverTag, *decoding.defaultMsgSrc,
                      decoding.rawContent);
        if (decoding.rawContent && event.record.EventType == CMPP_EVENT_DELIVER) {
            // TP_udhi travels as a field of its own; the record's spare bytes stay zero.
            event.udhi = event.record.Payload.Deliver.Spare0[0] != 0;
            event.record.Payload.Deliver.Spare0[0] = 0;
        }
        return true;
    }
    DeliverFields fields;
    if (codec::ParseDeliver(ProtocolVersion::V30, packet, length, fields) != codec::ParseResult::Ok)
        return false;
    event.deliverMsgId = fields.Msg_Id;
    event.deliverSequence = sequenceId;
    const DeliverRespFields response{fields.Msg_Id, 0};
    *answerLength =
        codec::BuildDeliverResp(ProtocolVersion::V30, response, sequenceId, answer, sizeof answer);
    DecodeDeliverFields30(fields, sequenceId, &event.record, decoding.deliverTag, *decoding.defaultMsgSrc);
    event.udhi = fields.TP_udhi != 0;
    // For a status report the number comes from the report's own Dest_terminal_Id, not from the
    // packet's source.
    const char* terminal =
        fields.Registered_Delivery == 0 ? fields.Src_terminal_Id : fields.Report.Dest_terminal_Id;
    std::memcpy(event.terminalId, terminal, sizeof event.terminalId);
    event.terminalId[sizeof event.terminalId - 1] = '\0';
    event.terminalType = fields.Src_terminal_type;
    std::memcpy(event.linkId, fields.LinkID, sizeof event.linkId);
    event.linkId[sizeof event.linkId - 1] = '\0';
    return true;
}

bool OwedAnswers::Allocate() {
    entries_.reset(new (std::nothrow) Entry[kCapacity]());
    head_ = count_ = 0;
    return entries_ != nullptr;
}

// The caller must keep count_ below kCapacity: at the limit the index wraps round to head_, the
// oldest entry. Slots are reused, so the old contents are cleared.
OwedAnswers::Entry& OwedAnswers::Add() {
    Entry& entry = entries_[(head_ + count_) % kCapacity];
    ++count_;
    entry.event = EngineEvent{};
    entry.end = 0;
    entry.attempts = 0;
    return entry;
}

// Only the oldest entry is looked at, which keeps events in order. An end of 0 means not queued;
// with end 120, written 119 gives null and 120 gives the entry.
OwedAnswers::Entry* OwedAnswers::FirstWritten(uint64_t written) {
    if (count_ == 0) return nullptr;
    Entry& first = entries_[head_];
    return first.end != 0 && first.end <= written ? &first : nullptr;
}

void OwedAnswers::RemoveFirst() {
    head_ = (head_ + 1) % kCapacity;
    --count_;
}

void OwedAnswers::LinkLost(int32_t maxRetries) {
    // Kept in order, compacted in place: the ones still to be tried move up behind each other.
    int32_t kept = 0;
    for (int32_t i = 0; i < count_; ++i) {
        Entry& entry = entries_[(head_ + i) % kCapacity];
        if (entry.end == 0 && entry.attempts == 0) {
            // Never queued (read while the output was full): it has had no try yet.
        } else if (entry.attempts > maxRetries) {
            // With maxRetries 3, an entry with 3 attempts stays and one with 4 is dropped.
            continue;  // given up: no answer went out whole, no event
        }
        // The old position belongs to output lost with the link, so the entry counts as not queued
        // again.
        entry.end = 0;
        if (kept != i) entries_[(head_ + kept) % kCapacity] = entry;
        ++kept;
    }
    count_ = kept;
}

bool UnansweredDelivers::Allocate(int32_t capacity) {
    capacity_ = capacity > 0 ? capacity : 0;
    count_ = 0;
    // No capacity is a valid setting, not a failure: Track then refuses every delivery.
    if (capacity_ == 0) {
        entries_.reset();
        return true;
    }
    entries_.reset(new (std::nothrow) Entry[static_cast<size_t>(capacity_)]);
    if (!entries_) capacity_ = 0;
    return entries_ != nullptr;
}

bool UnansweredDelivers::Track(uint64_t connection, uint32_t sequenceId, uint64_t msgId) {
    for (int32_t i = 0; i < count_; ++i) {
        const Entry& entry = entries_[i];
        // A repeat is checked before the capacity, so it succeeds even in a full table and adds no
        // second entry.
        if (entry.connection == connection && entry.sequenceId == sequenceId && entry.msgId == msgId)
            return true;
    }
    if (count_ >= capacity_) return false;
    entries_[count_++] = Entry{connection, msgId, sequenceId};
    return true;
}

bool UnansweredDelivers::Take(uint64_t connection, uint32_t sequenceId, uint64_t msgId) {
    for (int32_t i = 0; i < count_; ++i) {
        const Entry& entry = entries_[i];
        if (entry.connection != connection || entry.sequenceId != sequenceId || entry.msgId != msgId)
            continue;
        // The last entry fills the gap, so order is not kept: taking A from A, B, C leaves C, B. A
        // second Take of the same key returns false.
        entries_[i] = entries_[--count_];
        return true;
    }
    return false;
}

}  // namespace brenvik
