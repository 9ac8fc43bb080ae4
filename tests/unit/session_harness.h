// A LinkSession driven by hand in a test: the test plays the gateway with bytes built by the
// test support's own packet makers, moves the clock, and reads back what the session wrote
// (cut into packets by their Total_Length) and the events it handed out.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/session/session.h"
#include "support/packets.h"

namespace brenvik::test {

// Holds whole packets only, header included, in the order written. FlushUpTo adds none shorter
// than the 12-byte header, so the fixed-offset reads below stay in bounds.
struct Written {
    std::vector<Bytes> packets;
    std::vector<uint32_t> Commands() const {
        std::vector<uint32_t> commands;
        // Command_Id follows the 4-byte Total_Length.
        for (const Bytes& p : packets) commands.push_back(ReadBe32(p.data() + 4));
        return commands;
    }
    size_t CountOf(uint32_t command) const {
        size_t n = 0;
        for (const Bytes& p : packets) n += ReadBe32(p.data() + 4) == command ? 1 : 0;
        return n;
    }
};

class SessionHarness {
public:
    // A constant local time, so nothing the session derives from it varies between runs.
    static CalendarTime FixedLocalTime(void*) { return CalendarTime{12, 25, 13, 4, 5}; }

    static SessionSettings DefaultSettings() {
        SessionSettings s;
        std::strcpy(s.sourceAddr, "901234");
        std::strcpy(s.sharedSecret, "secret");
        s.windowSize = 4;
        s.localTime = &FixedLocalTime;
        s.firstSequence = 100;
        return s;
    }

    // Configure is checked with a non-fatal EXPECT, so a test with refused settings reports it and
    // carries on.
    explicit SessionHarness(const SessionSettings& settings = DefaultSettings()) : settings(settings) {
        EXPECT_TRUE(session.Configure(settings));
    }

    // The driver's side of one step of time.
    void Advance(int64_t ms) {
        // One jump: the session sees only the final time. Use AdvanceTo where the deadlines in
        // between matter.
        now += ms;
        session.Tick(now);
        Collect();
    }
    // Advances in steps no longer than step, ticking at every deadline on the way.
    void AdvanceTo(int64_t until, int64_t step = 1000) {
        while (now < until) {
            int64_t next = std::min(until, now + step);
            // The now + 1 floor keeps the loop moving when a deadline is already due. From 1000
            // with step 1000, a deadline at 1400 gives 1400, while one at 900 gives 1001.
            next = std::min(next, std::max(now + 1, session.NextDeadline()));
            now = next;
            session.Tick(now);
            Collect();
        }
    }

    // Leaves the login unanswered and its bytes in the output, for tests that play the gateway's
    // reply themselves.
    void Connect() {
        session.Connecting(now);
        session.Connected(now);
        Collect();
    }
    // Connects and logs in, taking the CMPP_CONNECT off the output.
    void LogIn(uint8_t status = 0) {
        Connect();
        Written login = Flush();
        EXPECT_EQ(login.Commands(), std::vector<uint32_t>{kConnect});
        // The reply must carry the sequence number of the CMPP_CONNECT just written, hence the
        // flush first. The configured version decides its shape.
        Feed(settings.version == ProtocolVersion::V30
                 ? MakeConnectResp30(ReadBe32(login.packets[0].data() + 8), status)
                 : MakeConnectResp(ReadBe32(login.packets[0].data() + 8), status));
    }

    // Whole: the session must take every byte.
    void Feed(const Bytes& bytes) {
        // Tests that expect the reading to be held back call Received directly and look at the
        // count it returns.
        EXPECT_EQ(session.Received(bytes.data(), bytes.size(), now), bytes.size());
        Collect();
    }
    void FeedOneByteAtATime(const Bytes& bytes) {
        for (uint8_t byte : bytes) EXPECT_EQ(session.Received(&byte, 1, now), 1u);
        Collect();
    }

    // Everything the session wants written, written.
    Written Flush() { return FlushUpTo(SIZE_MAX); }
    Written FlushUpTo(size_t most) {
        const size_t length = std::min(most, session.PendingOutputLength());
        // Copied before Consume, which changes what the session still has pending.
        Bytes bytes(session.PendingOutput(), session.PendingOutput() + length);
        // Tells the session these bytes are written. Events that wait for that, such as a delivery
        // whose answer had to go out first, are then picked up by Collect.
        session.Consume(length, now);
        Collect();
        Written written;
        pendingBytes.insert(pendingBytes.end(), bytes.begin(), bytes.end());
        size_t at = 0;
        while (pendingBytes.size() - at >= 12) {
            const uint32_t total = ReadBe32(pendingBytes.data() + at);
            // An incomplete packet waits for later flushes. With a 21-byte answer, FlushUpTo(5)
            // returns no packet and keeps 5 bytes; the next Flush adds 16 and returns it whole.
            if (total < 12 || pendingBytes.size() - at < total) break;
            written.packets.emplace_back(pendingBytes.begin() + at, pendingBytes.begin() + at + total);
            at += total;
        }
        pendingBytes.erase(pendingBytes.begin(), pendingBytes.begin() + at);
        return written;
    }

    // Returns the session's own result and leaves the request's ErrorCode in lastError. A null
    // sequenceId leaves that field empty.
    int32_t Submit(int32_t userRef1, const char* sequenceId = nullptr, uint64_t tag = 0) {
        SubmitRequest request{};
        request.UserRef1 = userRef1;
        std::strcpy(request.Dest_terminal_Id, "13900000000");
        std::strcpy(request.Msg_Content, "hello");
        if (sequenceId != nullptr) std::strcpy(request.Sequence_Id, sequenceId);
        const int32_t result = session.Submit(request, now, tag);
        lastError = request.ErrorCode;
        Collect();
        return result;
    }

    // Appends and never clears, so the queries below cover the whole test: counts grow across
    // reconnects.
    void Collect() {
        std::vector<SessionEvent> taken;
        session.TakeEvents(taken);
        events.insert(events.end(), taken.begin(), taken.end());
    }

    std::vector<EngineEvent> EngineEvents(int32_t type) const {
        std::vector<EngineEvent> out;
        for (const SessionEvent& e : events)
            if (e.kind == SessionEvent::Kind::Engine && e.engine.record.EventType == type)
                out.push_back(e.engine);
        return out;
    }
    std::vector<SubmitResultEvent> Results() const {
        std::vector<SubmitResultEvent> out;
        for (const EngineEvent& e : EngineEvents(CMPP_EVENT_SUBMIT_RESULT))
            out.push_back(e.record.Payload.SubmitResult);
        return out;
    }
    std::vector<LinkEvent> LinkEvents() const {
        std::vector<LinkEvent> out;
        for (const SessionEvent& e : events)
            if (e.kind == SessionEvent::Kind::Link) out.push_back(e.link);
        return out;
    }
    // True for the rest of the test once such a loss was collected, even after a new login.
    bool SawLoss(LinkLossReason reason) const {
        for (const LinkEvent& e : LinkEvents())
            if (e.state == LinkEventKind::Lost && e.reason == reason) return true;
        return false;
    }

    SessionSettings settings;
    LinkSession session;
    // Milliseconds, passed to the session with each timed call. Setting it directly moves the
    // clock without a Tick.
    int64_t now = 1'000'000;
    std::vector<SessionEvent> events;
    int32_t lastError = 0;
    Bytes pendingBytes;  // written bytes not yet a whole packet
};

inline uint32_t SequenceOf(const Bytes& packet) { return ReadBe32(packet.data() + 8); }

}  // namespace brenvik::test
