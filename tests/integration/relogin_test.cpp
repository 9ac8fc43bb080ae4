// A link rebuilt after a failure: nothing but the CMPP_CONNECT goes out on the new connection
// until the gateway has accepted it, neither the waiting submissions nor the CMPP_DELIVER_RESP
// still owed from the old connection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/cmpp_client.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/send_override.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

// Answers the login of every connection after the first one only after a delay, and counts the
// packets that reach such a connection before its answer was sent.
class SlowRelogin {
public:
    SlowRelogin(FakeGateway& gateway, int delayMs) : gateway_(gateway), delayMs_(delayMs) {
        gateway.SetOnPacket([this](const ReceivedPacket& packet) {
            if (packet.connection == 0) return;
            std::lock_guard<std::mutex> hold(mutex_);
            if (packet.commandId == kConnect) {
                // The reconnect's CONNECT went out: the old link's writes may go through again.
                ScopedSendOverride::Set(SendMode::Forward);
                pending_.push_back({packet.connection, packet.sequenceId, packet.atMs + delayMs_});
                wake_.notify_one();
            } else if (answered_.size() <= static_cast<size_t>(packet.connection) ||
                       !answered_[packet.connection]) {
                early_.push_back(packet.commandId);
            }
        });
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowRelogin() {
        gateway_.SetOnPacket(nullptr);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    std::vector<uint32_t> Early() {
        std::lock_guard<std::mutex> hold(mutex_);
        return early_;
    }
    int Answered() {
        std::lock_guard<std::mutex> hold(mutex_);
        int n = 0;
        for (bool a : answered_) n += a;
        return n;
    }

private:
    struct Pending {
        int connection;
        uint32_t sequenceId;
        int64_t dueMs;
    };
    void Run() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stop_) {
            if (pending_.empty()) {
                wake_.wait(hold);
                continue;
            }
            const Pending next = pending_.front();
            if (NowMs() < next.dueMs) {
                wake_.wait_for(hold, std::chrono::milliseconds(next.dueMs - NowMs()));
                continue;
            }
            pending_.erase(pending_.begin());
            // Marked before the answer is written: whatever arrives after it may follow the answer.
            if (answered_.size() <= static_cast<size_t>(next.connection))
                answered_.resize(next.connection + 1);
            answered_[next.connection] = true;
            hold.unlock();
            gateway_.Send(MakeConnectResp(next.sequenceId, 0));
            hold.lock();
        }
    }

    FakeGateway& gateway_;
    const int delayMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Pending> pending_;
    std::vector<bool> answered_;
    std::vector<uint32_t> early_;
    bool stop_ = false;
    std::thread thread_;
};

TEST(Relogin, NothingButTheLoginGoesOutBeforeTheGatewayAcceptsIt) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    Timing timing = FastTiming();
    timing.loginAnswerMs = 5000;
    // The sender's own wait for a login: each wait that ends with the link still down counts a
    // try, so maxRetries 3 lets a submission wait about 3 s for the login answered after 2 s.
    timing.senderWaitMs = 1000;
    CmppClient client(timing);
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.windowSize = 16;
    ResultCollector results;
    results.Attach(arguments);
    ASSERT_EQ(client.Startup(arguments), 0);
    gateway.SetLoginStatus(std::nullopt);
    SlowRelogin relogin(gateway, 2000);

    // The answer to a CMPP_DELIVER fails to write: the link is rebuilt, and that answer is owed.
    ScopedSendOverride failing(SendMode::FailDeliverResp);
    DeliverFields deliver;
    deliver.msgId = 77;
    deliver.content = {'h', 'i'};
    ASSERT_TRUE(gateway.Send(MakeDeliver(900, deliver)));
    ASSERT_TRUE(gateway.WaitForConnections(2));
    ASSERT_TRUE(WaitUntil([&] { return gateway.CountOf(kConnect) >= 2; }));
    // A window's worth waits while the new link is not yet logged in.
    for (int i = 0; i < 16; ++i) {
        SubmitRequest request = MakeRequest("waiting", i);
        ASSERT_EQ(client.SubmitToWindow(&request, 200), 0);
    }
    ASSERT_TRUE(results.WaitForCount(16, 10000));
    EXPECT_TRUE(gateway.WaitForCount(kDeliverResp, 1));
    client.Close();

    std::string early;
    for (uint32_t command : relogin.Early()) early += std::to_string(command) + " ";
    EXPECT_EQ(early, "") << "packets on a new connection before its login was answered (Command_Id)";
    EXPECT_GE(relogin.Answered(), 1);
    for (const SubmitResultEvent& result : results.Results()) EXPECT_EQ(result.ErrorCode, 0);
    const auto answers = gateway.PacketsOf(kDeliverResp);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].sequenceId, 900u);
}

// Nothing but the login may go out before its answer, so a connection whose login is never
// answered would sit idle for good (no link test would find it dead): it is given up after the
// login time and tried again at the back-off pace.
TEST(Relogin, ALoginLeftUnansweredIsGivenUpAndTriedAgain) {
    FakeGateway gateway;
    CmppClient client(FastTiming());
    struct Losses {
        static void Hook(void* self, const LinkEvent& event) {
            if (event.state == LinkEventKind::Lost && event.reason == LinkLossReason::LoginUnanswered)
                ++*static_cast<std::atomic<int>*>(self);
        }
    };
    std::atomic<int> unanswered{0};
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.linkEvents = &Losses::Hook;
    arguments.linkEventsUser = &unanswered;
    ASSERT_EQ(client.Startup(arguments), 0);
    gateway.SetLoginStatus(std::nullopt);
    gateway.CloseConnection();
    EXPECT_TRUE(gateway.WaitForCount(kConnect, 4, 10000)) << gateway.CountOf(kConnect) << " logins";
    EXPECT_GE(unanswered.load(), 2);
    client.Close();
}

// A link proves itself by staying logged in linkProvenMs, and is then rebuilt at once; one whose
// login the gateway refuses on the link, however long it had been logged in, is not logged in
// when it is lost, so its age proves nothing and the back-off applies.
TEST(Relogin, ALoginRefusedOnTheLinkKeepsTheBackOffWhateverTheLinkAge) {
    FakeGateway gateway;
    Timing timing = FastTiming();
    timing.linkProvenMs = 50;
    CmppClient client(timing);
    struct Delays {
        std::mutex mutex;
        std::vector<int32_t> scheduled;
        static void Hook(void* self, const LinkEvent& event) {
            if (event.state != LinkEventKind::ReconnectScheduled) return;
            auto* delays = static_cast<Delays*>(self);
            std::lock_guard<std::mutex> hold(delays->mutex);
            delays->scheduled.push_back(event.delayMs);
        }
        size_t Count() {
            std::lock_guard<std::mutex> hold(mutex);
            return scheduled.size();
        }
    } delays;
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.linkEvents = &Delays::Hook;
    arguments.linkEventsUser = &delays;
    ASSERT_EQ(client.Startup(arguments), 0);

    // Logged in past linkProvenMs, then closed by the gateway: rebuilt at once.
    int64_t loggedInAt = NowMs();
    ASSERT_TRUE(WaitUntil([&] { return NowMs() - loggedInAt > 2 * timing.linkProvenMs; }));
    gateway.CloseConnection();
    ASSERT_TRUE(WaitUntil([&] { return delays.Count() == 1 && client.LoggedIn(); }));
    // Logged in as long again, then refused on the link.
    loggedInAt = NowMs();
    ASSERT_TRUE(WaitUntil([&] { return NowMs() - loggedInAt > 2 * timing.linkProvenMs; }));
    ASSERT_TRUE(gateway.Send(MakeConnectResp(77, 3)));
    ASSERT_TRUE(WaitUntil([&] { return delays.Count() == 2; }));
    {
        std::lock_guard<std::mutex> hold(delays.mutex);
        EXPECT_EQ(delays.scheduled, (std::vector<int32_t>{0, timing.reconnectFirstDelayMs}));
    }
    EXPECT_TRUE(gateway.WaitForCount(kConnect, 3));
    client.Close();
}

}  // namespace
}  // namespace brenvik::test
