// The CMPP_DELIVERs of the current connection handed on and not yet answered, for a client that
// answers them itself once it has kept what they carry. The receiver records each one it hands
// on and stops reading while the table is full; an acknowledgement takes its entry out, from any
// thread. A new connection voids every entry: the gateway sends what went unanswered again.
//
// ackLock guards the table and is held alone (never with sendLock or any other); the answer
// itself is written by the caller after the entry is taken out. room is set while the table has
// a free place, changed only under ackLock on the full/not-full step; waits happen outside it.
#pragma once

#include <cstdint>

#include "engine/session/session_delivers.h"
#include "platform/sync.h"

namespace brenvik {

class DeliveryAcks {
public:
    DeliveryAcks() = default;
    DeliveryAcks(const DeliveryAcks&) = delete;
    DeliveryAcks& operator=(const DeliveryAcks&) = delete;

    // At start-up, with no receiver running: room for capacity unanswered deliveries, 1 or more.
    bool Allocate(int32_t capacity);
    // At close, with no receiver or acknowledger left.
    void Release();

    // The receiver, before the next connection: every entry is void.
    void Reset();
    // The receiver: one DELIVER handed on unanswered. False when the table is full. A copy of one
    // still unanswered (the gateway sent it again: the same Sequence_Id and Msg_Id) takes no
    // place of its own, since one answer serves both.
    bool Track(uint64_t connection, uint32_t sequenceId, uint64_t msgId);
    // Takes the entry out; false when it is not an unanswered DELIVER of that connection (answered
    // before, or of a connection since replaced).
    bool Take(uint64_t connection, uint32_t sequenceId, uint64_t msgId);
    // The receiver waits here, at most timeoutMs, for a free place; true when there is one.
    bool WaitForRoom(int timeoutMs) { return room_.Wait(timeoutMs); }
    // At stop: a receiver waiting for room looks at the stop flag now.
    void Wake() { room_.Set(); }
    int32_t Unanswered();

private:
    platform::Lock ackLock_;
    platform::ManualResetEvent room_{true};
    UnansweredDelivers table_;
};

// A number for each connection any link of the process makes, never 0 and never used twice, so
// an acknowledgement names its connection whichever client it is handed to.
uint64_t NextConnectionNumber();

}  // namespace brenvik
