// Handing events on: to the application's callback for the kind, or into the event queue, from
// which CMPP_Deliver copies them into the application's buffer of that kind.
#include <cstring>

#include "client/cmpp_client.h"

namespace brenvik {

namespace {

constexpr size_t kDeliverEventSize = sizeof(DeliverEvent);
constexpr size_t kReportEventSize = sizeof(ReportEvent);
constexpr size_t kSubmitResultEventSize = sizeof(SubmitResultEvent);

}  // namespace

void CmppClient::PostEvent(EventRecord& record) {
    CmppCallback callback = nullptr;
    switch (record.EventType) {
        case CMPP_EVENT_DELIVER:
            callback = DeliverCallback;
            break;
        case CMPP_EVENT_REPORT:
            callback = ReportCallback;
            break;
        case CMPP_EVENT_SUBMIT_RESULT:
            callback = SubmitResultCallback;
            break;
        default:
            break;
    }
    if (callback != nullptr) {
        callback(userData, &record.Payload);
        return;
    }
    queue.PushEvent(record, timing_.queueTryMs);
}

int32_t CmppClient::Deliver(int32_t* eventType, void* deliverBuf, void* reportBuf, void* submitResultBuf,
                            int waitMs) {
    // A missing buffer is refused before anything is taken, so no event is lost to it.
    if (eventType == nullptr || deliverBuf == nullptr || reportBuf == nullptr || submitResultBuf == nullptr) {
        return -1;
    }
    EventRecord record;
    if (!queue.TryPopEvent(&record, waitMs)) return -1;
    *eventType = record.EventType;
    switch (record.EventType) {
        case CMPP_EVENT_DELIVER:
            std::memcpy(deliverBuf, &record.Payload, kDeliverEventSize);
            return 0;
        case CMPP_EVENT_REPORT:
            std::memcpy(reportBuf, &record.Payload, kReportEventSize);
            return 0;
        case CMPP_EVENT_SUBMIT_RESULT:
            std::memcpy(submitResultBuf, &record.Payload, kSubmitResultEventSize);
            return 0;
        default:
            return -2;
    }
}

}  // namespace brenvik
