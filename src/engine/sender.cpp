// The sender thread: puts stored CMPP_SUBMIT packets on the wire, retries failed sends, gives a
// packet up after too many, reports responses that never came, and at stop reports every
// submission still in the window.
//
// Attempts rises by one before each send and by one more after each failed one, so the k-th
// failed send tests 2k - 1 against maxRetries: maxRetries m allows (m + 1) / 2 + 1 sends.
#include <cstring>

#include "client/cmpp_client.h"

namespace brenvik {

void CmppClient::SenderLoop() {
    if (Stopping()) return;
    for (;;) {
        if (sendWakeEvent.Wait(timing_.senderWaitMs)) {
            for (int32_t i = 0; i < windowSize; ++i) {
                if (Stopping()) return;
                SendSlot(i);
            }
        } else if (freePlaces.load(std::memory_order_relaxed) < windowSize - 1) {
            // Idle: nothing to send, but something waits for its response.
            SweepOverdue();
        }
        if (Stopping()) return;
    }
}

void CmppClient::SendSlot(int32_t index) {
    // The packet is copied out under the lock and sent from the copy: the slot may be freed and
    // refilled by another thread while the send is under way.
    uint8_t packet[wire::kPacketBufferSize];
    size_t length = 0;
    EventRecord record;
    bool overdue = false;
    {
        platform::LockGuard hold(windowLock);
        SubmitSlot& slot = slots[index];
        if (!SlotOccupied(slot)) return;
        if (slot.State == kSlotSent) {
            overdue = SlotOverdue(slot);
            if (overdue) {
                BuildSlotResult(slot, ERR_RESPONSE_TIMEOUT, &record);
                FreeSlot(slot);
            }
        } else {
            ++slot.Attempts;
            length = SlotPacketLength(slot);
            if (length > sizeof packet) length = sizeof packet;
            std::memcpy(packet, slot.Packet, length);
        }
    }
    if (length == 0) {
        if (overdue) PostEvent(record);
        return;
    }

    bool sent = SendPacket(packet, length) == static_cast<long>(length);
    if (!sent) stopEvent.Wait(timing_.sendRetryPauseMs);  // the pause, cut short by a stop

    bool givenUp = false;
    {
        platform::LockGuard hold(windowLock);
        SubmitSlot& slot = slots[index];
        // Still this submission? A matching response may have freed the slot meanwhile (and a new
        // message refilled it, with Attempts 0); pendingSends was then lowered by that response.
        if (!SlotOccupied(slot) || slot.Attempts == 0) return;
        if (sent) {
            slot.State = kSlotSent;
            LowerPendingSends();
            return;
        }
        int32_t tried = slot.Attempts++;
        if (tried > maxRetries) {
            BuildSlotResult(slot, ERR_SEND_FAILED, &record);
            FreeSlot(slot);
            LowerPendingSends();
            givenUp = true;
        }
    }
    if (givenUp) PostEvent(record);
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
        EventRecord record;
        BuildSlotResult(slot, ERR_RESPONSE_TIMEOUT, &record);
        PostEvent(record);
    }
}

}  // namespace brenvik
