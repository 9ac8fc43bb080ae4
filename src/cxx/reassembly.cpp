// Reassembly of concatenated mobile-originated messages in storage allocated once.
#include "cxx/reassembly.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace brenvik {

namespace {

// The parts of one message come from one handset to one service number, with one reference. On
// 3.0 the handset's number has 32 characters, of which the record keeps 21: the whole number
// beside it tells senders apart.
bool SameSender(const EngineEvent& a, const EngineEvent& b) {
    const DeliverEvent& x = a.record.Payload.Deliver;
    const DeliverEvent& y = b.record.Payload.Deliver;
    // Bounded by the field sizes, so a number that fills its field without a terminator is
    // compared correctly.
    return std::strncmp(a.terminalId, b.terminalId, sizeof a.terminalId) == 0 &&
           std::strncmp(x.Src_terminal_Id, y.Src_terminal_Id, sizeof x.Src_terminal_Id) == 0 &&
           std::strncmp(x.Dest_Id, y.Dest_Id, sizeof x.Dest_Id) == 0;
}

DeliveryAck AckOf(const EngineEvent& event) {
    DeliveryAck ack;
    ack.connection = event.unansweredOn;
    ack.msgId = event.deliverMsgId;
    ack.sequenceId = event.deliverSequence;
    return ack;
}

// Equal hashes are taken as equal bodies by HandedOn, which saves keeping the bodies of messages
// already handed on. An empty body hashes to the starting value.
uint64_t Hash(const uint8_t* data, size_t length) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

}  // namespace

// Drops whatever was unfinished or remembered. With messages at 0 there are no slots, and Accept
// hands each part on by itself through output_, which has its full size even then.
bool Reassembler::Allocate(size_t messages, int64_t timeoutMs, bool keepRepeats) {
    keepRepeats_ = keepRepeats;
    try {
        acks_.assign(messages * kMaxAcks, DeliveryAck{});
        outputAcks_.assign(kMaxAcks, DeliveryAck{});
        slots_.assign(messages, Slot{});
        bodies_.assign(messages * longmsg::kMaxParts * kMaxBody, 0);
        output_.assign(longmsg::kMaxParts * kMaxBody, 0);
        done_.assign(messages, Done{});
        doneNext_ = 0;
    } catch (const std::bad_alloc&) {
        slots_.clear();
        done_.clear();
        bodies_.clear();
        output_.clear();
        acks_.clear();
        outputAcks_.clear();
        return false;
    }
    timeoutMs_ = timeoutMs;
    return true;
}

size_t Reassembler::Pending() const {
    size_t count = 0;
    for (const Slot& slot : slots_) count += slot.used ? 1 : 0;
    return count;
}

// The total is part of the key: the same reference with another total is another message. The
// number comparisons come last, as the costliest.
Reassembler::Slot* Reassembler::Find(const EngineEvent& event, const longmsg::Concatenation& concatenation) {
    for (Slot& slot : slots_) {
        if (slot.used && slot.reference == concatenation.reference && slot.total == concatenation.total &&
            SameSender(slot.head, event)) {
            return &slot;
        }
    }
    return nullptr;
}

// Returns slots_.size() when no slot is in use; callers must test for that before indexing. Of two
// equally old slots the lower index wins.
size_t Reassembler::Oldest() const {
    size_t oldest = slots_.size();
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].used && (oldest == slots_.size() || slots_[i].firstMs < slots_[oldest].firstMs))
            oldest = i;
    }
    return oldest;
}

// Copies head, bodies and handles out of the slot before freeing it. The output refers only to
// those copies, so Accept can refill the same slot while the evicted message is still on its way
// to the caller.
Reassembler::Output Reassembler::Emit(size_t index, int64_t nowMs) {
    Slot& slot = slots_[index];
    // A ring: with 4 places the fifth message handed on overwrites the first. There are as many
    // places as slots, so a call with a valid slot never divides by zero.
    Done& done = done_[doneNext_++ % done_.size()];
    done.used = true;
    done.reference = slot.reference;
    done.total = slot.total;
    done.atMs = nowMs;
    done.head = slot.head;
    size_t length = 0;
    for (unsigned seq = 1; seq <= slot.total; ++seq) {
        // Copied for missing parts too, to clear the flag left by the ring place's earlier
        // message; the old hash beside it is then never looked at.
        done.present[seq] = slot.present[seq];
        // A missing part leaves no gap: parts 1 and 3 of 3, with 100 and 50 bytes, give 150 bytes
        // of content, with received 2 and total 3 to show the loss.
        if (!slot.present[seq]) continue;
        const uint8_t* body = BodyOf(index, static_cast<uint8_t>(seq));
        done.hashes[seq] = Hash(body, slot.lengths[seq]);
        std::memcpy(output_.data() + length, body, slot.lengths[seq]);
        length += slot.lengths[seq];
    }
    emittedHead_ = slot.head;
    std::copy(AcksOf(index), AcksOf(index) + slot.ackCount, outputAcks_.begin());
    Output output{&emittedHead_, std::span<const uint8_t>(output_.data(), length), slot.received, slot.total,
                  std::span<const DeliveryAck>(outputAcks_.data(), slot.ackCount)};
    slot.used = false;
    return output;
}

// The same part of a message handed on within the time-out: same sender, reference, total and
// part number, and the same body. A new message that reuses the reference has other content.
bool Reassembler::HandedOn(const EngineEvent& event, const longmsg::Concatenation& concatenation,
                           std::span<const uint8_t> body, int64_t nowMs) const {
    for (const Done& done : done_) {
        // The body is hashed only once the cheaper tests have passed. A part that was missing when
        // its message went out has present false, so it is no repeat and begins a message anew.
        if (done.used && nowMs - done.atMs < timeoutMs_ && done.reference == concatenation.reference &&
            done.total == concatenation.total && done.present[concatenation.seq] &&
            done.hashes[concatenation.seq] == Hash(body.data(), body.size()) &&
            SameSender(done.head, event)) {
            return true;
        }
    }
    return false;
}

// concatenation.seq must lie between 1 and total, and total within kMaxParts: both index the
// slot's arrays unchecked, and a seq of 0 would point before the slot's bodies.
Reassembler::Output Reassembler::Accept(const EngineEvent& event, const longmsg::Concatenation& concatenation,
                                        std::span<const uint8_t> body, int64_t nowMs) {
    // Keeps a body within its own place in bodies_, and its length within the uint8_t that stores
    // it.
    if (body.size() > kMaxBody) body = body.first(kMaxBody);
    if (slots_.empty() || concatenation.total == 1) {
        // Nothing to wait for: the part is the whole message.
        emittedHead_ = event;
        if (!body.empty()) std::memcpy(output_.data(), body.data(), body.size());
        outputAcks_[0] = AckOf(event);
        return {&emittedHead_, std::span<const uint8_t>(output_.data(), body.size()), 1, 1,
                std::span<const DeliveryAck>(outputAcks_.data(), 1)};
    }
    Output evicted;
    Slot* slot = Find(event, concatenation);
    // Asked only when no open slot matches, so a repeat within an unfinished message goes to its
    // slot. The empty result looks to the caller like that of a part merely stored, and the
    // dropped part's handle is not passed on.
    if (slot == nullptr && !keepRepeats_ && HandedOn(event, concatenation, body, nowMs)) return {};
    if (slot == nullptr) {
        size_t index = 0;
        while (index < slots_.size() && slots_[index].used) ++index;
        if (index == slots_.size()) {
            index = Oldest();
            evicted = Emit(index, nowMs);  // no room: the oldest goes on with what it has
        }
        slot = &slots_[index];
        slot->used = true;
        slot->reference = concatenation.reference;
        slot->total = concatenation.total;
        slot->received = 0;
        slot->firstMs = nowMs;
        // Provisional if this is not part 1, whose record replaces it below when it comes.
        slot->head = event;
        slot->headIsFirst = concatenation.seq == 1;
        slot->ackCount = 0;
        // Must be cleared together with received, which counts the flags set. The old lengths may
        // stay, as they are read only where present is set.
        std::memset(slot->present, 0, sizeof slot->present);
    }
    const size_t index = static_cast<size_t>(slot - slots_.data());
    // Done before the repeat test, since a repeated part is a DELIVER of its own with its own
    // handle to answer.
    if (slot->ackCount < kMaxAcks) AcksOf(index)[slot->ackCount++] = AckOf(event);
    // A repeat is not counted again, or parts 1, 1 and 2 would complete a message of 3; its body
    // just replaces the earlier one.
    if (!slot->present[concatenation.seq]) {
        slot->present[concatenation.seq] = true;
        ++slot->received;
    }
    slot->lengths[concatenation.seq] = static_cast<uint8_t>(body.size());
    if (!body.empty()) std::memcpy(BodyOf(index, concatenation.seq), body.data(), body.size());
    if (concatenation.seq == 1 && !slot->headIsFirst) {
        slot->head = event;
        slot->headIsFirst = true;
    }
    // A new message cannot complete on arrival (it has two parts or more), so an eviction and a
    // completion never come from the same call.
    if (slot->received == slot->total) return Emit(index, nowMs);
    return evicted;
}

// Age runs from the first part to arrive, and later parts do not extend it. With a time-out of
// 60000 a message stays at 59999 ms and goes at 60000. If the oldest is not due, no other can be,
// so one test is enough.
Reassembler::Output Reassembler::Expire(int64_t nowMs) {
    const size_t oldest = Oldest();
    if (oldest == slots_.size() || nowMs - slots_[oldest].firstMs < timeoutMs_) return {};
    return Emit(oldest, nowMs);
}

}  // namespace brenvik
