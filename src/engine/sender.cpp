// The sender thread: puts stored CMPP_SUBMIT packets on the wire, retries failed sends, gives a
// packet up after too many, reports responses that never came, and at stop reports every
// submission still in the window.
//
// Everything waiting is copied, in the order stored, into one buffer and written with one send:
// the bytes on the wire are those of sending the packets one by one, at a fraction of the
// system calls. A packet counts as sent once all its bytes were accepted; when the write fails
// or stalls, each packet not wholly written counts one failed attempt, and the 1000 ms pause
// follows the write once, however many packets it carried.
//
// Attempts rises by one before each send and by one more after each failed one, so the k-th
// failed send tests 2k - 1 against maxRetries: maxRetries m allows (m + 1) / 2 + 1 sends.
#include <cstring>

#include "client/cmpp_client.h"
#include "platform/clock.h"

namespace brenvik {

void CmppClient::SenderLoop() {
    if (Stopping()) return;
    int64_t lastSweep = platform::MonotonicMs();
    for (;;) {
        bool woken = sendWakeEvent.Wait(timing_.senderWaitMs);
        if (woken) SendWaiting();
        // Responses that never came are looked for at the pace of the idle wait, also while
        // sends keep the thread busy.
        int64_t now = platform::MonotonicMs();
        if (!woken || now - lastSweep >= timing_.senderWaitMs) {
            lastSweep = now;
            if (freePlaces.load(std::memory_order_relaxed) < windowSize - 1) SweepOverdue();
        }
        if (Stopping()) return;
    }
}

int32_t CmppClient::SendAllowance() {
    // How many packets may go out now. The one place where a limit on the link's send rate
    // belongs; without one, everything that fits the gathered write goes.
    return gatherSlots;
}

void CmppClient::SendWaiting() {
    int32_t count = 0;
    size_t used = 0;
    {
        platform::LockGuard hold(windowLock);
        int32_t allowance = SendAllowance();
        // Copied out under the lock and sent from the copy: a slot may be answered, freed and
        // refilled by other threads while the write is under way.
        while (count < allowance && !book.NoneWaiting()) {
            int32_t index = book.FirstWaiting();
            SubmitSlot& slot = slots[index];
            size_t length = SlotPacketLength(slot);
            if (length > wire::kPacketBufferSize) length = wire::kPacketBufferSize;
            DropFromSendQueue(index);
            ++slot.Attempts;
            std::memcpy(gatherBuffer + used, slot.Packet, length);
            used += length;
            gathered[count++] = GatheredPacket{index, book.Generation(index), used};
        }
    }
    if (count == 0) return;

    size_t accepted = SendGathered(gatherBuffer, used);
    if (accepted < used) stopEvent.Wait(timing_.sendRetryPauseMs);  // the pause, cut short by a stop

    int32_t reports = SettleGathered(count, accepted, gatherReports);
    for (int32_t i = 0; i < reports; ++i) PostEvent(gatherReports[i]);
}

int32_t CmppClient::SettleGathered(int32_t count, size_t accepted, EventRecord* reports) {
    int32_t given = 0;
    platform::LockGuard hold(windowLock);
    // Packets that go back to the queue go to its front, last first, so they keep their order.
    for (int32_t i = count - 1; i >= 0; --i) {
        const GatheredPacket& packet = gathered[i];
        SubmitSlot& slot = slots[packet.index];
        // Still this submission? A response may have answered it during the write (two slots
        // with one Sequence_Id), and a new message may fill the slot since.
        bool same = SlotOccupied(slot) && book.Generation(packet.index) == packet.generation;
        if (packet.end <= accepted) {
            if (same) slot.State = kSlotSent;
            LowerPendingSends();
            continue;
        }
        if (!same) {
            LowerPendingSends();  // its one outcome was that response
            continue;
        }
        int32_t tried = slot.Attempts++;
        if (tried > maxRetries) {
            BuildSlotResult(slot, ERR_SEND_FAILED, &reports[given++]);
            FreeSlot(slot);
            LowerPendingSends();
        } else {
            QueueToSend(packet.index, true);  // whole, again, on the next write
        }
    }
    // Reports in the order the packets were stored.
    for (int32_t i = 0, j = given - 1; i < j; ++i, --j) {
        EventRecord swap = reports[i];
        reports[i] = reports[j];
        reports[j] = swap;
    }
    return given;
}

void CmppClient::QueueToSend(int32_t index, bool atFront) {
    bool wasEmpty = book.NoneWaiting();
    if (atFront) {
        book.PushWaitingFront(index);
    } else {
        book.PushWaitingBack(index);
    }
    // Only the change from nothing waiting wakes the sender; it drains the list before it waits.
    if (wasEmpty) sendWakeEvent.Set();
}

void CmppClient::DropFromSendQueue(int32_t index) {
    book.RemoveWaiting(index);
    if (book.NoneWaiting()) sendWakeEvent.Reset();
}

void CmppClient::DrainWindow() {
    // Runs once the client is stopping: every submission left gets its one outcome (the queue
    // refuses it now, so only a SubmitResultCallback sees it). Places are not given back; Close
    // resets the window.
    platform::LockGuard hold(windowLock);
    for (int32_t i = 0; i < windowSize; ++i) {
        SubmitSlot& slot = slots[i];
        if (!SlotOccupied(slot)) continue;
        MarkSlotFree(slot);
        book.Free(i);
        EventRecord record;
        BuildSlotResult(slot, ERR_RESPONSE_TIMEOUT, &record);
        PostEvent(record);
    }
}

}  // namespace brenvik
