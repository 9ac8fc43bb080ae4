// Deliveries answered by the application (Acknowledgement::Manual): no CMPP_DELIVER_RESP before
// Acknowledge, the answer's fields, acknowledgements of a connection since replaced, the bound on
// unanswered deliveries, reassembled messages, Close, and acknowledgements racing link resets.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/fast_client_timing.h"
#include "support/wait.h"

namespace brenvik {
namespace {

using test::Bytes;

using test::kFast;

uint32_t ReadBe32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint64_t ReadBe64(const Bytes& b, size_t at) { return uint64_t{ReadBe32(b, at)} << 32 | ReadBe32(b, at + 4); }

// Handles as the callbacks saw them, in order.
class Acks {
public:
    void Attach(Options& options) {
        options.onDeliver = [this](const DeliverView& view) {
            Add(std::vector<DeliveryAck>(view.acks.begin(), view.acks.end()));
        };
        options.onReport = [this](const ReportView& view) { Add({view.ack}); };
    }
    void Add(std::vector<DeliveryAck> acks) {
        std::lock_guard<std::mutex> hold(mutex_);
        all_.push_back(std::move(acks));
    }
    std::vector<std::vector<DeliveryAck>> All() {
        std::lock_guard<std::mutex> hold(mutex_);
        return all_;
    }
    size_t Count() { return All().size(); }
    bool WaitFor(size_t count, int timeoutMs = 5000) {
        return test::WaitUntil([&] { return Count() >= count; }, timeoutMs);
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<DeliveryAck>> all_;
};

Options ManualOptions(const test::FakeGateway& gateway, int bound = 64) {
    Options options;
    options.port = gateway.port();
    options.account = "901234";
    options.secret = "secret";
    options.acknowledgeDeliveries = Options::Acknowledgement::Manual;
    options.maxUnacknowledgedDeliveries = bound;
    return options;
}

Bytes Mo(uint32_t sequence, uint64_t msgId, bool v30 = false) {
    test::DeliverFields fields;
    fields.msgId = msgId;
    fields.content = {'h', 'i'};
    return v30 ? test::MakeDeliver30(sequence, fields) : test::MakeDeliver(sequence, fields);
}

// The receiver handles packets in order: once the link test that follows is answered, whatever
// the packets before it were to bring out has come.
void Barrier(test::FakeGateway& gateway, int connection, uint32_t sequence) {
    const size_t before = gateway.CountOf(test::kActiveTestResp);
    ASSERT_TRUE(gateway.SendTo(connection, test::MakeActiveTest(sequence)));
    ASSERT_TRUE(gateway.WaitForCount(test::kActiveTestResp, before + 1));
}

struct AnswerCase {
    CmppVersion version;
    bool report;
};

class ManualAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(ManualAnswer, NoAnswerUntilAcknowledgedThenItsMsgIdAndSequenceId) {
    const AnswerCase c = GetParam();
    const bool v30 = c.version == CmppVersion::V30;
    test::FakeGateway gateway;
    if (v30) {
        gateway.SetLoginStatus(std::nullopt);
        gateway.SetOnPacket([&](const test::ReceivedPacket& p) {
            if (p.commandId == test::kConnect)
                gateway.SendTo(p.connection, test::MakeConnectResp30(p.sequenceId, 0));
        });
    }
    Acks acks;
    Options options = ManualOptions(gateway);
    options.version = c.version;
    acks.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);

    constexpr uint64_t kMsgId = 0x1122334455667788ull;
    constexpr uint32_t kSequence = 0x0A0B0C0D;
    test::DeliverFields fields;
    fields.msgId = kMsgId;
    if (c.report) {
        fields.registeredDelivery = 1;
        fields.content = test::MakeReportContent(77, "DELIVRD", "13800138000", 9);
    } else {
        fields.content = {'h', 'i'};
    }
    ASSERT_TRUE(
        gateway.Send(v30 ? test::MakeDeliver30(kSequence, fields) : test::MakeDeliver(kSequence, fields)));
    ASSERT_TRUE(acks.WaitFor(1));
    Barrier(gateway, 0, 5);
    EXPECT_EQ(gateway.CountOf(test::kDeliverResp), 0u);
    EXPECT_EQ(client.UnacknowledgedDeliveries(), 1);

    const DeliveryAck ack = acks.All()[0].at(0);
    EXPECT_TRUE(ack.Pending());
    EXPECT_EQ(ack.msgId, kMsgId);
    EXPECT_EQ(ack.sequenceId, kSequence);
    EXPECT_TRUE(client.Acknowledge(ack));
    ASSERT_TRUE(gateway.WaitForCount(test::kDeliverResp, 1));
    const Bytes answer = gateway.PacketsOf(test::kDeliverResp)[0].bytes;
    ASSERT_EQ(answer.size(), v30 ? 24u : 21u);
    EXPECT_EQ(ReadBe32(answer, 8), kSequence);
    EXPECT_EQ(ReadBe64(answer, 12), kMsgId);
    EXPECT_EQ(v30 ? ReadBe32(answer, 20) : answer[20], 0u);  // Result 0
    // Once answered, a second answer of the same delivery writes nothing.
    EXPECT_FALSE(client.Acknowledge(ack));
    EXPECT_EQ(client.UnacknowledgedDeliveries(), 0);
    Barrier(gateway, 0, 6);
    EXPECT_EQ(gateway.CountOf(test::kDeliverResp), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManualAnswer,
                         testing::Values(AnswerCase{CmppVersion::V20, false},
                                         AnswerCase{CmppVersion::V20, true},
                                         AnswerCase{CmppVersion::V30, false},
                                         AnswerCase{CmppVersion::V30, true}));

TEST(ManualAck, AutomaticAnswersAtOnceAndItsHandlesAnswerNothing) {
    test::FakeGateway gateway;
    Acks acks;
    Options options = ManualOptions(gateway);
    options.acknowledgeDeliveries = Options::Acknowledgement::Automatic;
    acks.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    ASSERT_TRUE(gateway.Send(Mo(3, 42)));
    ASSERT_TRUE(acks.WaitFor(1));
    ASSERT_TRUE(gateway.WaitForCount(test::kDeliverResp, 1));
    const DeliveryAck ack = acks.All()[0].at(0);
    EXPECT_FALSE(ack.Pending());
    EXPECT_EQ(ack.msgId, 42u);  // still there to tell repeats apart
    EXPECT_FALSE(client.Acknowledge(ack));
}

TEST(ManualAck, AnAckAfterAReconnectIsDroppedAndTheResentDeliverComesAgain) {
    test::FakeGateway gateway;
    Acks acks;
    Options options = ManualOptions(gateway);
    acks.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    ASSERT_TRUE(gateway.Send(Mo(11, 500)));
    ASSERT_TRUE(acks.WaitFor(1));
    const DeliveryAck old = acks.All()[0].at(0);

    gateway.ResetConnection();
    ASSERT_TRUE(gateway.WaitForConnections(2));
    ASSERT_TRUE(test::WaitUntil([&] { return client.LinkUp(); }));
    EXPECT_EQ(client.UnacknowledgedDeliveries(), 0);  // the old connection's are void
    EXPECT_FALSE(client.Acknowledge(old));
    // The gateway sends it again on the new connection: handed on anew, with a handle of its own.
    ASSERT_TRUE(gateway.SendTo(1, Mo(11, 500)));
    ASSERT_TRUE(acks.WaitFor(2));
    Barrier(gateway, 1, 7);
    EXPECT_EQ(gateway.CountOf(test::kDeliverResp), 0u);  // nothing of the old ack went out
    const DeliveryAck again = acks.All()[1].at(0);
    EXPECT_NE(again.connection, old.connection);
    EXPECT_EQ(again.msgId, 500u);
    EXPECT_TRUE(client.Acknowledge(again));
    ASSERT_TRUE(gateway.WaitForCount(test::kDeliverResp, 1));
    EXPECT_EQ(gateway.PacketsOf(test::kDeliverResp)[0].connection, 1);
}

TEST(ManualAck, ACopySentAgainTakesNoSecondPlaceAndPollHandsOutHandlesToo) {
    test::FakeGateway gateway;
    Client client(ManualOptions(gateway), &kFast);  // no callbacks: events wait for Poll
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    ASSERT_TRUE(gateway.Send(Mo(5, 55)));
    ASSERT_TRUE(gateway.Send(Mo(5, 55)));  // the gateway's re-send: same Sequence_Id, same Msg_Id
    std::vector<DeliveryAck> seen;
    ASSERT_TRUE(test::WaitUntil([&] {
        Event event = client.Poll(std::chrono::milliseconds(50));
        if (auto* view = std::get_if<DeliverView>(&event)) seen.push_back(view->acks[0]);
        return seen.size() == 2;
    }));
    EXPECT_EQ(client.UnacknowledgedDeliveries(), 1);
    EXPECT_EQ(seen[0].connection, seen[1].connection);
    EXPECT_TRUE(client.Acknowledge(seen[0]));
    EXPECT_FALSE(client.Acknowledge(seen[1]));  // the one answer served both copies
    ASSERT_TRUE(gateway.WaitForCount(test::kDeliverResp, 1));
    Barrier(gateway, 0, 9);
    EXPECT_EQ(gateway.CountOf(test::kDeliverResp), 1u);
    EXPECT_EQ(client.UnacknowledgedDeliveries(), 0);
}

TEST(ManualAck, TheBoundStopsReadingAndAnAckResumesIt) {
    test::FakeGateway gateway;
    Acks acks;
    Options options = ManualOptions(gateway, 2);
    acks.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    for (uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(gateway.Send(Mo(i, 100 + i)));
    ASSERT_TRUE(gateway.Send(test::MakeActiveTest(50)));
    ASSERT_TRUE(acks.WaitFor(2));
    EXPECT_EQ(client.UnacknowledgedDeliveries(), 2);
    // Nothing behind the bound is read: neither the third delivery nor the link test.
    EXPECT_FALSE(gateway.WaitForCount(test::kActiveTestResp, 1, 300));
    EXPECT_EQ(acks.Count(), 2u);

    EXPECT_TRUE(client.Acknowledge(acks.All()[0].at(0)));
    ASSERT_TRUE(acks.WaitFor(3));
    EXPECT_FALSE(gateway.WaitForCount(test::kActiveTestResp, 1, 100));
    EXPECT_TRUE(client.Acknowledge(acks.All()[1].at(0)));
    ASSERT_TRUE(acks.WaitFor(4));
    ASSERT_TRUE(gateway.WaitForCount(test::kActiveTestResp, 1));
    EXPECT_EQ(client.Acknowledge(std::vector<DeliveryAck>{acks.All()[2].at(0), acks.All()[3].at(0)}), 2);
    ASSERT_TRUE(gateway.WaitForCount(test::kDeliverResp, 4));
    std::set<uint32_t> answered;
    for (const test::ReceivedPacket& p : gateway.PacketsOf(test::kDeliverResp)) answered.insert(p.sequenceId);
    EXPECT_EQ(answered, (std::set<uint32_t>{1, 2, 3, 4}));
}

TEST(ManualAck, CloseWithUnansweredDeliveriesEndsPromptly) {
    // Inside the bound, and past it with the receiver held back: Close returns either way.
    for (int bound : {8, 1}) {
        test::FakeGateway gateway;
        Acks acks;
        Options options = ManualOptions(gateway, bound);
        acks.Attach(options);
        Client client(options, &kFast);
        ASSERT_EQ(client.Start().result, StartResult::Accepted);
        for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(gateway.Send(Mo(i, i)));
        ASSERT_TRUE(acks.WaitFor(bound < 3 ? 1 : 3));
        const DeliveryAck kept = acks.All()[0].at(0);
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            client.Close();
            closed = true;
        });
        const bool done = test::WaitUntil([&] { return closed.load(); }, 5000);
        closer.join();
        EXPECT_TRUE(done) << "bound " << bound;
        EXPECT_FALSE(client.Acknowledge(kept));  // closed: nothing goes out
        EXPECT_EQ(gateway.CountOf(test::kDeliverResp), 0u);
    }
}

// A part of a concatenated message, TP_udhi set.
Bytes Part(uint32_t sequence, uint8_t reference, uint8_t total, uint8_t seq) {
    test::DeliverFields fields;
    fields.msgId = 9000 + seq;
    fields.content = {0x05, 0x00, 0x03, reference, total, seq, static_cast<uint8_t>('a' + seq)};
    Bytes packet = test::MakeDeliver(sequence, fields);
    packet[52] = 1;  // TP_udhi
    return packet;
}

TEST(ManualAck, AReassembledMessageCarriesEveryPartsHandleAndComesAgainWhenResent) {
    test::FakeGateway gateway;
    Acks acks;
    Options options = ManualOptions(gateway);
    options.reassemble = true;
    acks.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    ASSERT_TRUE(gateway.Send(Part(21, 5, 3, 2)));
    ASSERT_TRUE(gateway.Send(Part(22, 5, 3, 1)));
    ASSERT_TRUE(gateway.Send(Part(23, 5, 3, 2)));  // part 2 again before the message is whole
    ASSERT_TRUE(gateway.Send(Part(24, 5, 3, 3)));
    ASSERT_TRUE(acks.WaitFor(1));
    Barrier(gateway, 0, 8);
    EXPECT_EQ(gateway.CountOf(test::kDeliverResp), 0u);
    EXPECT_EQ(client.UnacknowledgedDeliveries(), 4);
    const std::vector<DeliveryAck> whole = acks.All()[0];
    ASSERT_EQ(whole.size(), 4u);
    std::vector<uint32_t> sequences;
    for (const DeliveryAck& ack : whole) sequences.push_back(ack.sequenceId);
    EXPECT_EQ(sequences, (std::vector<uint32_t>{21, 22, 23, 24}));
    EXPECT_EQ(client.Acknowledge(whole), 4);
    ASSERT_TRUE(gateway.WaitForCount(test::kDeliverResp, 4));
    for (const test::ReceivedPacket& p : gateway.PacketsOf(test::kDeliverResp))
        EXPECT_EQ(ReadBe64(p.bytes, 12), 9000u + (p.sequenceId == 22 ? 1 : p.sequenceId == 24 ? 3 : 2));

    // Sent again after it was handed on (its answers lost, say): it comes again, to be answered.
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(gateway.Send(Part(31 + i, 5, 3, static_cast<uint8_t>(i + 1))));
    ASSERT_TRUE(acks.WaitFor(2));
    EXPECT_EQ(client.Acknowledge(acks.All()[1]), 3);
    ASSERT_TRUE(gateway.WaitForCount(test::kDeliverResp, 7));
}

TEST(ManualAck, AGroupAnswersThroughTheLinkThatBroughtIt) {
    test::FakeGateway gateway;
    Acks acks;
    Options options = ManualOptions(gateway);
    acks.Attach(options);
    LinkGroup group(options, 2, &kFast);
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
    ASSERT_TRUE(gateway.SendTo(0, Mo(1, 71)));
    ASSERT_TRUE(gateway.SendTo(1, Mo(2, 72)));
    ASSERT_TRUE(acks.WaitFor(2));
    std::map<uint64_t, DeliveryAck> byMsgId;
    for (const auto& list : acks.All()) byMsgId[list.at(0).msgId] = list.at(0);
    EXPECT_EQ(byMsgId[71].link, 0);
    EXPECT_EQ(byMsgId[72].link, 1);
    // Handed to the wrong link, a handle answers nothing.
    EXPECT_FALSE(group.Link(1).Acknowledge(byMsgId[71]));
    EXPECT_TRUE(group.Acknowledge(byMsgId[71]));
    EXPECT_TRUE(group.Acknowledge(byMsgId[72]));
    ASSERT_TRUE(gateway.WaitForCount(test::kDeliverResp, 2));
    for (const test::ReceivedPacket& p : gateway.PacketsOf(test::kDeliverResp))
        EXPECT_EQ(p.connection, p.sequenceId == 1 ? 0 : 1);
    DeliveryAck outOfRange = byMsgId[71];
    outOfRange.link = 5;
    EXPECT_FALSE(group.Acknowledge(outOfRange));
}

// Acknowledgements from several threads while the gateway resets the link under them: every
// answer the gateway reads names a DELIVER sent on that very connection, none twice; every
// handle gets exactly one verdict; and on the last connection, left alone, every answer arrives.
TEST(ManualAck, AcksFromSeveralThreadsWhileTheLinkResets) {
    constexpr int kRounds = 25;
    constexpr uint32_t kPerRound = 20;
    constexpr int kAckers = 4;
    test::FakeGateway gateway;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<DeliveryAck> pending;
    bool done = false;
    std::atomic<int> handed{0};
    // By round (Sequence_Ids 1 to kPerRound are round 0's): a reset may take some of a round
    // with it, unsent by the gateway or unread by the client, so each round waits for its own.
    std::atomic<int> handedIn[kRounds + 1] = {};
    std::atomic<int> written{0}, dropped{0};
    Client* self = nullptr;
    Options options = ManualOptions(gateway);
    options.onDeliver = [&](const DeliverView& view) {
        const DeliveryAck ack = view.acks[0];
        handed.fetch_add(1);
        handedIn[(ack.sequenceId - 1) / kPerRound].fetch_add(1);
        // Now and then answered on the receiver's own thread, inside the callback.
        if (ack.sequenceId % 7 == 0) {
            (self->Acknowledge(ack) ? written : dropped).fetch_add(1);
            return;
        }
        {
            std::lock_guard<std::mutex> hold(mutex);
            pending.push_back(ack);
        }
        wake.notify_one();
    };
    Client client(options, &kFast);
    self = &client;
    ASSERT_EQ(client.Start().result, StartResult::Accepted);

    std::vector<std::thread> ackers;
    auto stopAckers = [&] {
        {
            std::lock_guard<std::mutex> hold(mutex);
            done = true;
        }
        wake.notify_all();
        for (std::thread& t : ackers)
            if (t.joinable()) t.join();
    };
    struct Joiner {
        std::function<void()> stop;
        ~Joiner() { stop(); }
    } joiner{stopAckers};
    for (int t = 0; t < kAckers; ++t) {
        ackers.emplace_back([&] {
            std::unique_lock<std::mutex> hold(mutex);
            for (;;) {
                wake.wait(hold, [&] { return done || !pending.empty(); });
                if (pending.empty()) return;
                const DeliveryAck ack = pending.front();
                pending.pop_front();
                hold.unlock();
                (client.Acknowledge(ack) ? written : dropped).fetch_add(1);
                hold.lock();
            }
        });
    }

    std::map<uint32_t, int> sentOn;  // Sequence_Id -> connection
    uint32_t sequence = 1;
    for (int round = 0; round <= kRounds; ++round) {
        ASSERT_TRUE(gateway.WaitForConnections(round + 1));
        ASSERT_TRUE(test::WaitUntil([&] { return client.LinkUp(); }));
        for (uint32_t i = 0; i < kPerRound; ++i, ++sequence) {
            sentOn[sequence] = round;
            ASSERT_TRUE(gateway.SendTo(round, Mo(sequence, 1'000'000 + sequence)));
        }
        if (round == kRounds) break;
        // Reset while some of the round are still being handed on and answered.
        // A loaded two-core sanitizer run takes seconds over a round: the deadline is generous.
        ASSERT_TRUE(test::WaitUntil([&] { return handedIn[round].load() > 0; }, 20000)) << "round " << round;
        gateway.ResetConnection();
    }
    ASSERT_TRUE(test::WaitUntil([&] { return handedIn[kRounds].load() == static_cast<int>(kPerRound); }));
    ASSERT_TRUE(test::WaitUntil([&] { return written.load() + dropped.load() == handed.load(); }));
    stopAckers();

    size_t onLast = 0;
    ASSERT_TRUE(test::WaitUntil([&] {
        onLast = 0;
        for (const test::ReceivedPacket& p : gateway.PacketsOf(test::kDeliverResp))
            onLast += p.connection == kRounds;
        return onLast == kPerRound;
    }));
    const std::vector<test::ReceivedPacket> answers = gateway.PacketsOf(test::kDeliverResp);
    std::set<uint32_t> seen;
    for (const test::ReceivedPacket& p : answers) {
        EXPECT_EQ(sentOn.at(p.sequenceId), p.connection) << "Sequence_Id " << p.sequenceId;
        EXPECT_EQ(ReadBe64(p.bytes, 12), 1'000'000u + p.sequenceId);
        EXPECT_TRUE(seen.insert(p.sequenceId).second) << "answered twice: " << p.sequenceId;
    }
    // What was written but reached a connection the gateway had already reset may be lost.
    EXPECT_LE(answers.size(), static_cast<size_t>(written.load()));
    EXPECT_EQ(client.UnacknowledgedDeliveries(), 0);
    std::printf("handed on %d, written %d, dropped %d, read by the gateway %zu\n", handed.load(),
                written.load(), dropped.load(), answers.size());
}

}  // namespace
}  // namespace brenvik
