// LinkSession: one link's protocol as a state machine that does no I/O. It is fed what the
// driver saw (a connection made or lost, bytes read, the time) and what the application asks
// (submissions, answers to deliveries, close), and gives back bytes to write, events to hand
// on and the time of its next deadline. It owns no socket, starts no thread, takes no lock,
// never sleeps and reads no clock: every call carries the time as nowMs (a monotonic count of
// milliseconds that never goes back), and the calendar time of a login's timestamp comes from
// SessionSettings::localTime. Nothing calls out of a session call: events are collected and
// the driver takes them (TakeEvents) once the call has returned, and hands them on with no
// lock held.
//
// Inputs:
//   Connecting(now)         the driver begins a TCP connection (when WantsConnect says so)
//   Connected(now)          it is made: CMPP_CONNECT is queued, the login answer awaited 3 s
//   Received(bytes, n, now) bytes read, split anywhere; returns how many were taken (fewer
//                           while WantsRead() is false: the driver offers the rest again later)
//   Closed(now, reason)     the connection is gone: the peer closed it, a read or write failed
//                           or stalled, or the connect failed (ConnectFailed)
//   Tick(now)               deadlines (NextDeadline) that have come
//   Submit(request, now, tag, extras)  stores a submission, or fails at once (5001 window
//                           full, 5006 encoding failed, 5007 closing): the driver decides waiting
//   Acknowledge(ack, now)   a manual CMPP_DELIVER_RESP (SessionSettings::manualAcks)
//   Close(now)              CMPP_TERMINATE, then its answer or the close grace; every
//                           submission still in the window is reported with 5003 at once
// Outputs:
//   PendingOutput() / Consume(n, now)  the bytes to write, every packet queued since the last
//                           write end to end; Consume says how many were written (a
//                           submission's response time-out counts from the write of its last byte)
//   WantsConnect(now) / NextConnectAt()  reconnect pacing: at once after a link that worked,
//                           otherwise 1 s doubling up to 30 s
//   WantsRead()             false while reading must wait (see Received)
//   WantsClose()            the session has given the connection up: the driver writes what
//                           PendingOutput holds if it can without waiting (a CMPP_TERMINATE_RESP
//                           owed to the gateway), closes the socket and calls Closed
//   NextDeadline()          the earliest of: the login answer, response time-outs, the link
//                           test, the send rate, a Result 8 pause, the pause after a failed
//                           write, the wait for a login of queued submissions, a packet begun and
//                           not finished, the close grace, the next connect attempt
//   TakeEvents(into)        EngineEvents (submission outcomes, deliveries, reports) and
//                           LinkEvents, in the order they happened
//
// Driving a session (one driver at a time: the session is not safe for concurrent calls; a
// threaded driver holds one lock of its own around every call and hands the events on after
// releasing it):
//   1. Configure once. Then loop:
//   2. WantsConnect(now): Connecting(now), start a TCP connection; when made, Connected(now);
//      when it fails, Closed(now, ConnectFailed).
//   3. Bytes read: Received(bytes, n, now); keep what it did not take and offer it again once
//      WantsRead() is true (after a write or an Acknowledge). Read only while WantsRead().
//   4. PendingOutputLength() > 0: write from PendingOutput(), then Consume(written, now). A
//      write that fails, or makes no progress for the engine's sendStallMs: Closed(now,
//      WriteFailed). A read error: Closed(now, ReadFailed); an orderly close: Closed(now).
//   5. WantsClose(): write what is pending if the socket takes it at once, close the socket,
//      Closed(now).
//   6. Wake at NextDeadline() (or sooner) and Tick(now).
//   7. After every call, TakeEvents and hand them on with no lock held.
// Where the threads block, a driver waits instead: CMPP_Submit's wait for a place is a retry
// of Submit after the events of a call freed one (FreeWindowPlaces() > 0) or the wait ran
// out; Startup's wait for the login answer is a wait for the LoggedIn, Refused or Lost event
// (LastLoginStatus() then gives its result); Close's wait is one for State Closed, at most the
// close grace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "brenvik.h"
#include "engine/link_events.h"
#include "engine/send_rate.h"
#include "engine/session/session_delivers.h"
#include "engine/session/session_events.h"
#include "engine/session/session_link_test.h"
#include "engine/session/session_login.h"
#include "engine/session/session_output.h"
#include "engine/session/session_settings.h"
#include "engine/session/session_window.h"
#include "protocol/frame_reader.h"
#include "protocol/submit_encoding.h"

namespace brenvik {

// A CMPP_DELIVER left unanswered, as its event names it (EngineEvent::unansweredOn,
// deliverSequence, deliverMsgId).
struct DeliveryAck {
    uint64_t connection;
    uint32_t sequenceId;
    uint64_t msgId;
};

class LinkSession {
public:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    static constexpr int32_t kMaxWindowSize = 65536;

    enum class State : uint8_t {
        Idle,        // no connection; the next attempt is due at NextConnectAt()
        Connecting,  // the driver is making a TCP connection
        LoggingIn,   // CMPP_CONNECT queued, its answer awaited
        LoggedIn,
        Closing,  // CMPP_TERMINATE queued, its answer or the grace awaited
        Closed,   // for good
    };

    LinkSession() = default;
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    // Everything the session needs is allocated here, once. False for settings out of range
    // (window size 1 to 65536, manualAcks 0 to 65536) or when the storage cannot be had.
    bool Configure(const SessionSettings& settings);

    // --- Inputs ----------------------------------------------------------------------------
    void Connecting(int64_t nowMs);
    // connection: the driver's number for it (NextConnectionNumber), or 0 for one drawn here.
    void Connected(int64_t nowMs, uint64_t connection = 0);
    size_t Received(const uint8_t* bytes, size_t length, int64_t nowMs);
    void Closed(int64_t nowMs, LinkLossReason reason = LinkLossReason::ClosedByGateway);
    void Tick(int64_t nowMs);
    // 0 when stored; -1 with request.ErrorCode set. tag comes back in the outcome's EngineEvent;
    // extras are the 3.0 fields beyond the request record.
    int32_t Submit(SubmitRequest& request, int64_t nowMs, uint64_t tag = 0,
                   const SubmitExtras* extras = nullptr);
    // Queues the answer of a delivery left unanswered on the current connection: true once it
    // is queued; false when it was answered before, its connection is gone (the gateway sends
    // it again on the next), manual answers are off, or the output has no room (write first).
    bool Acknowledge(const DeliveryAck& ack, int64_t nowMs);
    // Several: how many were queued.
    int32_t Acknowledge(const DeliveryAck* acks, int32_t count, int64_t nowMs);
    void Close(int64_t nowMs);
    // The secret was kept only for logging in again: gone once the driver is done with the link.
    void ForgetSecret();

    // --- Outputs ---------------------------------------------------------------------------
    const uint8_t* PendingOutput() const { return output_.Pending(); }
    size_t PendingOutputLength() const { return output_.PendingLength(); }
    // Bytes written or given up since the session began: a driver that writes with no lock held
    // Consumes only while this is what it was at its copy (the connection's loss drops the output).
    uint64_t OutputPosition() const { return output_.Written(); }
    void Consume(size_t written, int64_t nowMs);
    bool WantsConnect(int64_t nowMs) const {
        return state_ == State::Idle && !socketOpen_ && nowMs >= nextConnectAt_;
    }
    int64_t NextConnectAt() const { return state_ == State::Idle ? nextConnectAt_ : kNever; }
    bool WantsRead() const;
    bool WantsClose() const { return socketOpen_ && (state_ == State::Idle || state_ == State::Closed); }
    int64_t NextDeadline() const;
    void TakeEvents(std::vector<SessionEvent>& into) { events_.TakeInto(into); }
    // SessionSettings::answersToDriver: the CMPP_SUBMIT_RESPs read since the last take, in
    // order, for the driver's window (emptied first; into's storage stays here).
    void TakeAnswers(std::vector<SubmitAnswer>& into) {
        into.clear();
        into.swap(answers_);
    }
    bool HasEvents() const { return !events_.Empty(); }

    // --- Readings --------------------------------------------------------------------------
    State CurrentState() const { return state_; }
    bool LoggedIn() const { return state_ == State::LoggedIn; }
    // The Status of the last login answer as sent, or -1 when none came.
    int64_t LastLoginStatus() const { return lastLoginStatus_; }
    bool AnsweredInOtherVersion() const { return otherVersion_; }
    // The connection now in use (a process-wide number, never 0 once connected).
    uint64_t Connection() const { return connection_; }
    const char* SharedSecret() const { return settings_.sharedSecret; }
    int32_t FreeWindowPlaces() const { return window_.FreePlaces(); }
    int32_t PendingSends() const { return window_.PendingSends(); }
    int32_t UnansweredDeliveries() const { return unanswered_.Count(); }
    // CMPP_ACTIVE_TEST_RESPs handled over the session's life: a driver whose keep-alive counts
    // unanswered tests sees an answer as a change.
    uint64_t LinkTestAnswers() const { return linkTestAnswers_; }
    const SessionWindow& Window() const { return window_; }

private:
    static uint32_t NextSequenceThunk(void* self) { return static_cast<LinkSession*>(self)->NextSequence(); }
    uint32_t NextSequence();
    CalendarTime LocalTime() const;
    uint32_t CalendarSeconds() const;
    void Raise(LinkEventKind kind, LinkLossReason reason = LinkLossReason::None, int32_t status = -1,
               int32_t delayMs = 0);
    void Count(std::atomic<uint64_t> LinkCounters::*counter) const {
        if (settings_.counters != nullptr) LinkCounters::Add(settings_.counters->*counter);
    }

    // Whether the next packet may be taken now (room for its answer, a place for a delivery).
    bool ReadBlocked() const;
    // Handles the whole packets buffered; stops when more bytes are needed, reading must wait
    // or the connection is gone.
    void HandleBuffered(int64_t nowMs);
    void HandleLoginAnswer(const uint8_t* packet, size_t length, int64_t nowMs);
    void HandlePacket(const uint8_t (&packet)[wire::kPacketBufferSize], size_t length, int64_t nowMs);
    void HandleDeliver(const uint8_t (&packet)[wire::kPacketBufferSize], size_t length, int64_t nowMs);
    void LoggedInNow(int64_t nowMs);
    // A CMPP_SUBMIT_RESP read: matched here, or handed out (answersToDriver).
    SessionWindow::Matched TakeAnswer(const SubmitAnswer& answer, int64_t nowMs);
    bool QueueControl(const uint8_t* packet, size_t length);
    // The link is given up: what it left is settled, and the next attempt scheduled.
    void Lose(LinkLossReason reason, int64_t nowMs, int32_t status = -1, const uint8_t* lastWords = nullptr,
              size_t lastWordsLength = 0);
    void AnswersLeftInBuffer(int64_t nowMs);
    void FinishClose();
    // Moves waiting submissions into the output as far as the login, the pauses and the send
    // rate allow.
    void Pump(int64_t nowMs);
    void StartRetryPause(int64_t nowMs);
    void SendLinkTest(int64_t nowMs);
    // What every input does before it returns.
    void Settle(int64_t nowMs);

    SessionSettings settings_;
    bool configured_ = false;
    State state_ = State::Idle;
    bool socketOpen_ = false;
    uint64_t connection_ = 0;
    uint32_t ownSequence_ = 1;
    int32_t connectAttempts_ = 0;
    int64_t nextConnectAt_ = 0;
    int64_t loginDeadline_ = kNever;
    int64_t closeGraceUntil_ = kNever;
    int64_t lastLoginStatus_ = -1;
    bool otherVersion_ = false;

    // Sending.
    int64_t retryPauseUntil_ = kNever;
    int64_t loginWaitUntil_ = kNever;
    int64_t flowPauseUntil_ = kNever;
    int64_t rateDueAt_ = kNever;
    size_t controlReserve_ = 0;

    // Reading.
    int64_t packetStartedAt_ = kNever;
    bool readHeld_ = false;  // the last look at the buffer stopped for the hold, not for bytes
    LinkTestClock linkTest_;
    uint64_t linkTestAnswers_ = 0;
    std::vector<SubmitAnswer> answers_;

    SessionWindow window_;
    SessionOutput output_;
    OwedAnswers owed_;
    UnansweredDelivers unanswered_;
    DeliverDecoding decoding_;
    SendRate rate_;
    ReconnectPacing pacing_;
    FrameReader reader_;
    SessionEvents events_;
};

}  // namespace brenvik
