// The table of unanswered deliveries (the link session's) under ackLock, and the connection
// numbers.
#include "engine/delivery_acks.h"

#include <atomic>

namespace brenvik {

uint64_t NextConnectionNumber() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

bool DeliveryAcks::Allocate(int32_t capacity) {
    if (capacity < 1) return false;
    platform::LockGuard hold(ackLock_);
    const bool allocated = table_.Allocate(capacity);
    room_.Set();
    return allocated;
}

void DeliveryAcks::Release() {
    platform::LockGuard hold(ackLock_);
    table_.Allocate(0);
    room_.Set();
}

void DeliveryAcks::Reset() {
    platform::LockGuard hold(ackLock_);
    table_.Reset();
    room_.Set();
}

bool DeliveryAcks::Track(uint64_t connection, uint32_t sequenceId, uint64_t msgId) {
    platform::LockGuard hold(ackLock_);
    if (!table_.Track(connection, sequenceId, msgId)) return false;
    if (table_.Full()) room_.Reset();
    return true;
}

bool DeliveryAcks::Take(uint64_t connection, uint32_t sequenceId, uint64_t msgId) {
    platform::LockGuard hold(ackLock_);
    // Only the full to not-full step can have the receiver waiting.
    const bool wasFull = table_.Full();
    if (!table_.Take(connection, sequenceId, msgId)) return false;
    if (wasFull) room_.Set();
    return true;
}

int32_t DeliveryAcks::Unanswered() {
    platform::LockGuard hold(ackLock_);
    return table_.Count();
}

}  // namespace brenvik
