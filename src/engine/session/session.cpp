// The link session: dispatch of inputs, the login, the send pump, link tests and losses.
#include "engine/session/session.h"

#include <algorithm>
#include <cstring>

#include "engine/connection_number.h"
#include "engine/session/session_answers.h"
#include "protocol/packet_codec.h"
#include "protocol/secure_zero.h"

namespace brenvik {

namespace {

constexpr size_t kLongestAnswer = 24;  // a 3.0 CMPP_DELIVER_RESP
// Reading goes on only while any answer and a link test still fit behind what waits.
constexpr size_t kReadRoom = 64;
constexpr size_t kEventsReserved = 32;

}  // namespace

bool LinkSession::Configure(const SessionSettings& settings) {
    configured_ = false;
    if (settings.windowSize < 1 || settings.windowSize > kMaxWindowSize || settings.manualAcks < 0 ||
        settings.manualAcks > kMaxWindowSize)
        return false;
    settings_ = settings;
    // Never more than the texts' buffers hold.
    settings_.sourceAddr[sizeof settings_.sourceAddr - 1] = '\0';
    settings_.sharedSecret[sizeof settings_.sharedSecret - 1] = '\0';
    settings_.defaultMsgSrc[sizeof settings_.defaultMsgSrc - 1] = '\0';
    settings_.defaultSrcId[sizeof settings_.defaultSrcId - 1] = '\0';

    SessionWindow::Settings window;
    window.size = settings.windowSize;
    window.responseTimeout = settings.responseTimeout;
    window.maxRetries = settings.maxRetries;
    window.retryFlowControl = settings.retryFlowControl;
    window.version = settings.version;
    window.counters = settings.counters;
    window.writingCapacity = std::min(settings.windowSize, kMaxGatheredPackets);
    // The answers owed (auto and manual) and the odd link test always find room behind the
    // submissions, which never take this part of the buffer.
    controlReserve_ =
        (static_cast<size_t>(OwedAnswers::kCapacity) + static_cast<size_t>(settings.manualAcks)) *
            kLongestAnswer +
        2 * kReadRoom;
    const size_t capacity =
        static_cast<size_t>(window.writingCapacity) * wire::kPacketBufferSize + controlReserve_;
    if (!window_.Allocate(window) || !output_.Allocate(capacity) || !owed_.Allocate() ||
        !unanswered_.Allocate(settings.manualAcks))
        return false;
    decoding_ = DeliverDecoding{settings.version, settings.deliverTag, &settings_.defaultMsgSrc,
                                settings.rawDeliverContent};
    rate_.Configure(settings.maxPerSecond, settings.sendBurst);
    pacing_.Configure(settings.timing);
    linkTest_.Configure(settings.timing.linkTestIdleMs, settings.unansweredLinkTests);
    linkTest_.Stop();
    reader_.Clear();
    // A few events' room: a burst grows it once, and the driver's swap keeps what it grew to.
    // Kept small, since an idle link of many should cost little.
    events_.Reserve(kEventsReserved);
    answers_.clear();
    if (settings.answersToDriver) answers_.reserve(kEventsReserved);
    ownSequence_ = settings.firstSequence;
    state_ = State::Idle;
    socketOpen_ = false;
    connection_ = 0;
    connectAttempts_ = 0;
    nextConnectAt_ = 0;
    lastLoginStatus_ = -1;
    otherVersion_ = false;
    configured_ = true;
    return true;
}

uint32_t LinkSession::NextSequence() {
    if (settings_.nextSequence != nullptr) return settings_.nextSequence(settings_.sequenceContext);
    if (ownSequence_ == 0xFFFFFFFFu) ownSequence_ = 1;
    return ++ownSequence_;
}

CalendarTime LinkSession::LocalTime() const {
    return settings_.localTime != nullptr ? settings_.localTime(settings_.clockContext) : CalendarTime{};
}

uint32_t LinkSession::CalendarSeconds() const {
    return settings_.calendarSeconds != nullptr ? settings_.calendarSeconds(settings_.clockContext) : 0;
}

void LinkSession::Raise(LinkEventKind kind, LinkLossReason reason, int32_t status, int32_t delayMs) {
    events_.AddLink(LinkEvent{kind, reason, status, delayMs});
}

// --- Connection ------------------------------------------------------------------------------

void LinkSession::Connecting(int64_t nowMs) {
    if (!configured_ || state_ != State::Idle) return;
    state_ = State::Connecting;
    socketOpen_ = true;
    if (connectAttempts_++ > 0) Count(&LinkCounters::reconnects);
    Raise(LinkEventKind::Connecting);
    Settle(nowMs);
}

void LinkSession::Connected(int64_t nowMs, uint64_t connection) {
    if (!configured_ || (state_ != State::Idle && state_ != State::Connecting)) return;
    if (state_ == State::Idle) {
        // The driver connected without saying it began: the same as if it had.
        Connecting(nowMs);
    }
    connection_ = connection != 0 ? connection : NextConnectionNumber();
    output_.Drop();
    reader_.Clear();
    packetStartedAt_ = kNever;
    readHeld_ = false;
    uint8_t packet[wire::kConnectLength];
    BuildLoginPacket(settings_.version, settings_.sourceAddr, settings_.sharedSecret, LocalTime(),
                     NextSequence(), packet);
    output_.Append(packet, sizeof packet);
    state_ = State::LoggingIn;
    loginDeadline_ = nowMs + settings_.timing.loginAnswerMs;
    Settle(nowMs);
}

void LinkSession::Closed(int64_t nowMs, LinkLossReason reason) {
    if (!socketOpen_) return;
    switch (state_) {
        case State::Connecting:
        case State::LoggingIn:
        case State::LoggedIn:
            Lose(reason, nowMs);
            break;
        case State::Closing:
            FinishClose();
            break;
        case State::Idle:
        case State::Closed:
            break;  // the session gave it up already
    }
    socketOpen_ = false;
    output_.Drop();
    Settle(nowMs);
}

void LinkSession::LoggedInNow(int64_t nowMs) {
    state_ = State::LoggedIn;
    loginDeadline_ = kNever;
    lastLoginStatus_ = 0;
    otherVersion_ = false;
    loginWaitUntil_ = kNever;
    pacing_.LoggedIn(nowMs);
    Count(&LinkCounters::logins);
    Raise(LinkEventKind::LoggedIn, LinkLossReason::None, 0);
    // Answers a lost link could not deliver go first, right behind the login.
    for (int32_t i = 0; i < owed_.Count(); ++i) {
        OwedAnswers::Entry& entry = owed_.At(i);
        ++entry.attempts;
        entry.end = output_.Append(entry.answer, entry.answerLength);
    }
    if (settings_.sendsLinkTests) linkTest_.Start();
}

void LinkSession::Lose(LinkLossReason reason, int64_t nowMs, int32_t status, const uint8_t* lastWords,
                       size_t lastWordsLength) {
    AnswersLeftInBuffer(nowMs);
    reader_.Clear();
    packetStartedAt_ = kNever;
    readHeld_ = false;
    // What was unanswered on this connection is void: the gateway sends it again on the next.
    unanswered_.Reset();
    // Submissions the connection did not carry whole have had a failed try, and so has every
    // one waiting behind them: the pause follows, as after any failed write.
    if (window_.CutWrites()) {
        window_.HoldWaiting();
        StartRetryPause(nowMs);
    }
    owed_.LinkLost(settings_.maxRetries);
    output_.Drop();
    if (lastWords != nullptr) output_.Append(lastWords, lastWordsLength);
    state_ = State::Idle;
    loginDeadline_ = kNever;
    linkTest_.Stop();
    if (reason != LinkLossReason::None) Raise(LinkEventKind::Lost, reason, status);
    const int64_t delay = pacing_.Lost(nowMs);
    nextConnectAt_ = nowMs + delay;
    Raise(LinkEventKind::ReconnectScheduled, LinkLossReason::None, -1, static_cast<int32_t>(delay));
}

void LinkSession::AnswersLeftInBuffer(int64_t nowMs) {
    if (state_ != State::LoggedIn) return;
    TakeBufferedAnswers(reader_, settings_.version,
                        [&](const SubmitAnswer& answer) { TakeAnswer(answer, nowMs); });
}

SessionWindow::Matched LinkSession::TakeAnswer(const SubmitAnswer& answer, int64_t nowMs) {
    if (!settings_.answersToDriver) return window_.Answer(answer, nowMs, events_);
    answers_.push_back(answer);
    return SessionWindow::Matched::None;
}

void LinkSession::Close(int64_t nowMs) {
    if (!configured_ || state_ == State::Closing || state_ == State::Closed) return;
    // Every submission left gets its one outcome now; nothing sent later is matched.
    window_.Drain(events_);
    if (state_ == State::LoggingIn || state_ == State::LoggedIn) {
        uint8_t packet[wire::kHeaderSize];
        wire::WriteHeader(packet, wire::kHeaderSize, wire::kTerminate, NextSequence());
        output_.Append(packet, sizeof packet);
        state_ = State::Closing;
        closeGraceUntil_ = nowMs + settings_.timing.closeGraceMs;
    } else {
        FinishClose();
    }
    Settle(nowMs);
}

void LinkSession::ForgetSecret() { SecureZero(settings_.sharedSecret, sizeof settings_.sharedSecret); }

void LinkSession::FinishClose() {
    state_ = State::Closed;
    closeGraceUntil_ = kNever;
    loginDeadline_ = kNever;
    reader_.Clear();
    unanswered_.Reset();
}

// --- Reading ---------------------------------------------------------------------------------

bool LinkSession::ReadBlocked() const {
    if (state_ != State::LoggedIn) return false;
    if (output_.Room() < kReadRoom) return true;
    // Only a DELIVER needs a place: what comes before one is read, what follows it waits.
    const bool full = settings_.manualAcks > 0 ? unanswered_.Full() : owed_.Full();
    return full && reader_.NextIs(wire::kDeliver);
}

bool LinkSession::WantsRead() const {
    return (state_ == State::LoggingIn || state_ == State::LoggedIn || state_ == State::Closing) &&
           !ReadBlocked();
}

size_t LinkSession::Received(const uint8_t* bytes, size_t length, int64_t nowMs) {
    if (state_ != State::LoggingIn && state_ != State::LoggedIn && state_ != State::Closing) return length;
    size_t taken = 0;
    for (;;) {
        HandleBuffered(nowMs);
        if (state_ != State::LoggingIn && state_ != State::LoggedIn && state_ != State::Closing) {
            taken = length;  // the rest belonged to a connection now given up
            break;
        }
        if (ReadBlocked() || taken == length) break;
        const size_t n = std::min(length - taken, reader_.FreeSpaceSize());
        if (n == 0) break;
        std::memcpy(reader_.FreeSpace(), bytes + taken, n);
        reader_.Commit(n);
        taken += n;
        if (packetStartedAt_ == kNever) packetStartedAt_ = nowMs;
    }
    Settle(nowMs);
    return taken;
}

void LinkSession::HandleBuffered(int64_t nowMs) {
    uint8_t packet[wire::kPacketBufferSize];
    while (!ReadBlocked()) {
        if (state_ != State::LoggingIn && state_ != State::LoggedIn && state_ != State::Closing) return;
        size_t length = 0;
        const FrameReader::Status status = reader_.Next(packet, &length);
        if (status == FrameReader::Status::NeedMore) {
            if (!reader_.InPacket()) {
                packetStartedAt_ = kNever;
            } else if (readHeld_) {
                // The rest was not taken while the reading was held: its time starts now.
                packetStartedAt_ = nowMs;
            }
            readHeld_ = false;
            return;
        }
        readHeld_ = false;
        packetStartedAt_ = nowMs;  // a packet came whole: the next one's time starts now
        if (status == FrameReader::Status::FramingLost) {
            if (state_ == State::Closing) {
                FinishClose();
            } else {
                Lose(LinkLossReason::ProtocolError, nowMs);
            }
            return;
        }
        if (status == FrameReader::Status::Skipped) {
            // Too long for any packet the library takes: the login answer it cannot be.
            if (state_ == State::LoggingIn) {
                Lose(LinkLossReason::ProtocolError, nowMs);
                return;
            }
            continue;
        }
        if (state_ == State::LoggingIn) {
            HandleLoginAnswer(packet, length, nowMs);
        } else if (state_ == State::Closing) {
            // Nothing more is handled; the answer to CMPP_TERMINATE ends the grace.
            if (wire::ReadU32(packet + wire::kCommandIdOffset) == wire::kTerminateResp) FinishClose();
        } else {
            HandlePacket(packet, length, nowMs);
        }
    }
    // Held at the bound (or for room to answer): what is buffered waits on this side.
    readHeld_ = true;
}

void LinkSession::HandleLoginAnswer(const uint8_t* packet, size_t length, int64_t nowMs) {
    const LoginAnswer answer = ReadLoginAnswer(settings_.version, packet, length);
    switch (answer.kind) {
        case LoginAnswer::Kind::Accepted:
            LoggedInNow(nowMs);
            return;
        case LoginAnswer::Kind::Refused:
            lastLoginStatus_ = answer.status;
            Count(&LinkCounters::loginsRefused);
            Raise(LinkEventKind::Refused, LinkLossReason::None,
                  static_cast<int32_t>(answer.status & 0x7FFFFFFF));
            Lose(LinkLossReason::LoginRefused, nowMs);  // a refused link is no use
            return;
        case LoginAnswer::Kind::OtherVersion:
            // The gateway speaks the other version: no login, whatever the Status says.
            lastLoginStatus_ = answer.status;
            otherVersion_ = true;
            Count(&LinkCounters::loginsRefused);
            Lose(LinkLossReason::OtherVersion, nowMs, static_cast<int32_t>(answer.status & 0x7FFFFFFF));
            return;
        case LoginAnswer::Kind::Malformed:
            Lose(LinkLossReason::ProtocolError, nowMs);
            return;
    }
}

bool LinkSession::QueueControl(const uint8_t* packet, size_t length) {
    return output_.Append(packet, length) != 0;
}

void LinkSession::HandlePacket(const uint8_t (&packet)[wire::kPacketBufferSize], size_t length,
                               int64_t nowMs) {
    const uint32_t sequenceId = wire::ReadU32(packet + wire::kSequenceIdOffset);
    switch (wire::ReadU32(packet + wire::kCommandIdOffset)) {
        case wire::kSubmitResp: {
            SubmitAnswer answer;
            if (!ReadSubmitAnswer(settings_.version, packet, length, answer)) {
                Lose(LinkLossReason::ProtocolError, nowMs);
                return;
            }
            pacing_.Worked();
            if (TakeAnswer(answer, nowMs) == SessionWindow::Matched::Resend)
                flowPauseUntil_ = nowMs + settings_.timing.flowControlPauseMs;
            return;
        }
        case wire::kDeliver:
            HandleDeliver(packet, length, nowMs);
            return;
        case wire::kActiveTest: {
            uint8_t answer[wire::kActiveTestRespLength];
            BuildActiveTestAnswer(sequenceId, answer);
            if (QueueControl(answer, sizeof answer)) pacing_.Worked();
            return;
        }
        case wire::kActiveTestResp:
            pacing_.Worked();
            linkTest_.Answered();
            ++linkTestAnswers_;
            Count(&LinkCounters::linkTestsAnswered);
            return;
        case wire::kConnectResp: {
            ConnectRespFields fields;
            if (codec::ParseConnectResp(settings_.version, packet, length, fields) !=
                codec::ParseResult::Ok) {
                Lose(LinkLossReason::ProtocolError, nowMs);
                return;
            }
            lastLoginStatus_ = fields.Status;
            if (fields.Status == 0) {
                Count(&LinkCounters::logins);
                Raise(LinkEventKind::LoggedIn, LinkLossReason::None, 0);
                return;
            }
            Count(&LinkCounters::loginsRefused);
            Raise(LinkEventKind::Refused, LinkLossReason::None,
                  static_cast<int32_t>(fields.Status & 0x7FFFFFFF));
            // The login is over before the link is: its age proves nothing (as with the threads).
            pacing_.LoggedOut();
            Lose(LinkLossReason::LoginRefused, nowMs);
            return;
        }
        case wire::kTerminate: {
            // The gateway ends the session: answered, then the link is given up, at the back-off
            // pace unless it had proven itself (the packet proves nothing).
            uint8_t answer[wire::kHeaderSize];
            BuildTerminateAnswer(sequenceId, answer);
            Lose(LinkLossReason::ClosedByGateway, nowMs, -1, answer, sizeof answer);
            return;
        }
        default:
            return;  // the rest: dropped
    }
}

void LinkSession::HandleDeliver(const uint8_t (&packet)[wire::kPacketBufferSize], size_t length,
                                int64_t nowMs) {
    EngineEvent event;
    uint8_t answer[kLongestAnswer] = {};
    size_t answerLength = 0;
    if (!DecodeDeliverPacket(decoding_, packet, length, event, answer, &answerLength)) {
        Lose(LinkLossReason::ProtocolError, nowMs);  // lengths that do not add up: not answered at all
        return;
    }
    const bool report = event.record.EventType == CMPP_EVENT_REPORT;
    if (settings_.manualAcks > 0) {
        // Left for the application to answer once it has kept what came (ReadBlocked keeps a
        // place free for it).
        event.unansweredOn = connection_;
        unanswered_.Track(connection_, event.deliverSequence, event.deliverMsgId);
        Count(report ? &LinkCounters::reports : &LinkCounters::mo);
        events_.AddEngine() = event;
        return;
    }
    // Handed on once its answer is written whole (Consume); ReadBlocked keeps a place free.
    OwedAnswers::Entry& entry = owed_.Add();
    entry.event = event;
    std::memcpy(entry.answer, answer, sizeof answer);
    entry.answerLength = answerLength;
    entry.attempts = 1;
    entry.end = output_.Append(entry.answer, entry.answerLength);
}

// --- Writing ---------------------------------------------------------------------------------

void LinkSession::Consume(size_t written, int64_t nowMs) {
    output_.Consume(written);
    window_.Settle(output_.Written(), nowMs);
    while (OwedAnswers::Entry* entry = owed_.FirstWritten(output_.Written())) {
        pacing_.Worked();
        Count(entry->event.record.EventType == CMPP_EVENT_REPORT ? &LinkCounters::reports
                                                                 : &LinkCounters::mo);
        events_.AddEngine() = entry->event;
        owed_.RemoveFirst();
    }
    // Room may have come for packets that waited for it.
    HandleBuffered(nowMs);
    Settle(nowMs);
}

void LinkSession::StartRetryPause(int64_t nowMs) {
    if (retryPauseUntil_ == kNever) retryPauseUntil_ = nowMs + settings_.timing.sendRetryPauseMs;
}

void LinkSession::Pump(int64_t nowMs) {
    if (retryPauseUntil_ != kNever) {
        // After a failed write nothing goes until the pause is over; then the held submissions
        // are queued again at the front, or given up past maxRetries.
        if (nowMs < retryPauseUntil_) return;
        retryPauseUntil_ = kNever;
        window_.RetryOrGiveUpHeld(events_);
    }
    rateDueAt_ = kNever;
    if (state_ == State::Closing || state_ == State::Closed) return;
    if (window_.FirstWaiting() < 0) {
        loginWaitUntil_ = kNever;
        return;
    }
    if (state_ != State::LoggedIn) {
        // Nothing but the login goes out before the gateway accepts it. Submissions that wait
        // for it longer than loginWaitMs have had a try that could not go out, so past
        // maxRetries they are given up (5002) rather than held until Close.
        if (loginWaitUntil_ == kNever) {
            loginWaitUntil_ = nowMs + settings_.timing.loginWaitMs;
        } else if (nowMs >= loginWaitUntil_) {
            loginWaitUntil_ = kNever;
            if (window_.HoldWaiting()) StartRetryPause(nowMs);
        }
        return;
    }
    loginWaitUntil_ = kNever;
    if (flowPauseUntil_ != kNever) {
        if (nowMs < flowPauseUntil_) return;
        flowPauseUntil_ = kNever;
    }
    uint32_t allowance = UINT32_MAX;
    const int64_t nowUs = nowMs * 1000;
    if (rate_.Limited()) {
        allowance = rate_.Room(nowUs);
        if (allowance == 0) {
            rateDueAt_ = nowMs + (rate_.WaitUs(nowUs) + 999) / 1000;
            return;
        }
    }
    uint32_t gathered = 0;
    while (gathered < allowance && !window_.WritingFull()) {
        const int32_t index = window_.FirstWaiting();
        if (index < 0) break;
        const size_t length = window_.PacketLength(index);
        if (output_.Room() < length + controlReserve_) break;  // Consume brings room
        window_.MarkWriting(index, output_.Append(window_.Packet(index), length));
        ++gathered;
    }
    if (rate_.Limited() && gathered > 0) {
        rate_.Count(gathered);
        if (window_.FirstWaiting() >= 0 && gathered == allowance) {
            const int64_t waitUs = rate_.WaitUs(nowUs);
            rateDueAt_ = nowMs + (waitUs + 999) / 1000;
        }
    }
}

// --- Submissions and answers ------------------------------------------------------------------

int32_t LinkSession::Submit(SubmitRequest& request, int64_t nowMs, uint64_t tag, const SubmitExtras* extras) {
    if (!configured_ || state_ == State::Closing || state_ == State::Closed) {
        request.ErrorCode = ERR_NOT_STARTED;
        return -1;
    }
    if (window_.FreePlaces() == 0) {
        // No place: submissions whose answer is overdue are reported first. The places they
        // free are the next call's, as with the threads' wait.
        window_.CollectOverdue(nowMs, events_);
        request.ErrorCode = ERR_WINDOW_FULL;
        Settle(nowMs);
        return -1;
    }
    const SubmitDefaults defaults{settings_.defaultMsgSrc, settings_.defaultSrcId, &NextSequenceThunk, this,
                                  settings_.version};
    const int32_t result = window_.Store(request, defaults, tag, extras, CalendarSeconds());
    Settle(nowMs);
    return result;
}

bool LinkSession::Acknowledge(const DeliveryAck& ack, int64_t nowMs) {
    return Acknowledge(&ack, 1, nowMs) == 1;
}

int32_t LinkSession::Acknowledge(const DeliveryAck* acks, int32_t count, int64_t nowMs) {
    if (acks == nullptr || count <= 0 || settings_.manualAcks == 0 || state_ != State::LoggedIn) return 0;
    int32_t queued = 0;
    for (int32_t i = 0; i < count; ++i) {
        const DeliveryAck& ack = acks[i];
        if (ack.connection == 0 || ack.connection != connection_) continue;
        if (output_.Room() < kLongestAnswer) break;
        // Taken out first, so two answers of one delivery never both go out.
        if (!unanswered_.Take(ack.connection, ack.sequenceId, ack.msgId)) continue;
        uint8_t answer[kLongestAnswer];
        const size_t length = codec::BuildDeliverResp(settings_.version, DeliverRespFields{ack.msgId, 0},
                                                      ack.sequenceId, answer, sizeof answer);
        output_.Append(answer, length);
        ++queued;
    }
    if (queued > 0) pacing_.Worked();
    // A place in the table may let buffered deliveries through.
    HandleBuffered(nowMs);
    Settle(nowMs);
    return queued;
}

// --- Time ------------------------------------------------------------------------------------

void LinkSession::SendLinkTest(int64_t nowMs) {
    if (!linkTest_.TestDue(nowMs)) {
        Lose(LinkLossReason::LinkTestsUnanswered, nowMs);
        return;
    }
    uint8_t packet[wire::kHeaderSize];
    wire::WriteHeader(packet, wire::kHeaderSize, wire::kActiveTest, NextSequence());
    // No room (the driver is not writing): not repeated, as a failed link test is not.
    if (QueueControl(packet, sizeof packet)) Count(&LinkCounters::linkTestsSent);
}

void LinkSession::Tick(int64_t nowMs) {
    if (!configured_) return;
    switch (state_) {
        case State::LoggingIn:
            if (nowMs >= loginDeadline_) {
                // Part of an answer and no more: whatever follows is out of step with the packets.
                Lose(reader_.InPacket() ? LinkLossReason::ProtocolError : LinkLossReason::LoginUnanswered,
                     nowMs);
            }
            break;
        case State::LoggedIn:
            if (!ReadBlocked() && reader_.InPacket() && packetStartedAt_ != kNever &&
                nowMs - packetStartedAt_ > settings_.timing.packetCompleteMs) {
                // A gateway that stalls mid-packet is as good as gone.
                Lose(LinkLossReason::Stalled, nowMs);
            } else {
                linkTest_.Update(nowMs, window_.PendingSends() > 0);
                if (nowMs >= linkTest_.DueAt()) SendLinkTest(nowMs);
            }
            break;
        case State::Closing:
            if (nowMs >= closeGraceUntil_) FinishClose();
            break;
        default:
            break;
    }
    window_.CollectOverdue(nowMs, events_);
    Settle(nowMs);
}

void LinkSession::Settle(int64_t nowMs) {
    Pump(nowMs);
    linkTest_.Update(nowMs, window_.PendingSends() > 0);
}

int64_t LinkSession::NextDeadline() const {
    int64_t next = window_.NextOverdueAt();
    auto take = [&](int64_t at) { next = std::min(next, at); };
    take(retryPauseUntil_);
    take(loginWaitUntil_);
    if (window_.FirstWaiting() >= 0) {
        take(flowPauseUntil_);
        take(rateDueAt_);
    }
    switch (state_) {
        case State::Idle:
            if (!socketOpen_) take(nextConnectAt_);
            break;
        case State::LoggingIn:
            take(loginDeadline_);
            break;
        case State::LoggedIn:
            take(linkTest_.DueAt());
            if (!ReadBlocked() && reader_.InPacket() && packetStartedAt_ != kNever)
                take(packetStartedAt_ + settings_.timing.packetCompleteMs + 1);
            break;
        case State::Closing:
            take(closeGraceUntil_);
            break;
        default:
            break;
    }
    return next;
}

}  // namespace brenvik
