// The engine's send rate and flow-control retry, through a Client against the fake gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/wait.h"

namespace brenvik {
namespace {

// The send rate's clock, moved by the test. The sender reads it last right before each gathered
// write, so the value read then is the time the rate counted that write's packets at.
struct ManualUs {
    static std::atomic<int64_t>& Value() {
        static std::atomic<int64_t> value{1'000'000'000};
        return value;
    }
    static std::atomic<int64_t>& LastRead() {
        static std::atomic<int64_t> last{0};
        return last;
    }
    static int64_t Now() {
        const int64_t now = Value().load();
        LastRead().store(now);
        return now;
    }
};

// Every CMPP_SUBMIT the sender writes, with the rate's time of it.
std::mutex sendsMutex;
std::vector<int64_t> sendTimes;

long RecordingSend(platform::SocketHandle socket, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<int64_t> found;
    for (size_t at = 0; length - at >= 12;) {
        const uint32_t total = test::ReadBe32(bytes + at);
        if (total < 12 || total > length - at) break;
        if (test::ReadBe32(bytes + at + 4) == test::kSubmit) found.push_back(ManualUs::LastRead().load());
        at += total;
    }
    {
        std::lock_guard<std::mutex> hold(sendsMutex);
        sendTimes.insert(sendTimes.end(), found.begin(), found.end());
    }
    return platform::SocketSendDirect(socket, data, length);
}

const detail::EngineTiming kFastTiming{test::FastTiming()};

Options PacedOptions(const test::FakeGateway& gateway) {
    Options options;
    options.port = gateway.port();
    options.account = "901234";
    options.secret = "secret";
    options.window = 64;
    options.maxRetries = 2;
    options.responseTimeout = std::chrono::seconds(30);
    return options;
}

TEST(SendPacing, RateNeverExceededInAnySecond) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    detail::EngineTiming timing{test::FastTiming()};
    timing.timing.monotonicUs = &ManualUs::Now;
    {
        std::lock_guard<std::mutex> hold(sendsMutex);
        sendTimes.clear();
    }
    platform::SetSendOverrideForTesting(&RecordingSend);
    constexpr uint32_t kLimit = 10;
    constexpr size_t kMessages = 45;
    Options options = PacedOptions(gateway);
    options.maxPerSecond = kLimit;
    std::atomic<int> outcomes{0};
    options.onSubmitResult = [&](const SubmitResultView&) { ++outcomes; };
    Client client(options, &timing);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    for (size_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(client.SubmitText("13900000000", "paced"), SubmitError::None);
    // The clock moves 7 ms at each look; the sender keeps to the rate whatever the steps.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            ManualUs::Value().fetch_add(7'000);
            return outcomes.load() == static_cast<int>(kMessages);
        },
        30000));
    client.Close();
    platform::SetSendOverrideForTesting(nullptr);

    std::vector<int64_t> times;
    {
        std::lock_guard<std::mutex> hold(sendsMutex);
        times = sendTimes;
    }
    ASSERT_EQ(times.size(), kMessages);
    std::sort(times.begin(), times.end());
    for (size_t i = 0; i < times.size(); ++i) {
        const size_t inSecond =
            static_cast<size_t>(std::lower_bound(times.begin(), times.end(), times[i] + 1'000'000) -
                                times.begin()) -
            i;
        ASSERT_LE(inSecond, kLimit) << "from " << times[i];
    }
}

// A gateway that takes maxPerSecond SUBMITs in each second of its wall clock and answers any
// beyond with Result 8, fed by an application that keeps the window full: every message is
// accepted, and the gateway sees them one interval apart rather than in bunches.
TEST(SendPacing, APerSecondGatewayTakesAFullWindowAtTheRate) {
    constexpr uint32_t kRate = 50;
    constexpr int kMessages = 150;
    constexpr int64_t kIntervalUs = 1'000'000 / kRate;
    test::FakeGateway gateway;
    std::mutex mutex;
    std::vector<int64_t> arrivalsUs;
    int64_t second = -1;
    uint32_t inSecond = 0;
    uint64_t msgId = 1;
    gateway.SetOnPacket([&](const test::ReceivedPacket& packet) {
        if (packet.commandId != test::kSubmit) return;
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
        uint8_t result = 0;
        {
            std::lock_guard<std::mutex> hold(mutex);
            arrivalsUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
            if (now != second) second = now, inSecond = 0;
            // A bucket of one send lets R + 1 fall in one calendar second when the first and
            // the last sit on its edges (and this reader, held up for a moment, can move one
            // over an edge): more than that is a burst.
            if (++inSecond > kRate + 1) result = 8;
        }
        gateway.SendTo(packet.connection, test::MakeSubmitResp(packet.sequenceId, msgId++, result));
    });
    Options options = PacedOptions(gateway);
    options.window = 16;
    options.maxPerSecond = kRate;
    std::vector<int32_t> errors;
    options.onSubmitResult = [&](const SubmitResultView& view) {
        std::lock_guard<std::mutex> hold(mutex);
        errors.push_back(view.error);
    };
    Client client(options, &kFastTiming);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    const int64_t deadline = test::NowMs() + 30000;
    for (int i = 0; i < kMessages && test::NowMs() < deadline;) {
        const SubmitError error = client.SubmitText("13900000000", "paced");
        ASSERT_TRUE(error == SubmitError::None || error == SubmitError::WindowFull) << SubmitErrorText(error);
        if (error == SubmitError::None) ++i;
    }
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(mutex);
            return errors.size() == kMessages;
        },
        30000));
    client.Close();
    gateway.SetOnPacket(nullptr);
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 8), 0)
        << "the gateway saw more than the rate in a second";
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 0), kMessages);
    // Loosely: most gaps at the gateway are at least half an interval (a late wake-up may be
    // made up with two close together now and then).
    ASSERT_EQ(arrivalsUs.size(), static_cast<size_t>(kMessages));
    size_t spaced = 0;
    for (size_t i = 1; i < arrivalsUs.size(); ++i)
        spaced += arrivalsUs[i] - arrivalsUs[i - 1] >= kIntervalUs / 2;
    EXPECT_GE(spaced, (arrivalsUs.size() - 1) * 3 / 4) << "sends went out in bunches";
}

TEST(SendPacing, FlowControlAnswersAreRetriedWithinTheRetries) {
    struct Case {
        bool retry;
        bool laterAccepted;
        size_t sends;
        int32_t error;
    };
    const Case cases[] = {
        {false, false, 1, 8},  // reported as the gateway answered
        {true, false, 3, 8},   // the first send and maxRetries 2 more, then reported
        {true, true, 2, 0},    // accepted on the second send: one outcome, accepted
    };
    for (const Case& c : cases) {
        test::FakeGateway gateway;
        gateway.SetAnswerSubmits(true, 8);
        if (c.laterAccepted) {
            gateway.SetOnPacket([&](const test::ReceivedPacket& packet) {
                if (packet.commandId == test::kSubmit) gateway.SetAnswerSubmits(true, 0);
            });
        }
        Options options = PacedOptions(gateway);
        options.retryFlowControl = c.retry;
        std::mutex mutex;
        std::vector<int32_t> errors;
        options.onSubmitResult = [&](const SubmitResultView& view) {
            std::lock_guard<std::mutex> hold(mutex);
            errors.push_back(view.error);
        };
        detail::EngineTiming timing{test::FastTiming()};
        timing.timing.flowControlPauseMs = 20;
        Client client(options, &timing);
        ASSERT_EQ(client.Start().result, StartResult::Accepted);
        ASSERT_EQ(client.SubmitText("13900000000", "slow down"), SubmitError::None);
        ASSERT_TRUE(test::WaitUntil([&] {
            std::lock_guard<std::mutex> hold(mutex);
            return !errors.empty();
        }));
        client.Close();
        EXPECT_EQ(gateway.CountOf(test::kSubmit), c.sends) << c.retry << c.laterAccepted;
        std::lock_guard<std::mutex> hold(mutex);
        EXPECT_EQ(errors, std::vector<int32_t>{c.error}) << c.retry << c.laterAccepted;
    }
}

// Answers each CMPP_SUBMIT a fixed time after it arrived, from a thread of its own.
class LateAnswers {
public:
    LateAnswers(test::FakeGateway& gateway, int delayMs) : gateway_(gateway), delayMs_(delayMs) {
        gateway.SetOnPacket([this](const test::ReceivedPacket& packet) {
            if (packet.commandId != test::kSubmit) return;
            std::lock_guard<std::mutex> hold(mutex_);
            due_.emplace_back(packet.atMs + delayMs_, packet.sequenceId);
            wake_.notify_one();
        });
        thread_ = std::thread([this] { Run(); });
    }
    ~LateAnswers() {
        gateway_.SetOnPacket(nullptr);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> hold(mutex_);
        uint64_t msgId = 5000;
        while (!stop_) {
            if (due_.empty()) {
                wake_.wait(hold);
                continue;
            }
            const auto [at, sequenceId] = due_.front();
            if (test::NowMs() < at) {
                wake_.wait_for(hold, std::chrono::milliseconds(at - test::NowMs()));
                continue;
            }
            due_.pop_front();
            hold.unlock();
            gateway_.Send(test::MakeSubmitResp(sequenceId, msgId++, 0));
            hold.lock();
        }
    }

    test::FakeGateway& gateway_;
    const int delayMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<int64_t, uint32_t>> due_;
    bool stop_ = false;
    std::thread thread_;
};

// Messages that wait in the window behind the send rate: their time-out starts at the write that
// sends them, so a gateway that answers every one well within responseTimeout has every one
// accepted, however long the rate held the last of them back.
TEST(SendPacing, ResponseTimeoutCountsFromTheWriteNotFromTheSubmit) {
    test::FakeGateway gateway;
    LateAnswers answers(gateway, 500);
    constexpr int kMessages = 30;
    Options options = PacedOptions(gateway);
    options.maxPerSecond = 5;
    options.responseTimeout = std::chrono::seconds(2);
    std::mutex mutex;
    std::vector<int32_t> errors;
    options.onSubmitResult = [&](const SubmitResultView& view) {
        std::lock_guard<std::mutex> hold(mutex);
        errors.push_back(view.error);
    };
    Client client(options, &kFastTiming);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(client.SubmitText("13900000000", "paced"), SubmitError::None);
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(mutex);
            return errors.size() == kMessages;
        },
        30000));
    client.Close();
    EXPECT_EQ(gateway.CountOf(test::kSubmit), static_cast<size_t>(kMessages));
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 0), kMessages)
        << "some were reported 5003 right after their write";
}

}  // namespace
}  // namespace brenvik
