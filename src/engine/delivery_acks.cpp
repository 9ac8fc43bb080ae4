// The table of unanswered deliveries: a small array, searched from the front, entries taken out
// by moving the last one into their place.
#include "engine/delivery_acks.h"

#include <atomic>
#include <new>

namespace brenvik {

uint64_t NextConnectionNumber() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

DeliveryAcks::~DeliveryAcks() { delete[] entries_; }

bool DeliveryAcks::Allocate(int32_t capacity) {
    if (capacity < 1) return false;
    platform::LockGuard hold(ackLock_);
    delete[] entries_;
    entries_ = new (std::nothrow) Entry[static_cast<size_t>(capacity)];
    capacity_ = entries_ != nullptr ? capacity : 0;
    count_ = 0;
    room_.Set();
    return entries_ != nullptr;
}

void DeliveryAcks::Release() {
    platform::LockGuard hold(ackLock_);
    delete[] entries_;
    entries_ = nullptr;
    capacity_ = 0;
    count_ = 0;
    room_.Set();
}

void DeliveryAcks::Reset() {
    platform::LockGuard hold(ackLock_);
    count_ = 0;
    room_.Set();
}

bool DeliveryAcks::Track(uint64_t connection, uint32_t sequenceId, uint64_t msgId) {
    platform::LockGuard hold(ackLock_);
    // The same DELIVER sent again on the same connection: one answer serves both copies.
    for (int32_t i = 0; i < count_; ++i) {
        const Entry& entry = entries_[i];
        if (entry.connection == connection && entry.sequenceId == sequenceId && entry.msgId == msgId)
            return true;
    }
    if (count_ >= capacity_) return false;
    entries_[count_++] = Entry{connection, msgId, sequenceId};
    if (count_ == capacity_) room_.Reset();
    return true;
}

bool DeliveryAcks::Take(uint64_t connection, uint32_t sequenceId, uint64_t msgId) {
    platform::LockGuard hold(ackLock_);
    for (int32_t i = 0; i < count_; ++i) {
        const Entry& entry = entries_[i];
        if (entry.connection != connection || entry.sequenceId != sequenceId || entry.msgId != msgId)
            continue;
        // Only the full to not-full step can have the receiver waiting.
        if (count_ == capacity_) room_.Set();
        entries_[i] = entries_[--count_];
        return true;
    }
    return false;
}

int32_t DeliveryAcks::Unanswered() {
    platform::LockGuard hold(ackLock_);
    return count_;
}

}  // namespace brenvik
