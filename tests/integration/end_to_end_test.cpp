// The whole client with its real time constants: several threads submitting through the window
// while the gateway answers, delivers messages and sends status reports, first on a steady link
// and then on one that the gateway cuts halfway.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/client_peer.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

constexpr int kThreads = 4;
constexpr int kMessages = 1000;
constexpr int32_t kWindow = 16;
constexpr uint64_t kFirstMsgId = 1000;  // the fake gateway numbers its answers from here
constexpr int kSubmitsPerDeliver = 5;
constexpr const char* kTextPrefix = "message #";  // each text names its UserRef1

// One CMPP_DELIVER the gateway sent, and the text by which its event is recognised: the
// Sequence_Id for a message, the reported Msg_Id for a status report.
struct SentDeliver {
    Bytes packet;
    uint32_t sequenceId;
    bool report;
    std::string key;
    int connection;
};

// Plays the gateway's side of the traffic: answers each CMPP_SUBMIT with Msg_Id 1000, 1001 ... and,
// after every fifth, delivers something on the same connection, by turns a message from a
// handset and a status report on the submission just answered.
class GatewayTraffic {
public:
    explicit GatewayTraffic(FakeGateway& gateway) : gateway_(gateway) {
        gateway.SetOnPacket([this](const ReceivedPacket& packet) { OnPacket(packet); });
    }
    ~GatewayTraffic() { gateway_.SetOnPacket(nullptr); }

    // From the CMPP_SUBMIT after the first count on, those that arrive on that connection are
    // left unanswered. Decided on the gateway's own thread, so it holds however fast the client.
    void HoldAnswersAfter(int count) {
        std::lock_guard<std::mutex> hold(mutex_);
        holdAfter_ = count;
    }
    int Submits() {
        std::lock_guard<std::mutex> hold(mutex_);
        return submits_;
    }
    // The UserRef1 of each unanswered submission, read back from its text.
    std::set<int32_t> Held() {
        std::lock_guard<std::mutex> hold(mutex_);
        return held_;
    }
    // The Msg_Id text of each answered submission, by its Sequence_Id text.
    std::map<std::string, std::string> Answers() {
        std::lock_guard<std::mutex> hold(mutex_);
        return answers_;
    }
    std::vector<SentDeliver> Delivers() {
        std::lock_guard<std::mutex> hold(mutex_);
        return delivers_;
    }

private:
    void OnPacket(const ReceivedPacket& packet) {
        if (packet.commandId != kSubmit) return;
        std::lock_guard<std::mutex> hold(mutex_);
        ++submits_;
        if (holdAfter_ >= 0 && submits_ > holdAfter_ && heldConnection_ < 0)
            heldConnection_ = packet.connection;
        std::string sequence = std::to_string(static_cast<int32_t>(packet.sequenceId));
        uint64_t msgId = 0;
        if (packet.connection == heldConnection_) {
            std::string bytes(packet.bytes.begin(), packet.bytes.end());
            size_t at = bytes.find(kTextPrefix);
            if (at != std::string::npos)
                held_.insert(std::atoi(bytes.c_str() + at + std::strlen(kTextPrefix)));
        } else if (gateway_.Send(MakeSubmitResp(packet.sequenceId, nextMsgId_, 0))) {
            msgId = nextMsgId_++;
            answers_[sequence] = std::to_string(msgId);
        }
        if (submits_ % kSubmitsPerDeliver == 0) Deliver(msgId, packet.connection);
    }

    void Deliver(uint64_t answeredMsgId, int connection) {
        uint32_t sequenceId = 0x40000000u + static_cast<uint32_t>(delivers_.size());
        DeliverFields fields;
        fields.msgId = 0x7000000000000000ull + delivers_.size();
        SentDeliver sent{{}, sequenceId, delivers_.size() % 2 == 1, {}, connection};
        if (sent.report) {
            uint64_t reported = answeredMsgId != 0 ? answeredMsgId : 0x6000000000000000ull + delivers_.size();
            fields.registeredDelivery = 1;
            fields.content = MakeReportContent(reported, "DELIVRD", "13900000000", sequenceId);
            sent.key = std::to_string(reported);
        } else {
            fields.content = {'m', 'o'};
            sent.key = std::to_string(static_cast<int32_t>(sequenceId));
        }
        sent.packet = MakeDeliver(sequenceId, fields);
        if (gateway_.Send(sent.packet)) delivers_.push_back(sent);
    }

    FakeGateway& gateway_;
    std::mutex mutex_;
    int submits_ = 0;
    int heldConnection_ = -1;
    int holdAfter_ = -1;
    uint64_t nextMsgId_ = kFirstMsgId;
    std::set<int32_t> held_;
    std::map<std::string, std::string> answers_;
    std::vector<SentDeliver> delivers_;
};

// Every event the application received, by callback or from CMPP_Deliver.
class Events {
public:
    static void BRENVIK_CALL OnDeliver(void* self, const void* payload) {
        static_cast<Events*>(self)->Add(CMPP_EVENT_DELIVER, payload);
    }
    static void BRENVIK_CALL OnReport(void* self, const void* payload) {
        static_cast<Events*>(self)->Add(CMPP_EVENT_REPORT, payload);
    }
    static void BRENVIK_CALL OnResult(void* self, const void* payload) {
        static_cast<Events*>(self)->Add(CMPP_EVENT_SUBMIT_RESULT, payload);
    }
    void Attach(StartupArguments& arguments) {
        arguments.userData = this;
        arguments.DeliverCallback = &OnDeliver;
        arguments.ReportCallback = &OnReport;
        arguments.SubmitResultCallback = &OnResult;
    }

    void Add(int32_t type, const void* payload) {
        std::lock_guard<std::mutex> hold(mutex_);
        switch (type) {
            case CMPP_EVENT_DELIVER:
                ++delivered_[static_cast<const DeliverEvent*>(payload)->Sequence_Id];
                break;
            case CMPP_EVENT_REPORT:
                ++delivered_[static_cast<const ReportEvent*>(payload)->Msg_Id];
                break;
            case CMPP_EVENT_SUBMIT_RESULT:
                results_.push_back(*static_cast<const SubmitResultEvent*>(payload));
                break;
            default:
                ADD_FAILURE() << "event of kind " << type;
        }
    }
    size_t ResultCount() {
        std::lock_guard<std::mutex> hold(mutex_);
        return results_.size();
    }
    std::vector<SubmitResultEvent> Results() {
        std::lock_guard<std::mutex> hold(mutex_);
        return results_;
    }
    // Events of delivered messages and reports, by their key.
    std::map<std::string, int> Delivered() {
        std::lock_guard<std::mutex> hold(mutex_);
        return delivered_;
    }

private:
    std::mutex mutex_;
    std::vector<SubmitResultEvent> results_;
    std::map<std::string, int> delivered_;
};

// Takes every event out of the queue on a thread of its own, as a polling application does.
class Poller {
public:
    Poller(CmppClient& client, Events& events)
        : thread_([this, &client, &events] {
              while (!stop_) {
                  int32_t type = -1;
                  DeliverEvent deliver;
                  ReportEvent report;
                  SubmitResultEvent result;
                  int32_t got =
                      client.Deliver(&type, &deliver, &report, &result, client.timing().deliverWaitMs);
                  if (got == -1) continue;  // nothing within the wait
                  if (got != 0) {
                      ADD_FAILURE() << "CMPP_Deliver gave " << got;
                      continue;
                  }
                  events.Add(type, type == CMPP_EVENT_DELIVER  ? static_cast<const void*>(&deliver)
                                   : type == CMPP_EVENT_REPORT ? static_cast<const void*>(&report)
                                                               : static_cast<const void*>(&result));
              }
          }) {}
    ~Poller() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// kMessages messages with UserRef1 0, 1 ..., shared among kThreads threads, each message tried
// again while the window is full. Returns once every one is stored.
void SubmitAll(CmppClient& client) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&client, t] {
            int64_t deadline = NowMs() + 30'000;
            for (int32_t ref = t; ref < kMessages; ref += kThreads) {
                std::string text = kTextPrefix + std::to_string(ref);
                SubmitRequest request = MakeRequest(text.c_str(), ref);
                while (client.SubmitToWindow(&request, client.timing().submitWaitMs) != 0) {
                    ASSERT_EQ(request.ErrorCode, ERR_WINDOW_FULL);
                    ASSERT_LT(NowMs(), deadline) << "message " << ref << " never found a place";
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// Each message has exactly one outcome. An answered one carries the Msg_Id that the gateway gave
// the CMPP_SUBMIT with its Sequence_Id, and no two share one; one whose CMPP_SUBMIT was never
// answered is reported with 5003.
void ExpectOneOutcomePerMessage(const std::vector<SubmitResultEvent>& results, GatewayTraffic& traffic,
                                const std::set<int32_t>& failures) {
    std::map<std::string, std::string> answers = traffic.Answers();
    std::map<int32_t, std::vector<int32_t>> outcomes;
    std::set<std::string> msgIds;
    for (const SubmitResultEvent& result : results) {
        outcomes[result.UserRef1].push_back(result.ErrorCode);
        if (result.ErrorCode == 0) {
            auto answer = answers.find(result.Sequence_Id);
            ASSERT_NE(answer, answers.end()) << "Sequence_Id " << result.Sequence_Id;
            EXPECT_EQ(result.Msg_Id, answer->second) << "UserRef1 " << result.UserRef1;
            EXPECT_TRUE(msgIds.insert(result.Msg_Id).second) << "Msg_Id " << result.Msg_Id << " twice";
        } else {
            EXPECT_EQ(failures.count(result.ErrorCode), 1u) << "ErrorCode " << result.ErrorCode;
            EXPECT_EQ(result.Msg_Id[0], '\0');
        }
    }
    EXPECT_EQ(outcomes.size(), static_cast<size_t>(kMessages));
    for (int32_t ref = 0; ref < kMessages; ++ref) EXPECT_EQ(outcomes[ref].size(), 1u) << "UserRef1 " << ref;
    EXPECT_EQ(msgIds.size(), answers.size());  // every answer reached its message
    for (int32_t ref : traffic.Held()) {
        EXPECT_EQ(outcomes[ref], std::vector<int32_t>{ERR_RESPONSE_TIMEOUT}) << "unanswered UserRef1 " << ref;
    }
}

// What the gateway received in answer to each CMPP_DELIVER: Sequence_Id to answers.
std::map<uint32_t, std::vector<Bytes>> AnswersBySequence(FakeGateway& gateway) {
    std::map<uint32_t, std::vector<Bytes>> answers;
    for (const ReceivedPacket& packet : gateway.PacketsOf(kDeliverResp))
        answers[packet.sequenceId].push_back(packet.bytes);
    return answers;
}

// The answer the library owes a CMPP_DELIVER: its Sequence_Id and Msg_Id, Result 0.
Bytes ExpectedAnswer(const SentDeliver& deliver) {
    Bytes body(deliver.packet.begin() + 12, deliver.packet.begin() + 20);
    body.push_back(0);
    return MakePacket(kDeliverResp, deliver.sequenceId, body);
}

class EndToEnd : public ::testing::Test {
protected:
    void ExpectWindowEmpty() {
        EXPECT_TRUE(WaitUntil([&] { return peer.SemaphoreCount() == kWindow; }));
        EXPECT_EQ(peer.PendingSends(), 0);
    }

    FakeGateway gateway;
    GatewayTraffic traffic{gateway};
    Events events;  // outlives the client, whose Close may still report into it
    CmppClient client{Timing{}};
    CmppClientTestPeer peer{client};
};

TEST_F(EndToEnd, EveryMessageAndEveryDeliveryIsHandledExactlyOnceOnASteadyLink) {
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.windowSize = kWindow;
    ASSERT_EQ(client.Startup(arguments), 0);  // every event through the queue
    Poller poller(client, events);

    SubmitAll(client);
    ASSERT_TRUE(WaitUntil([&] { return events.ResultCount() >= static_cast<size_t>(kMessages); }, 30'000));
    std::vector<SentDeliver> delivers = traffic.Delivers();
    ASSERT_EQ(delivers.size(), static_cast<size_t>(kMessages / kSubmitsPerDeliver));
    ASSERT_TRUE(gateway.WaitForCount(kDeliverResp, delivers.size(), 30'000));
    ASSERT_TRUE(WaitUntil([&] { return events.Delivered().size() >= delivers.size(); }, 30'000));
    ExpectWindowEmpty();
    poller.Stop();
    client.Close();

    EXPECT_EQ(gateway.CountOf(kSubmit), static_cast<size_t>(kMessages));  // none sent twice
    EXPECT_EQ(gateway.Connections(), 1);
    ExpectOneOutcomePerMessage(events.Results(), traffic, {});
    std::map<uint32_t, std::vector<Bytes>> answers = AnswersBySequence(gateway);
    std::map<std::string, int> delivered = events.Delivered();
    EXPECT_EQ(answers.size(), delivers.size());
    EXPECT_EQ(delivered.size(), delivers.size());
    for (const SentDeliver& deliver : delivers) {
        ASSERT_EQ(answers[deliver.sequenceId].size(), 1u) << "Sequence_Id " << deliver.sequenceId;
        EXPECT_EQ(Hex(answers[deliver.sequenceId][0]), Hex(ExpectedAnswer(deliver)));
        EXPECT_EQ(delivered[deliver.key], 1) << (deliver.report ? "report on " : "message ") << deliver.key;
    }
}

enum class Cut { Close, Reset };

class EndToEndCut : public EndToEnd {
protected:
    void Run(Cut cut) {
        StartupArguments arguments = ArgumentsFor(gateway);
        arguments.windowSize = kWindow;
        arguments.responseTimeout = 2;  // what the cut strands is reported within a few seconds
        events.Attach(arguments);       // every event through the callbacks
        ASSERT_EQ(client.Startup(arguments), 0);

        // Halfway the gateway stops answering, and once the whole window waits for answers that
        // will never come, it cuts the link.
        traffic.HoldAnswersAfter(kMessages / 2);
        std::thread submitters([&] { SubmitAll(client); });
        bool halfway = WaitUntil([&] { return traffic.Submits() >= kMessages / 2; }, 30'000);
        bool stranded =
            WaitUntil([&] { return traffic.Held().size() >= static_cast<size_t>(kWindow); }, 30'000);
        if (cut == Cut::Close) {
            gateway.CloseConnection();
        } else {
            gateway.ResetConnection();
        }
        submitters.join();
        ASSERT_TRUE(halfway);
        ASSERT_TRUE(stranded);
        ASSERT_TRUE(
            WaitUntil([&] { return events.ResultCount() >= static_cast<size_t>(kMessages); }, 30'000));
        ExpectWindowEmpty();

        // The link came back by itself, and messages went on being answered over it.
        std::vector<ReceivedPacket> logins = gateway.PacketsOf(kConnect);
        ASSERT_GE(logins.size(), 2u);
        EXPECT_EQ(logins[1].connection, 1);
        size_t submitsAfterCut = 0;
        for (const ReceivedPacket& submit : gateway.PacketsOf(kSubmit))
            submitsAfterCut += submit.connection > 0;
        EXPECT_GT(submitsAfterCut, 0u);
        ExpectOneOutcomePerMessage(events.Results(), traffic, {ERR_SEND_FAILED, ERR_RESPONSE_TIMEOUT});

        // Deliveries on the new link are each answered once and handed on once. Those caught by
        // the cut may have lost their answer or their event, but never got two, and an answer
        // that arrived means the event was handed on.
        std::vector<SentDeliver> delivers = traffic.Delivers();
        ASSERT_GT(delivers.back().connection, 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::map<uint32_t, std::vector<Bytes>> answers = AnswersBySequence(gateway);
                for (const SentDeliver& deliver : delivers) {
                    if (deliver.connection > 0 && answers.count(deliver.sequenceId) == 0) return false;
                }
                return true;
            },
            30'000));
        client.Close();                       // after which every callback has returned
        EXPECT_EQ(gateway.Connections(), 2);  // one cut, one new connection
        std::map<uint32_t, std::vector<Bytes>> answers = AnswersBySequence(gateway);
        std::map<std::string, int> delivered = events.Delivered();
        for (const SentDeliver& deliver : delivers) {
            const std::vector<Bytes>& answer = answers[deliver.sequenceId];
            if (deliver.connection > 0) {
                ASSERT_EQ(answer.size(), 1u) << "Sequence_Id " << deliver.sequenceId;
                EXPECT_EQ(delivered[deliver.key], 1) << deliver.key;
            } else {
                EXPECT_LE(answer.size(), 1u) << "Sequence_Id " << deliver.sequenceId;
                EXPECT_LE(delivered[deliver.key], 1) << deliver.key;
                if (!answer.empty()) {
                    EXPECT_EQ(delivered[deliver.key], 1) << deliver.key;
                }
            }
            if (!answer.empty()) {
                EXPECT_EQ(Hex(answer[0]), Hex(ExpectedAnswer(deliver)));
            }
        }
        EXPECT_EQ(events.ResultCount(), static_cast<size_t>(kMessages));  // nothing left for Close
    }
};

TEST_F(EndToEndCut, GatewayClosingTheLinkHalfwayLosesNoOutcomeAndTheLinkComesBack) { Run(Cut::Close); }

TEST_F(EndToEndCut, GatewayResettingTheLinkHalfwayLosesNoOutcomeAndTheLinkComesBack) { Run(Cut::Reset); }

}  // namespace
}  // namespace brenvik::test
