// The C++ views over the engine's fixed event records: texts as string_view up to their
// terminator or the end of their field, content as a span. No copies.
#pragma once

#include <cstring>
#include <string_view>

#include "brenvik.h"
#include "brenvik/client.hpp"
#include "engine/engine_event.h"

namespace brenvik {

template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return std::string_view(field, ::strnlen(field, N));
}

inline DeliverView MakeDeliverView(const DeliverEvent& event, bool udhi = false) {
    DeliverView view;
    view.srcTerminalId = FieldText(event.Src_terminal_Id);
    view.destId = FieldText(event.Dest_Id);
    view.serviceId = FieldText(event.Service_Id);
    view.msgIdHigh = FieldText(event.MsgIdHigh);
    view.msgFmt = event.Msg_Fmt;
    view.udhi = udhi;
    view.content = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(event.Msg_Content),
                                            static_cast<size_t>(event.Msg_Length));
    return view;
}

// A message's view with what a 3.0 link adds (the whole terminal number, its type, the LinkID).
inline DeliverView MakeDeliverView(const EngineEvent& event) {
    DeliverView view = MakeDeliverView(event.record.Payload.Deliver, event.udhi);
    if (event.terminalId[0] != '\0') view.srcTerminalId = FieldText(event.terminalId);
    view.srcTerminalType = event.terminalType;
    view.linkId = FieldText(event.linkId);
    return view;
}

// The answer owed to the CMPP_DELIVER an event came in.
inline DeliveryAck AckOf(const EngineEvent& event, int32_t link) {
    DeliveryAck ack;
    ack.connection = event.unansweredOn;
    ack.msgId = event.deliverMsgId;
    ack.sequenceId = event.deliverSequence;
    ack.link = link;
    return ack;
}

inline ReportView MakeReportView(const ReportEvent& event) {
    ReportView view;
    view.msgId = FieldText(event.Msg_Id);
    view.stat = FieldText(event.Stat);
    view.destTerminalId = FieldText(event.Dest_terminal_Id);
    view.destId = FieldText(event.Dest_Id);
    view.submitTime = FieldText(event.Submit_time);
    view.doneTime = FieldText(event.Done_time);
    return view;
}

inline ReportView MakeReportView(const EngineEvent& event) {
    ReportView view = MakeReportView(event.record.Payload.Report);
    if (event.terminalId[0] != '\0') view.destTerminalId = FieldText(event.terminalId);
    return view;
}

}  // namespace brenvik
