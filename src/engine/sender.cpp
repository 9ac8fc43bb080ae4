// The sender thread: puts stored CMPP_SUBMIT packets on the wire, retries failed sends, gives a
// packet up after too many, reports responses that never came, and at stop reports every
// submission still in the window.
//
// Everything waiting is copied, in the order stored, into one buffer and written with one send:
// the bytes on the wire are those of sending the packets one by one, at a fraction of the
// system calls. A packet counts as sent once all its bytes were accepted; when the write fails
// or stalls, each packet not wholly written counts one failed attempt, and the 1000 ms pause
// follows the write once, however many packets it carried (a window larger than the buffer is
// written in several sends, and on a failing link they are all tried before the one pause).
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
    // How many packets may go out now: everything that fits the gathered write, unless the
    // link's send rate holds some back (PaceSend has already waited until it allows one).
    return PacedAllowance(gatherSlots);
}

void CmppClient::SendWaiting() {
    bool failed = false;
    for (;;) {
        PaceSend();  // outside the lock: the rate's wait and any flow-control pause
        int32_t count = GatherWaiting();
        if (count == 0) break;
        size_t used = gathered[count - 1].end;
        size_t accepted = SendGathered(gatherBuffer, used);
        SettleGathered(count, accepted);
        failed = failed || accepted < used;
        // On a failing link everything else that waits is tried at once, so that one pause
        // covers the whole window, however many buffers it takes.
        if (!failed || Stopping()) break;
    }
    if (!failed) return;
    stopEvent.Wait(timing_.sendRetryPauseMs);  // the pause, cut short by a stop
    RetryOrGiveUpHeld();
}

int32_t CmppClient::GatherWaiting() {
    platform::LockGuard hold(windowLock);
    int32_t allowance = SendAllowance();
    int32_t count = 0;
    size_t used = 0;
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
    sendRate.Count(static_cast<uint32_t>(count));
    return count;
}

void CmppClient::SettleGathered(int32_t count, size_t accepted) {
    platform::LockGuard hold(windowLock);
    for (int32_t i = 0; i < count; ++i) {
        const GatheredPacket& packet = gathered[i];
        SubmitSlot& slot = slots[packet.index];
        // Still this submission? A response may have answered it during the write (two slots
        // with one Sequence_Id), and a new message may fill the slot since.
        bool same = SlotOccupied(slot) && book.Generation(packet.index) == packet.generation;
        if (packet.end <= accepted) {
            if (same) slot.State = kSlotSent;
            LowerPendingSends();
        } else if (!same) {
            LowerPendingSends();  // its one outcome was that response
        } else {
            book.Hold(packet.index);  // counted once the pause is over
        }
    }
}

void CmppClient::RetryOrGiveUpHeld() {
    // A failed send counts after the pause: the slot goes back to the front of the queue, in its
    // order, or past maxRetries it is given up. Reports go out a buffer's worth at a time, with
    // no lock held.
    int32_t lastRequeued = -1;
    for (;;) {
        int32_t given = 0;
        bool more = false;
        {
            platform::LockGuard hold(windowLock);
            while (given < gatherSlots) {
                int32_t index = book.FirstHeld();
                if (index < 0) break;
                book.RemoveWaiting(index);
                SubmitSlot& slot = slots[index];
                int32_t tried = slot.Attempts++;
                if (tried > maxRetries) {
                    BuildSlotResult(slot, ERR_SEND_FAILED, &gatherReports[given++]);
                    FreeSlot(slot);
                    LowerPendingSends();
                    continue;
                }
                // Between two groups a response may have taken the last requeued slot out of
                // the queue (two slots with one Sequence_Id): then the next goes to the front.
                if (lastRequeued >= 0 && !book.IsWaiting(lastRequeued)) lastRequeued = -1;
                bool wasEmpty = book.NoneWaiting();
                book.InsertWaitingAfter(lastRequeued, index);
                lastRequeued = index;
                if (wasEmpty) sendWakeEvent.Set();
            }
            more = book.FirstHeld() >= 0;
        }
        for (int32_t i = 0; i < given; ++i) PostEvent(gatherReports[i]);
        if (!more) return;
    }
}

void CmppClient::QueueToSend(int32_t index) {
    bool wasEmpty = book.NoneWaiting();
    book.PushWaitingBack(index);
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
