// The receiver thread.
#include "engine/receiver.h"

#include "engine/session/session_answers.h"
#include "engine/session/session_delivers.h"
#include "platform/clock.h"
#include "protocol/packet_codec.h"

namespace brenvik {

bool Receiver::Start() {
    reader_.Clear();
    return thread_.Start([](void* self) { static_cast<Receiver*>(self)->Run(); }, this);
}

void Receiver::Run() {
    int64_t packetStarted = 0;  // when the first bytes of the packet now being gathered came
    while (!Stopping()) {
        const platform::SocketHandle socket = link_.Socket();
        const platform::Readiness ready =
            platform::SocketWait(socket, platform::Direction::Read, timing_.receiverWaitMs);
        bool broken = ready == platform::Readiness::Failed;
        // No socket at all: the last attempt failed, and said so.
        LinkLossReason loss = socket == platform::kInvalidSocket ? LinkLossReason::None : LinkLossReason::ReadFailed;
        if (ready == platform::Readiness::Ready) {
            const bool wasInPacket = reader_.InPacket();
            const PassResult pass = ReadAndHandle(socket);
            if (pass.after == AfterPacket::Stop) return;
            broken = pass.broken;
            loss = pass.loss;
            if (pass.completedAny || !wasInPacket) packetStarted = platform::MonotonicMs();
        }
        // A packet that has begun must not take forever: a gateway that stalls mid-packet is
        // as good as gone.
        if (!broken && reader_.InPacket() && platform::MonotonicMs() - packetStarted > timing_.packetCompleteMs) {
            broken = true;
            loss = LinkLossReason::Stalled;
        }
        if (broken) {
            Reconnect(loss);
            reader_.Clear();
        }
    }
}

Receiver::PassResult Receiver::ReadAndHandle(platform::SocketHandle socket) {
    PassResult pass;
    const long received = platform::SocketReceive(socket, reader_.FreeSpace(), reader_.FreeSpaceSize());
    if (received == platform::kWouldBlock) return pass;
    if (received <= 0) {  // closed by the gateway, or an error
        pass.broken = true;
        pass.loss = received == 0 ? LinkLossReason::ClosedByGateway : LinkLossReason::ReadFailed;
        return pass;
    }
    reader_.Commit(static_cast<size_t>(received));
    uint8_t packet[wire::kPacketBufferSize];
    Answers answers;
    for (;;) {
        size_t length = 0;
        const FrameReader::Status status = reader_.Next(packet, &length);
        if (status == FrameReader::Status::Packet && wire::ReadU32(packet + wire::kCommandIdOffset) == wire::kSubmitResp) {
            pass.completedAny = true;
            if (!TakeAnswer(packet, length, answers)) {
                HandOnAnswers(answers);
                pass.broken = true;
                pass.loss = LinkLossReason::ProtocolError;
                return pass;
            }
            link_.Worked();
            continue;
        }
        // Whatever else comes, results read before it are handed on first.
        HandOnAnswers(answers);
        switch (status) {
            case FrameReader::Status::NeedMore:
                return pass;
            case FrameReader::Status::FramingLost:
                pass.broken = true;
                pass.loss = LinkLossReason::ProtocolError;
                return pass;
            case FrameReader::Status::Skipped:
                pass.completedAny = true;
                continue;
            case FrameReader::Status::Packet:
                pass.completedAny = true;
                break;
        }
        packetLength_ = length;
        pass.after = HandlePacket(packet);
        if (pass.after == AfterPacket::Stop) return pass;
        if (pass.after == AfterPacket::NewLink) {
            reader_.Clear();  // the rest came from the old link
            return pass;
        }
    }
}

bool Receiver::TakeAnswer(const uint8_t (&packet)[wire::kPacketBufferSize], size_t length, Answers& answers) {
    SubmitAnswer answer;
    if (!ReadSubmitAnswer(settings_.version, packet, length, answer)) return false;
    if (answers.count == Answers::kCapacity) HandOnAnswers(answers);
    answers.items[answers.count++] = answer;
    return true;
}

void Receiver::HandOnBufferedAnswers() {
    Answers answers;
    TakeBufferedAnswers(reader_, settings_.version, [&](const SubmitAnswer& answer) {
        if (answers.count == Answers::kCapacity) HandOnAnswers(answers);
        answers.items[answers.count++] = answer;
    });
    HandOnAnswers(answers);
    reader_.Clear();
}

void Receiver::HandOnAnswers(Answers& answers) {
    int32_t done = 0;
    while (done < answers.count) {
        ResultBatch batch;
        done += window_.MatchAnswers(answers.items + done, answers.count - done, batch);
        // Handed on with no lock held: a callback may submit, or wait for a thread that is
        // inside CMPP_Submit.
        delivery_.Post(batch);
    }
    answers.count = 0;
}

void Receiver::Reconnect(LinkLossReason reason) {
    HandOnBufferedAnswers();
    // What the old connection left unanswered is void: the gateway sends it again on the next.
    if (settings_.manualAcks) acks_.Reset();
    // Shut down first: a sender blocked writing to this socket wakes and lets go of sendLock.
    link_.ShutDown();
    link_.CloseSocket();
    // The link shut itself down (a failed write, a bad login answer); what the read saw then was
    // its echo.
    const LinkLossReason own = link_.TakeShutdownReason();
    if (own != LinkLossReason::None && reason != LinkLossReason::None) reason = own;
    if (Stopping()) return;
    const int delay = link_.Lost(reason);
    if (delay > 0 && stopEvent_.Wait(delay)) return;
    link_.Relogin();
}

Receiver::AfterPacket Receiver::HandlePacket(const uint8_t (&packet)[wire::kPacketBufferSize]) {
    switch (wire::ReadU32(packet + wire::kCommandIdOffset)) {
        // A link counts as proven (the next reconnect at once) only once a packet was handled
        // whole: one rebuilt for a packet it could not take keeps the back-off.
        case wire::kDeliver:
            return AnswerDeliver(packet);
        case wire::kActiveTest: {
            uint8_t answer[wire::kActiveTestRespLength];
            BuildActiveTestAnswer(wire::ReadU32(packet + wire::kSequenceIdOffset), answer);
            // A failed answer is not repeated.
            if (link_.SendPacket(answer, sizeof answer) == static_cast<long>(sizeof answer)) link_.Worked();
            return AfterPacket::SameLink;
        }
        case wire::kActiveTestResp:
            link_.Worked();
            link_.LinkTestAnswered();
            LinkCounters::Add(counters_.linkTestsAnswered);
            return AfterPacket::SameLink;
        case wire::kConnectResp: {
            // An answer of another shape is no login: a protocol error, and the link is rebuilt.
            ConnectRespFields fields;
            if (codec::ParseConnectResp(settings_.version, packet, packetLength_, fields) != codec::ParseResult::Ok) {
                Reconnect(LinkLossReason::ProtocolError);
                return AfterPacket::NewLink;
            }
            link_.LoginAnswered(fields.Status);
            if (link_.LoggedIn()) return AfterPacket::SameLink;
            Reconnect(LinkLossReason::LoginRefused);  // a refused login: the link is no use
            return AfterPacket::NewLink;
        }
        case wire::kTerminate: {
            // The gateway ends the session: answered, then the link is closed and built again,
            // at the back-off pace unless it had proven itself (the packet proves nothing).
            uint8_t answer[wire::kHeaderSize];
            BuildTerminateAnswer(wire::ReadU32(packet + wire::kSequenceIdOffset), answer);
            link_.SendPacket(answer, sizeof answer);
            Reconnect(LinkLossReason::ClosedByGateway);
            return AfterPacket::NewLink;
        }
        default:
            return AfterPacket::SameLink;  // the rest: dropped
    }
}

Receiver::AfterPacket Receiver::WaitForAckRoom() {
    // In slices, so a stop, an answer or a link that another thread found broken (a failed write,
    // link tests unanswered while nothing is read) ends the wait promptly.
    while (!acks_.WaitForRoom(timing_.stopPollMs) || Stopping() || link_.ShutDownPending()) {
        if (Stopping()) return AfterPacket::Stop;
        if (link_.ShutDownPending()) {
            Reconnect(LinkLossReason::ReadFailed);  // the shutdown's own reason is the one raised
            return AfterPacket::NewLink;
        }
    }
    return AfterPacket::SameLink;
}

Receiver::AfterPacket Receiver::AnswerDeliver(const uint8_t (&packet)[wire::kPacketBufferSize]) {
    EngineEvent event;
    uint8_t answer[24] = {};
    size_t answerLength = 0;
    const DeliverDecoding decoding{settings_.version, settings_.deliverTag, settings_.defaultMsgSrc,
                                   settings_.rawDeliverContent};
    if (!DecodeDeliverPacket(decoding, packet, packetLength_, event, answer, &answerLength)) {
        // Lengths that do not add up: answered not at all, and the link is rebuilt.
        Reconnect(LinkLossReason::ProtocolError);
        return AfterPacket::NewLink;
    }
    if (settings_.manualAcks) {
        // Left for the application to answer once it has kept what came; no more than the
        // table holds are handed on, so the gateway is held back rather than anything dropped.
        const AfterPacket room = WaitForAckRoom();
        if (room != AfterPacket::SameLink) return room;
        event.unansweredOn = link_.Connection();
        acks_.Track(event.unansweredOn, event.deliverSequence, event.deliverMsgId);
        LinkCounters::Add(event.record.EventType == CMPP_EVENT_REPORT ? counters_.reports : counters_.mo);
        delivery_.Post(event);
        return AfterPacket::SameLink;
    }
    // The first answer always goes out; maxRetries counts the tries after it, each on a new link,
    // right behind its CMPP_CONNECT.
    AfterPacket after = AfterPacket::SameLink;
    for (int32_t attempt = 0;; ++attempt) {
        if (Stopping()) return AfterPacket::Stop;
        if (link_.SendPacket(answer, answerLength) == static_cast<long>(answerLength)) break;
        Reconnect(LinkLossReason::WriteFailed);
        after = AfterPacket::NewLink;
        if (attempt >= settings_.maxRetries) return after;  // given up: no answer went out, no event
    }
    link_.Worked();
    // Handed on only once the gateway has its answer.
    LinkCounters::Add(event.record.EventType == CMPP_EVENT_REPORT ? counters_.reports : counters_.mo);
    delivery_.Post(event);
    return after;
}

}  // namespace brenvik
