// The receiver thread: the only reader of the gateway connection once the client has started.
// It cuts whole packets out of the stream, answers CMPP_DELIVER and CMPP_ACTIVE_TEST, matches
// CMPP_SUBMIT_RESP to its submission, follows the login state, and rebuilds the link whenever
// it finds it broken.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/delivery_acks.h"
#include "engine/event_delivery.h"
#include "engine/link.h"
#include "engine/submit_window.h"
#include "engine/timing.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "protocol/frame_reader.h"
#include "protocol/protocol_version.h"

namespace brenvik {

class Receiver {
public:
    struct Settings {
        int32_t maxRetries = 3;  // answers of a CMPP_DELIVER tried after the first
        uint32_t deliverTag = 0;
        const char (*defaultMsgSrc)[12] = nullptr;
        bool rawDeliverContent = false;  // content as received, TP_udhi in the event
        ProtocolVersion version = ProtocolVersion::V20;
        // Deliveries are left unanswered for the application, which answers each once it has
        // kept it (see DeliveryAcks); at most that many at a time, after which the socket is
        // not read until an answer frees a place.
        bool manualAcks = false;
    };

    Receiver(const Timing& timing, const std::atomic<bool>& stopFlag, platform::ManualResetEvent& stopEvent,
             Link& link, SubmitWindow& window, EventDelivery& delivery, LinkCounters& counters,
             DeliveryAcks& acks)
        : timing_(timing),
          stopFlag_(stopFlag),
          stopEvent_(stopEvent),
          link_(link),
          window_(window),
          delivery_(delivery),
          counters_(counters),
          acks_(acks) {}

    void Configure(const Settings& settings) { settings_ = settings; }
    bool Start();
    void Join() { thread_.Join(); }

private:
    // What a handled packet leaves behind: the same link, a new one (whatever was buffered from
    // the old one is void), or a client that is stopping.
    enum class AfterPacket { SameLink, NewLink, Stop };
    struct PassResult {
        AfterPacket after = AfterPacket::SameLink;
        bool broken = false;        // the link must be rebuilt
        LinkLossReason loss = LinkLossReason::None;
        bool completedAny = false;  // at least one packet was taken whole
    };
    // The CMPP_SUBMIT_RESPs of one read, matched together and handed on before anything else.
    struct Answers {
        static constexpr int32_t kCapacity = 64;
        SubmitAnswer items[kCapacity];
        int32_t count = 0;
    };

    void Run();
    PassResult ReadAndHandle(platform::SocketHandle socket);
    void Reconnect(LinkLossReason reason);
    AfterPacket HandlePacket(const uint8_t (&packet)[wire::kPacketBufferSize]);
    AfterPacket AnswerDeliver(const uint8_t (&packet)[wire::kPacketBufferSize]);
    // Manual answers: a place in the table of unanswered deliveries, waited for without reading
    // the socket. SameLink once there is one.
    AfterPacket WaitForAckRoom();
    // A CMPP_SUBMIT_RESP of this version's shape into answers; false for any other shape.
    bool TakeAnswer(const uint8_t (&packet)[wire::kPacketBufferSize], size_t length, Answers& answers);
    void HandOnAnswers(Answers& answers);
    // Before a rebuild: the answers among the whole packets still buffered are handed on, and
    // the rest of the old link's bytes dropped.
    void HandOnBufferedAnswers();
    bool Stopping() const { return stopFlag_.load(std::memory_order_acquire); }

    const Timing& timing_;
    const std::atomic<bool>& stopFlag_;
    platform::ManualResetEvent& stopEvent_;
    Link& link_;
    SubmitWindow& window_;
    EventDelivery& delivery_;
    LinkCounters& counters_;
    DeliveryAcks& acks_;
    Settings settings_;
    FrameReader reader_;
    size_t packetLength_ = 0;  // of the packet being handled
    platform::Thread thread_;
};

}  // namespace brenvik
