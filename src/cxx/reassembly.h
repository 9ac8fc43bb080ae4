// Putting the parts of concatenated mobile-originated messages back together. Storage for a fixed
// number of unfinished messages is allocated once; a message whose parts do not all come within
// the time-out, or the oldest one when a new message finds no room, is passed on with the parts
// that did come, so nothing waits forever and memory never grows. A part that comes again after
// its message was handed on (a gateway that did not get our answer sends it again) is dropped for
// the time-out, rather than begun as a new message that would later be handed on in part, unless
// repeats are kept (deliveries answered by the application: the first may never have been
// answered). Each message carries the answer handle of every DELIVER that made it up. Not
// thread-safe: the owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "brenvik/client.hpp"
#include "cxx/long_message.h"
#include "engine/engine_event.h"

namespace brenvik {

class Reassembler {
public:
    // The longest part body: a CMPP content of 255 bytes less the shortest concatenation header.
    static constexpr size_t kMaxBody = 255 - 6;
    // Handles kept for one unfinished message: every part, and as many repeats again. Repeats
    // beyond that are not kept; they stay unanswered until the connection ends.
    static constexpr size_t kMaxAcks = 2 * longmsg::kMaxParts;

    // A message handed on: the fields of one of its parts (part 1 when it came) and the bodies of
    // the parts that came, in order. Valid until the next call.
    struct Output {
        const EngineEvent* head = nullptr;
        std::span<const uint8_t> content;
        uint8_t received = 0;
        uint8_t total = 0;
        std::span<const DeliveryAck> acks;  // link left 0: the owner knows its own
        explicit operator bool() const { return head != nullptr; }
    };

    // Room for messages unfinished messages at a time; false when the storage cannot be had.
    // keepRepeats: a part that comes again after its message was handed on begins it anew.
    bool Allocate(size_t messages, int64_t timeoutMs, bool keepRepeats = false);
    size_t Capacity() const { return slots_.size(); }
    size_t Pending() const;

    // Takes one part (event is the part's record, body its content after the header). Returns the
    // message it completes, or the oldest unfinished one, given up to make room; at most one.
    Output Accept(const EngineEvent& event, const longmsg::Concatenation& concatenation,
                  std::span<const uint8_t> body, int64_t nowMs);
    // The oldest unfinished message when it is older than the time-out, else nothing. Call until
    // it returns nothing.
    Output Expire(int64_t nowMs);

private:
    struct Slot {
        bool used = false;
        uint16_t reference = 0;
        uint8_t total = 0;
        uint8_t received = 0;
        bool headIsFirst = false;  // head is part 1's record
        int64_t firstMs = 0;
        EngineEvent head{};
        uint8_t lengths[longmsg::kMaxParts + 1] = {};
        bool present[longmsg::kMaxParts + 1] = {};
        uint16_t ackCount = 0;
    };

    // A message handed on, remembered for the time-out by the parts it had.
    struct Done {
        bool used = false;
        uint16_t reference = 0;
        uint8_t total = 0;
        int64_t atMs = 0;
        EngineEvent head{};
        uint64_t hashes[longmsg::kMaxParts + 1] = {};  // of each part's body
        bool present[longmsg::kMaxParts + 1] = {};
    };

    DeliveryAck* AcksOf(size_t slot) { return &acks_[slot * kMaxAcks]; }
    uint8_t* BodyOf(size_t slot, uint8_t seq) {
        return &bodies_[(slot * longmsg::kMaxParts + (seq - 1u)) * kMaxBody];
    }
    Slot* Find(const EngineEvent& event, const longmsg::Concatenation& concatenation);
    size_t Oldest() const;
    Output Emit(size_t slot, int64_t nowMs);
    bool HandedOn(const EngineEvent& event, const longmsg::Concatenation& concatenation,
                  std::span<const uint8_t> body, int64_t nowMs) const;

    std::vector<Slot> slots_;
    std::vector<uint8_t> bodies_;  // kMaxParts bodies for each slot
    std::vector<uint8_t> output_;  // the message being handed on
    std::vector<DeliveryAck> acks_;        // kMaxAcks for each slot
    std::vector<DeliveryAck> outputAcks_;  // the handles of the message being handed on
    bool keepRepeats_ = false;
    std::vector<Done> done_;       // as many as slots, the oldest overwritten
    size_t doneNext_ = 0;
    int64_t timeoutMs_ = 60000;
    EngineEvent emittedHead_{};
};

}  // namespace brenvik
