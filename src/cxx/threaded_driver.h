// The link driver over the described engine: a CmppClient with its sender, receiver and
// keep-alive threads, the same engine the C interface runs.
#pragma once

#include "client/cmpp_client.h"
#include "cxx/link_driver.h"

namespace brenvik {

class ThreadedDriver final : public LinkDriver {
public:
    explicit ThreadedDriver(const Timing& timing) : LinkDriver(timing), engine_(timing) {}

    StartOutcome Start(const LinkStart& start) override;
    int32_t Close() override { return engine_.Close(); }
    int32_t Submit(SubmitRequest& request, int waitMs, uint64_t tag, const SubmitExtras& extras) override {
        return engine_.SubmitToWindow(&request, waitMs, tag, &extras);
    }
    bool TakeEvent(EngineEvent* event, int waitMs) override { return engine_.TakeEvent(event, waitMs); }
    bool Acknowledge(const DeliveryAck& ack) override {
        return engine_.Acknowledge(ack.connection, ack.sequenceId, ack.msgId);
    }
    int Acknowledge(std::span<const DeliveryAck> acks) override;
    int32_t UnacknowledgedDeliveries() override { return engine_.UnansweredDeliveries(); }
    int32_t FreeWindowPlaces() const override { return engine_.FreeWindowPlaces(); }
    bool LoggedIn() const override { return engine_.LoggedIn(); }
    bool HasRoom() const override { return engine_.LoggedIn() && engine_.FreeWindowPlaces() > 0; }
    const LinkCounters& Counters() const override { return engine_.Counters(); }

private:
    CmppClient engine_;
};

}  // namespace brenvik
