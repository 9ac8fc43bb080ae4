// The submit window: windowSize slots, a semaphore counting the free ones, and the hand-off to
// the sender thread. A message stays in its slot from CMPP_Submit until its fate is known.
#include <cstring>

#include "client/cmpp_client.h"
#include "protocol/renderings.h"
#include "protocol/submit_encoding.h"

namespace brenvik {

int32_t CmppClient::SubmitToWindow(SubmitRequest* request, int waitMs) {
    if (request == nullptr) return -1;
    if (!startedFlag.load() || Stopping() || !acceptsSubmissions) {
        request->ErrorCode = ERR_NOT_STARTED;
        return -1;
    }
    if (!windowSemaphore.Wait(waitMs)) {
        // No place: report what is overdue, so the caller's next try finds room.
        SweepOverdue();
        request->ErrorCode = ERR_WINDOW_FULL;
        return -1;
    }
    platform::LockGuard hold(windowLock);
    int32_t index = book.LowestFree();
    if (index < 0) {
        request->ErrorCode = ERR_WINDOW_FULL;
        return -1;
    }
    SubmitSlot* slot = &slots[index];
    if (EncodeSubmit(*slot, *request) != 0) {
        freePlaces.store(windowSemaphore.Release());
        return -1;
    }
    slot->Attempts = 0;
    slot->SubmitTime = timing_.calendarSeconds();
    slot->State = kSlotQueued;
    book.Occupy(index, wire::ReadU32(slot->Packet + wire::kSequenceIdOffset));
    pendingSends.fetch_add(1);
    freePlaces.fetch_sub(1);
    QueueToSend(index, false);
    return 0;
}

int CmppClient::EncodeSubmit(SubmitSlot& slot, SubmitRequest& request) {
    SubmitDefaults defaults{defaultMsgSrc, defaultSrcId,
                            [](void* self) { return static_cast<CmppClient*>(self)->NextSequence(); }, this};
    return brenvik::EncodeSubmit(slot, request, defaults);
}

void CmppClient::FreeSlot(SubmitSlot& slot) {
    MarkSlotFree(slot);
    book.Free(static_cast<int32_t>(&slot - slots));
    freePlaces.store(windowSemaphore.Release());
}

void CmppClient::BuildSlotResult(const SubmitSlot& slot, int32_t errorCode, EventRecord* record) {
    std::memset(record, 0, sizeof *record);
    record->EventType = CMPP_EVENT_SUBMIT_RESULT;
    SubmitResultEvent& result = record->Payload.SubmitResult;
    result.UserRef1 = slot.UserRef1;
    result.UserRef2 = slot.UserRef2;
    CopyText(result.Msg_src, reinterpret_cast<const uint8_t*>(slot.MsgSrc), sizeof slot.MsgSrc - 1);
    CopyText(result.Src_Id, slot.Packet + kSubmitSrcIdOffset, kSubmitTerminalIdWidth);
    CopyText(result.Dest_terminal_Id, slot.Packet + kSubmitDestTerminalIdOffset, kSubmitTerminalIdWidth);
    result.ErrorCode = errorCode;
}

bool CmppClient::SlotOverdue(const SubmitSlot& slot) const {
    // Unsigned 32-bit: a clock set back gives a huge age (overdue at once), and a negative
    // responseTimeout is a huge limit (never overdue).
    uint32_t age = timing_.calendarSeconds() - slot.SubmitTime;
    return age > responseTimeout;
}

void CmppClient::SweepOverdue() {
    platform::LockGuard hold(windowLock);
    for (int32_t i = 0; i < windowSize; ++i) {
        if (Stopping()) break;
        SubmitSlot& slot = slots[i];
        if (SlotOccupied(slot) && slot.State == kSlotSent && SlotOverdue(slot)) {
            EventRecord record;
            BuildSlotResult(slot, ERR_RESPONSE_TIMEOUT, &record);
            FreeSlot(slot);
            PostEvent(record);
        }
    }
}

void CmppClient::LowerPendingSends() {
    // Under windowLock, like the raise in SubmitToWindow; once per stored submission, when it
    // was sent, given up, or answered before it went out.
    pendingSends.fetch_sub(1);
}

}  // namespace brenvik
