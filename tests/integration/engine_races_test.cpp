// Interleavings that once lost an outcome or stopped the engine: callbacks that submit to another
// client, submitters racing Close, a flow-control answer that overtakes its own write, and Close
// called from inside a callback. Each runs many rounds and counts submissions against outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/send_override.h"
#include "support/wait.h"

namespace brenvik {
namespace {

using test::FakeGateway;

// Two clients whose result callbacks resubmit every time-out to the other client. A callback run
// while its client holds a lock of its own stops both sender threads for ever.
struct CrossResubmit {
    CmppClient* self = nullptr;
    CmppClient* other = nullptr;
    std::atomic<int>* accepted = nullptr;
    std::atomic<int>* outcomes = nullptr;

    static void BRENVIK_CALL OnResult(void* user, const void* payload) {
        auto* me = static_cast<CrossResubmit*>(user);
        me->outcomes->fetch_add(1);
        // An application's own work per outcome: long enough for the two sweeps to overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto& result = *static_cast<const SubmitResultEvent*>(payload);
        if (result.ErrorCode != ERR_RESPONSE_TIMEOUT) return;
        SubmitRequest request = test::MakeRequest("again");
        if (me->other->SubmitToWindow(&request, 0) == 0) me->accepted->fetch_add(1);
    }
};

TEST(EngineRaces, ResultCallbacksResubmittingToEachOtherKeepBothClientsRunning) {
    FakeGateway gatewayA, gatewayB;  // both log in and never answer a submission
    Timing timing = test::ManualClockTiming();
    CmppClient a(timing), b(timing);
    std::atomic<int> accepted{0}, outcomes{0};
    CrossResubmit toB{&a, &b, &accepted, &outcomes}, toA{&b, &a, &accepted, &outcomes};
    StartupArguments argsA = test::ArgumentsFor(gatewayA), argsB = test::ArgumentsFor(gatewayB);
    for (auto [args, user] : {std::pair{&argsA, &toB}, std::pair{&argsB, &toA}}) {
        args->windowSize = 8;
        args->responseTimeout = 1;
        args->userData = user;
        args->SubmitResultCallback = &CrossResubmit::OnResult;
    }
    ASSERT_EQ(a.Startup(argsA), 0);
    ASSERT_EQ(b.Startup(argsB), 0);
    CmppClientTestPeer peerA(a), peerB(b);
    for (int i = 0; i < 8; ++i) {
        SubmitRequest ra = test::MakeRequest("a"), rb = test::MakeRequest("b");
        if (a.SubmitToWindow(&ra, 200) == 0) ++accepted;
        if (b.SubmitToWindow(&rb, 200) == 0) ++accepted;
    }
    ASSERT_TRUE(gatewayA.WaitForCount(test::kSubmit, 8));
    ASSERT_TRUE(gatewayB.WaitForCount(test::kSubmit, 8));
    // Every second of the manual clock times the whole of both windows out at once.
    // A resubmission that finds no place is not stored, so fewer stay in flight as rounds go by.
    for (int round = 0; round < 40 && accepted.load() > outcomes.load(); ++round) {
        const int before = outcomes.load();
        const int inFlight = accepted.load() - before;
        // The time-out counts from the write: the resubmissions are on the wire before the clock
        // moves, and their writes settled, which the sender notes just after the gateway has them.
        ASSERT_TRUE(test::WaitUntil([&] {
            return gatewayA.CountOf(test::kSubmit) + gatewayB.CountOf(test::kSubmit) >=
                       static_cast<size_t>(accepted.load()) &&
                   peerA.PendingSends() == 0 && peerB.PendingSends() == 0;
        }));
        test::ManualClock::Advance(2);
        ASSERT_TRUE(test::WaitUntil([&] { return outcomes.load() >= before + inFlight; }, 5000))
            << "round " << round << ": outcomes stopped at " << outcomes.load();
    }
    a.Close();
    b.Close();
    EXPECT_GT(outcomes.load(), 16);
    EXPECT_EQ(outcomes.load(), accepted.load());
}

// Submitting threads racing Close, over many Startup/Close cycles: each call is either refused or
// gets exactly one outcome.
TEST(EngineRaces, SubmissionsRacingCloseAreRefusedOrReported) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);  // places come free all the time
    CmppClient client(test::FastTiming());
    std::atomic<int> accepted{0};
    test::ResultCollector results;
    for (int round = 0; round < 40; ++round) {
        StartupArguments arguments = test::ArgumentsFor(gateway);
        arguments.windowSize = 4;
        results.Attach(arguments);
        ASSERT_EQ(client.Startup(arguments), 0);
        std::atomic<bool> go{false};
        std::vector<std::thread> submitters;
        for (int t = 0; t < 8; ++t) {
            submitters.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (;;) {
                    SubmitRequest request = test::MakeRequest("race");
                    if (client.SubmitToWindow(&request, 5) == 0) {
                        ++accepted;
                    } else if (request.ErrorCode == ERR_NOT_STARTED) {
                        return;
                    }
                }
            });
        }
        go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
        client.Close();
        for (auto& t : submitters) t.join();
        ASSERT_EQ(results.Count(), static_cast<size_t>(accepted.load())) << "round " << round;
    }
}

// A Result 8 that arrives while the sender is still settling the write that carried it: the slot
// goes out again and, once given up, nothing counts it as waiting to be sent.
long ForwardThenPause(platform::SocketHandle socket, const void* data, size_t length) {
    long sent = platform::SocketSendDirect(socket, data, length);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sent;
}

TEST(EngineRaces, FlowControlAnswerDuringTheWriteLeavesNothingPending) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true, 8);
    CmppClient client(test::ManualClockTiming());
    CmppClientTestPeer peer(client);
    test::ResultCollector results;
    StartupArguments arguments = test::ArgumentsFor(gateway);
    arguments.windowSize = 64;
    arguments.maxRetries = 3;
    arguments.responseTimeout = 1;
    arguments.retryFlowControl = true;
    results.Attach(arguments);
    ASSERT_EQ(client.Startup(arguments), 0);
    platform::SetSendOverrideForTesting(&ForwardThenPause);
    // Time passes quickly, so the sweeps for overdue answers run between the writes.
    std::atomic<bool> ticking{true};
    std::thread clock([&] {
        while (ticking.load()) {
            test::ManualClock::Advance(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    int stored = 0;
    for (int i = 0; i < 64; ++i) {
        SubmitRequest request = test::MakeRequest("slow down", i);
        if (client.SubmitToWindow(&request, 200) == 0) ++stored;
    }
    const bool all = results.WaitForCount(static_cast<size_t>(stored), 20000);
    ticking = false;
    clock.join();
    platform::SetSendOverrideForTesting(nullptr);
    ASSERT_TRUE(all) << results.Count() << " of " << stored;
    for (const SubmitResultEvent& result : results.Results())
        EXPECT_TRUE(result.ErrorCode == 8 || result.ErrorCode == ERR_RESPONSE_TIMEOUT) << result.ErrorCode;
    EXPECT_TRUE(test::WaitUntil([&] { return peer.PendingSends() == 0; }, 2000)) << peer.PendingSends();
    EXPECT_FALSE(peer.SendWakeSet());
    EXPECT_EQ(peer.SemaphoreCount(), 64);
    client.Close();
}

// Places taken and given back at once on a small window: submitters with short waits (some
// finding none) racing answers that free slots under windowLock and give their places back after
// it. A Store that found a place but no free slot would keep the place for good: at the end the
// window would have fewer than its size.
TEST(EngineRaces, EveryPlaceTakenIsGivenBack) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    CmppClient client(test::FastTiming());
    CmppClientTestPeer peer(client);
    test::ResultCollector results;
    StartupArguments arguments = test::ArgumentsFor(gateway);
    arguments.windowSize = 3;
    results.Attach(arguments);
    ASSERT_EQ(client.Startup(arguments), 0);
    std::atomic<int> accepted{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 8; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                SubmitRequest request = test::MakeRequest("place", t * 1000 + i);
                if (client.SubmitToWindow(&request, i % 3) == 0) ++accepted;
            }
        });
    }
    for (std::thread& thread : submitters) thread.join();
    EXPECT_TRUE(results.WaitForCount(static_cast<size_t>(accepted.load()), 20000))
        << results.Count() << " of " << accepted.load();
    EXPECT_TRUE(test::WaitUntil([&] { return peer.SemaphoreCount() == 3; })) << peer.SemaphoreCount();
    EXPECT_EQ(peer.FreePlaces(), 2);  // one below the free places
    EXPECT_EQ(peer.PendingSends(), 0);
    client.Close();
    EXPECT_EQ(results.Count(), static_cast<size_t>(accepted.load()));
    EXPECT_GT(accepted.load(), 0);
}

// A gateway that misbehaves at random: logins answered late or never (for a while none at all),
// answers to submissions late or never, connections reset or closed, CMPP_TERMINATE sent. It counts the
// packets other than the login (and the client's CMPP_TERMINATE) that reach a connection before its login was
// answered.
class UnrulyGateway {
public:
    explicit UnrulyGateway(uint32_t seed) : random_(seed) {
        gateway_.SetLoginStatus(std::nullopt);
        gateway_.SetOnPacket([this](const test::ReceivedPacket& p) { Take(p); });
        thread_ = std::thread([this] { Run(); });
    }
    ~UnrulyGateway() {
        stop_ = true;
        thread_.join();
        gateway_.SetOnPacket(nullptr);
    }
    uint16_t port() const { return gateway_.port(); }
    const FakeGateway& fake() const { return gateway_; }
    int Early() {
        std::lock_guard<std::mutex> hold(mutex_);
        return early_;
    }

private:
    struct Due {
        int64_t atMs;
        int connection;
        test::Bytes bytes;
        bool login;
    };

    void Take(const test::ReceivedPacket& p) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (p.commandId == test::kConnect) {
            // One in eight never answered, nor any while the gateway is dark.
            if (p.atMs >= darkUntilMs_ && random_() % 8 != 0)
                due_.push_back({test::NowMs() + static_cast<int64_t>(random_() % 30), p.connection,
                                test::MakeConnectResp(p.sequenceId, 0), true});
            return;
        }
        if (p.commandId != test::kTerminate && !loggedIn_.count(p.connection)) ++early_;
        if (p.commandId == test::kSubmit && random_() % 40 != 0)
            due_.push_back({test::NowMs() + static_cast<int64_t>(random_() % 20), p.connection,
                            test::MakeSubmitResp(p.sequenceId, nextMsgId_++, 0), false});
    }

    void Run() {
        while (!stop_.load()) {
            std::vector<Due> now;
            uint32_t action = 0;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                const int64_t at = test::NowMs();
                for (size_t i = 0; i < due_.size();) {
                    if (due_[i].atMs > at) {
                        ++i;
                        continue;
                    }
                    // Marked before the answer goes out: what follows it may arrive at once.
                    if (due_[i].login) loggedIn_.insert(due_[i].connection);
                    now.push_back(std::move(due_[i]));
                    due_.erase(due_.begin() + static_cast<std::ptrdiff_t>(i));
                }
                action = random_() % 200;
                if (action == 3) darkUntilMs_ = at + 300;
            }
            for (const Due& d : now) gateway_.SendTo(d.connection, d.bytes);
            if (action == 0) gateway_.ResetConnection();
            if (action == 1) gateway_.CloseConnection();
            if (action == 2) gateway_.Send(test::MakePacket(test::kTerminate, 0x7000 + action));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    FakeGateway gateway_;
    std::mutex mutex_;
    std::mt19937 random_;
    std::vector<Due> due_;
    std::set<int> loggedIn_;
    int early_ = 0;
    int64_t darkUntilMs_ = 0;
    uint64_t nextMsgId_ = 5000;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Submitting threads against a gateway that resets, closes, ends the session, answers logins and
// submissions late or never, with Close racing them: every stored submission gets exactly one
// outcome, and nothing but the login reaches a connection before its answer.
TEST(EngineRaces, EveryStoredSubmissionHasOneOutcomeWhateverTheGatewayDoes) {
    Timing timing = test::FastTiming();
    timing.loginAnswerMs = 100;
    CmppClient client(timing);
    int64_t longestCloseMs = 0;
    int total = 0;
    for (int round = 0; round < 30; ++round) {
        const uint32_t seed = 1000u + static_cast<uint32_t>(round);
        UnrulyGateway gateway(seed);
        test::ResultCollector results;
        StartupArguments arguments = test::ArgumentsFor(gateway.fake());
        arguments.windowSize = 16;
        arguments.responseTimeout = 0;  // overdue once the second turns: answers lost in a reset free places
        arguments.maxRetries = 1;
        results.Attach(arguments);
        client.Startup(arguments);  // its login may go unanswered: the receiver tries again
        std::atomic<int> accepted{0};
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&, t] {
                for (int32_t i = 0;; ++i) {
                    SubmitRequest request = test::MakeRequest("unruly", t * 1'000'000 + i);
                    if (client.SubmitToWindow(&request, 5) == 0) {
                        ++accepted;
                    } else if (request.ErrorCode == ERR_NOT_STARTED) {
                        return;
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 67 * (round % 8)));
        const int64_t closing = test::NowMs();
        client.Close();
        longestCloseMs = std::max(longestCloseMs, test::NowMs() - closing);
        for (auto& thread : submitters) thread.join();
        std::map<int32_t, int> outcomes;
        for (const SubmitResultEvent& result : results.Results()) {
            ++outcomes[result.UserRef1];
            EXPECT_TRUE(result.ErrorCode == 0 || result.ErrorCode == ERR_SEND_FAILED ||
                        result.ErrorCode == ERR_RESPONSE_TIMEOUT)
                << result.ErrorCode << ", seed " << seed;
        }
        ASSERT_EQ(results.Count(), static_cast<size_t>(accepted.load())) << "seed " << seed;
        ASSERT_EQ(outcomes.size(), static_cast<size_t>(accepted.load())) << "seed " << seed;
        EXPECT_EQ(gateway.Early(), 0) << "packets before a login's answer, seed " << seed;
        total += accepted.load();
    }
    std::printf("%d submissions in 30 rounds; the longest Close took %lld ms\n", total,
                static_cast<long long>(longestCloseMs));
}

// Close from inside a callback cannot wait for the thread it runs on: it refuses at once.
struct CloseFromCallback {
    CmppClient* client = nullptr;
    std::atomic<int> result{1};
    static void BRENVIK_CALL OnResult(void* user, const void*) {
        auto* me = static_cast<CloseFromCallback*>(user);
        me->result = me->client->Close();
    }
};

TEST(EngineRaces, CloseInsideACallbackReturnsMinusOneAtOnce) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    CmppClient client(test::FastTiming());
    CloseFromCallback hook{&client};
    StartupArguments arguments = test::ArgumentsFor(gateway);
    arguments.userData = &hook;
    arguments.SubmitResultCallback = &CloseFromCallback::OnResult;
    ASSERT_EQ(client.Startup(arguments), 0);
    SubmitRequest request = test::MakeRequest();
    ASSERT_EQ(client.SubmitToWindow(&request, 200), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return hook.result.load() != 1; }));
    EXPECT_EQ(hook.result.load(), -1);
    EXPECT_TRUE(CmppClientTestPeer(client).Started());
    EXPECT_EQ(client.Close(), 0);
}

// Manual acknowledgements from a thread of the application while the gateway keeps ending the
// link (a reset, or a CMPP_TERMINATE): an answer goes out only on the connection its DELIVER
// came on, and never in place of what the session queued after the loss (the next connection's
// CMPP_CONNECT, the CMPP_TERMINATE_RESP): a write begun before a loss must not count against it.
// The answers' writes return late, so losses land inside them.
TEST(EngineRaces, AcknowledgementsRacingLostLinksStayOnTheirOwnConnection) {
    test::ScopedSendOverride lateAcks(test::SendMode::LateAckReturn);
    FakeGateway gateway;
    CmppClient client(test::FastTiming());
    struct Acks {
        std::mutex mutex;
        std::vector<CmppClient::AckRef> waiting;
        static void OnDeliver(void* self, const EngineEvent& event) {
            auto* acks = static_cast<Acks*>(self);
            std::lock_guard<std::mutex> hold(acks->mutex);
            acks->waiting.push_back({event.unansweredOn, event.deliverSequence, event.deliverMsgId});
        }
    } acks;
    StartupArguments arguments = test::ArgumentsFor(gateway);
    arguments.manualAcks = 8;
    arguments.userData = &acks;
    arguments.engineCallbacks[CMPP_EVENT_DELIVER] = &Acks::OnDeliver;
    ASSERT_EQ(client.Startup(arguments), 0);

    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread acker([&] {
        while (!done.load()) {
            std::vector<CmppClient::AckRef> batch;
            {
                std::lock_guard<std::mutex> hold(acks.mutex);
                batch.swap(acks.waiting);
            }
            if (batch.empty()) {
                std::this_thread::yield();
                continue;
            }
            written.fetch_add(client.Acknowledge(batch.data(), static_cast<int32_t>(batch.size())));
        }
    });
    constexpr int kRounds = 40;
    constexpr int kPerRound = 12;
    std::map<int, std::set<uint32_t>> sent;  // by connection
    std::mt19937 random(24);
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(test::WaitUntil([&] { return client.LoggedIn() && gateway.Connections() == round + 1; }))
            << "round " << round;
        for (int i = 0; i < kPerRound; ++i) {
            const auto sequence = static_cast<uint32_t>(1000 * (round + 1) + i);
            test::DeliverFields fields;
            fields.msgId = sequence;
            fields.content = {'h', 'i'};
            if (gateway.SendTo(round, test::MakeDeliver(sequence, fields))) sent[round].insert(sequence);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        if (round % 2 == 0) {
            gateway.ResetConnection();
        } else {
            ASSERT_TRUE(gateway.SendTo(round, test::MakePacket(test::kTerminate, 77)));
            ASSERT_TRUE(test::WaitUntil([&] { return gateway.Connections() == round + 2; }));
        }
    }
    ASSERT_TRUE(test::WaitUntil([&] { return client.LoggedIn() && gateway.Connections() == kRounds + 1; }));
    done.store(true);
    acker.join();
    EXPECT_EQ(client.Close(), 0);

    std::map<int, std::vector<test::ReceivedPacket>> byConnection;
    for (const test::ReceivedPacket& packet : gateway.Packets())
        byConnection[packet.connection].push_back(packet);
    int answers = 0;
    for (auto& [connection, packets] : byConnection) {
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.front().commandId, test::kConnect) << "connection " << connection;
        // Not checked yet: that a connection the gateway ended carries its CMPP_TERMINATE_RESP
        // last. On busy cores (Wine, and Linux under the sanitizers) the gateway now and then
        // reads such a connection close after the manual bound's answers with no
        // CMPP_TERMINATE_RESP; the cause is not found yet.
        for (const test::ReceivedPacket& packet : packets) {
            if (packet.commandId != test::kDeliverResp) continue;
            ++answers;
            EXPECT_EQ(sent[connection].count(packet.sequenceId), 1u)
                << "answer " << packet.sequenceId << " on connection " << connection;
        }
    }
    // Bytes the socket accepted may die with a reset link, so the two counts are not compared.
    EXPECT_GT(answers, 0);
    EXPECT_GT(written.load(), 0);
}

}  // namespace
}  // namespace brenvik
