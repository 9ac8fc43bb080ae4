// The receiver thread: the only reader of the gateway connection once the client has started.
// It cuts whole packets out of the stream, answers CMPP_DELIVER and CMPP_ACTIVE_TEST, matches
// CMPP_SUBMIT_RESP to its slot, and rebuilds the link whenever it finds it broken.
#include <algorithm>
#include <cstring>

#include "client/cmpp_client.h"
#include "platform/clock.h"
#include "protocol/deliver_decoding.h"
#include "protocol/frame_reader.h"
#include "protocol/renderings.h"

namespace brenvik {

namespace {

constexpr size_t kConnectRespStatusOffset = 12;
constexpr size_t kMsgIdOffset = 12;  // in CMPP_SUBMIT_RESP and CMPP_DELIVER
constexpr size_t kSubmitRespResultOffset = 20;
constexpr int32_t kResultBatchSize = 64;

}  // namespace

// Results of the CMPP_SUBMIT_RESPs matched while windowLock is held, waiting to be handed on.
struct CmppClient::ResultBatch {
    EventRecord records[kResultBatchSize];
    int32_t count = 0;
    int32_t freed = 0;  // places to give back to windowSemaphore
    bool locked = false;
    bool stopping = false;
};

void CmppClient::ReceiverLoop() {
    FrameReader reader;
    int64_t packetStarted = 0;  // when the first bytes of the packet now being gathered came
    while (!Stopping()) {
        platform::SocketHandle socket = gatewaySocket.load();
        platform::Readiness ready =
            platform::SocketWait(socket, platform::Direction::Read, timing_.receiverWaitMs);
        bool broken = ready == platform::Readiness::Failed;
        if (ready == platform::Readiness::Ready) {
            bool wasInPacket = reader.InPacket();
            PassResult pass = ReadAndHandle(socket, reader);
            if (pass.after == AfterPacket::Stop) return;
            broken = pass.broken;
            if (pass.completedAny || !wasInPacket) packetStarted = platform::MonotonicMs();
        }
        // A packet that has begun must not take forever: a gateway that stalls mid-packet is
        // as good as gone.
        if (!broken && reader.InPacket() &&
            platform::MonotonicMs() - packetStarted > timing_.packetCompleteMs) {
            broken = true;
        }
        if (broken) {
            Reconnect();
            reader.Clear();
        }
    }
}

CmppClient::PassResult CmppClient::ReadAndHandle(platform::SocketHandle socket, FrameReader& reader) {
    PassResult pass;
    long received = platform::SocketReceive(socket, reader.FreeSpace(), reader.FreeSpaceSize());
    if (received == platform::kWouldBlock) return pass;
    if (received <= 0) {  // closed by the gateway, or an error
        pass.broken = true;
        return pass;
    }
    reader.Commit(static_cast<size_t>(received));
    uint8_t packet[wire::kPacketBufferSize];
    ResultBatch batch;
    for (;;) {
        size_t length = 0;
        FrameReader::Status status = reader.Next(packet, &length);
        if (status == FrameReader::Status::Packet &&
            wire::ReadU32(packet + wire::kCommandIdOffset) == wire::kSubmitResp) {
            pass.completedAny = true;
            MatchSubmitResp(packet, batch);
            continue;
        }
        // Whatever else comes, results read before it are handed on first.
        HandOnResults(batch);
        switch (status) {
            case FrameReader::Status::NeedMore:
                return pass;
            case FrameReader::Status::FramingLost:
                pass.broken = true;
                return pass;
            case FrameReader::Status::Skipped:
                pass.completedAny = true;
                continue;
            case FrameReader::Status::Packet:
                pass.completedAny = true;
                break;
        }
        pass.after = HandlePacket(packet);
        if (pass.after == AfterPacket::Stop) return pass;
        if (pass.after == AfterPacket::NewLink) {
            reader.Clear();  // the rest came from the old link
            return pass;
        }
    }
}

void CmppClient::Reconnect() {
    // Shut down first: a sender blocked writing to this socket wakes and lets go of sendLock.
    platform::SocketShutdown(gatewaySocket.load());
    CloseGatewaySocket();
    if (Stopping()) return;
    // At once after a link that worked; after failed attempts, 1 s doubling up to 30 s, so a
    // gateway that is down costs neither a CPU core nor a flood of connections and logins.
    if (linkAccepted) {
        linkAccepted = false;
        reconnectDelayMs = timing_.reconnectFirstDelayMs;
    } else {
        int delay = reconnectDelayMs;
        reconnectDelayMs = std::min(delay * 2, timing_.reconnectMaxDelayMs);
        if (stopEvent.Wait(delay)) return;
    }
    Relogin();
}

CmppClient::AfterPacket CmppClient::HandlePacket(const uint8_t (&packet)[wire::kPacketBufferSize]) {
    switch (wire::ReadU32(packet + wire::kCommandIdOffset)) {
        case wire::kDeliver:
            return AnswerDeliver(packet);
        case wire::kActiveTest: {
            uint8_t answer[wire::kActiveTestRespLength] = {};
            wire::WriteHeader(answer, wire::kActiveTestRespLength, wire::kActiveTestResp,
                              wire::ReadU32(packet + wire::kSequenceIdOffset));
            SendPacket(answer, sizeof answer);  // a failed answer is not repeated
            return AfterPacket::SameLink;
        }
        case wire::kConnectResp:
            if (packet[kConnectRespStatusOffset] == 0) {
                linkAccepted = true;
                reconnectDelayMs = timing_.reconnectFirstDelayMs;
                return AfterPacket::SameLink;
            }
            Reconnect();  // a refused login: the link is no use
            return AfterPacket::NewLink;
        default:
            return AfterPacket::SameLink;  // CMPP_TERMINATE, CMPP_ACTIVE_TEST_RESP and the rest: dropped
    }
}

CmppClient::AfterPacket CmppClient::AnswerDeliver(const uint8_t (&packet)[wire::kPacketBufferSize]) {
    uint8_t answer[wire::kDeliverRespLength] = {};
    wire::WriteHeader(answer, wire::kDeliverRespLength, wire::kDeliverResp,
                      wire::ReadU32(packet + wire::kSequenceIdOffset));
    std::memcpy(answer + 12, packet + kMsgIdOffset, 8);
    // Result stays 0: the message is accepted.
    AfterPacket after = AfterPacket::SameLink;
    for (int32_t attempts = 0;;) {
        if (Stopping()) return AfterPacket::Stop;
        if (attempts >= maxRetries) return after;  // given up: no answer went out, no event
        ++attempts;
        if (SendPacket(answer, sizeof answer) == static_cast<long>(sizeof answer)) break;
        // The answer goes out again on a new link, right behind its CMPP_CONNECT.
        Reconnect();
        after = AfterPacket::NewLink;
    }
    // Handed on only once the gateway has its answer.
    EventRecord record;
    DecodeDeliver(packet, &record, deliverTag, defaultMsgSrc);
    PostEvent(record);
    return after;
}

void CmppClient::MatchSubmitResp(const uint8_t (&packet)[wire::kPacketBufferSize], ResultBatch& batch) {
    if (batch.count == kResultBatchSize) HandOnResults(batch);
    if (!batch.locked) {
        windowLock.Enter();
        batch.locked = true;
        batch.stopping = Stopping();
    }
    if (batch.stopping) return;
    // The first occupied slot with this Sequence_Id, compared as the bytes on the wire.
    int32_t index = book.FindBySequence(wire::ReadU32(packet + wire::kSequenceIdOffset));
    if (index < 0) return;
    SubmitSlot& slot = slots[index];
    EventRecord& record = batch.records[batch.count++];
    BuildSlotResult(slot, static_cast<int8_t>(packet[kSubmitRespResultOffset]), &record);
    // A slot answered before its packet went out (two slots with one Sequence_Id) counted as
    // waiting to be sent; one answered during the write is the sender's to count.
    if (book.IsWaiting(index)) {
        DropFromSendQueue(index);
        LowerPendingSends();
    }
    // The slot is free at once; its place goes back to the semaphore once windowLock is left, so
    // a submitter woken by it does not wait for the lock.
    MarkSlotFree(slot);
    book.Free(index);
    ++batch.freed;
    SubmitResultEvent& result = record.Payload.SubmitResult;
    RenderUnsigned(result.Msg_Id, sizeof result.Msg_Id, DecodeMsgId(packet + kMsgIdOffset));
    RenderSigned(result.Sequence_Id, sizeof result.Sequence_Id,
                 static_cast<int32_t>(wire::ReadU32(packet + wire::kSequenceIdOffset)));
}

void CmppClient::HandOnResults(ResultBatch& batch) {
    if (!batch.locked) return;
    windowLock.Leave();
    batch.locked = false;
    for (; batch.freed > 0; --batch.freed) freePlaces.store(windowSemaphore.Release());
    // Handed on with no lock held: a SubmitResultCallback may submit, or wait for a thread
    // that is inside CMPP_Submit.
    for (int32_t i = 0; i < batch.count; ++i) PostEvent(batch.records[i]);
    batch.count = 0;
}

}  // namespace brenvik
