// brenvik::Client against the fake gateway: start results, several clients in one process,
// long texts as concatenated parts with one outcome, Poll, and input refused before sending.
#include "brenvik/client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cxx/closed_port.h"
#include "cxx/engine_timing.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/fast_client_timing.h"
#include "support/wait.h"

namespace brenvik {
namespace {

using test::Bytes;
using test::FakeGateway;

using test::kFast;

// Valid options that each test then bends as it needs. The window of 8 has room for all five parts
// of the longest text sent here, and the one-second response time-out keeps the tests with a
// silent gateway short.
Options OptionsFor(const FakeGateway& gateway, const std::string& account = "901234") {
    Options options;
    options.host = "127.0.0.1";
    options.port = gateway.port();
    options.account = account;
    options.secret = "secret";
    options.msgSrc = account;
    options.srcId = "10690000";
    options.window = 8;
    options.responseTimeout = std::chrono::seconds(1);
    return options;
}

// Copies of the outcomes a client reports, for checking after the callback returned.
struct Outcome {
    int64_t userRef;
    int32_t error;
    std::vector<PartOutcome> parts;
};
// Collects outcomes from onSubmitResult under a mutex, as the callback and the test may run on
// different threads. The callback captures this, so the object is declared before the Client and
// outlives it.
class Outcomes {
public:
    void Attach(Options& options) {
        options.onSubmitResult = [this](const SubmitResultView& view) {
            std::lock_guard<std::mutex> hold(mutex_);
            // The iterator pair copies the parts into a vector of the outcome's own.
            outcomes_.push_back({view.userRef, view.error, {view.parts.begin(), view.parts.end()}});
        };
    }
    std::vector<Outcome> All() {
        std::lock_guard<std::mutex> hold(mutex_);
        return outcomes_;
    }
    // Waits for at least count outcomes, so a surplus outcome does not fail here; tests that
    // expect exactly one check the size themselves.
    bool WaitFor(size_t count, int timeoutMs = 10000) {
        return test::WaitUntil([&] { return All().size() >= count; }, timeoutMs);
    }

private:
    std::mutex mutex_;
    std::vector<Outcome> outcomes_;
};

// Each character is three bytes in UTF-8 but two in UCS-2, so the part arithmetic in these tests
// goes by characters: 67 of them fill the 134 bytes left beside a concatenation header.
std::string ChineseText(size_t characters) {
    std::string text;
    for (size_t i = 0; i < characters; ++i) text += "\xE4\xB8\xAD";  // U+4E2D
    return text;
}

TEST(Client, StartSaysWhatHappened) {
    FakeGateway accepting;
    {
        Client client(OptionsFor(accepting), &kFast);
        EXPECT_EQ(client.Start().result, StartResult::Accepted);
        // A second start on a running client is told apart from a fresh login, and is not an error
        // of the options or the link.
        EXPECT_EQ(client.Start().result, StartResult::AlreadyStarted);
    }
    {
        Options options = OptionsFor(accepting);
        options.host = "localhost";  // a name, resolved at start
        Client client(options, &kFast);
        EXPECT_EQ(client.Start().result, StartResult::Accepted);
    }
    FakeGateway refusing;
    // A non-zero login status makes the gateway refuse; the same number has to come back in the
    // outcome's status.
    refusing.SetLoginStatus(3);
    {
        Client client(OptionsFor(refusing), &kFast);
        StartOutcome outcome = client.Start();
        EXPECT_EQ(outcome.result, StartResult::Refused);
        EXPECT_EQ(outcome.status, 3);
    }
    FakeGateway silent;
    // With no status set the gateway takes the connection but leaves the login unanswered, which
    // must read as TimedOut and not as Unreachable.
    silent.SetLoginStatus(std::nullopt);
    {
        Client client(OptionsFor(silent), &kFast);
        EXPECT_EQ(client.Start().result, StartResult::TimedOut);
    }
    {
        test::ClosedPort closed;
        // Port 0 means that no port could be held, and the check below would then say nothing
        // about a refused connection.
        ASSERT_NE(closed.port(), 0);
        Options options = OptionsFor(accepting);
        options.port = closed.port();
        Client client(options, &kFast);
        EXPECT_EQ(client.Start().result, StartResult::Unreachable);
    }
}

TEST(Client, OptionsOutOfRangeStartNothing) {
    FakeGateway gateway;
    // Each entry spoils one field of options that are otherwise valid, so InvalidOptions can come
    // from that field alone. The lambdas capture nothing, which lets them convert to plain
    // function pointers.
    const std::vector<void (*)(Options&)> breakers{
        [](Options& o) { o.window = 0; },
        [](Options& o) { o.account = ""; },
        [](Options& o) { o.account = "1234567"; },
        [](Options& o) { o.secret = std::string(20, 's'); },
        [](Options& o) { o.maxRetries = -1; },
        [](Options& o) { o.responseTimeout = std::chrono::seconds(0); },
        [](Options& o) { o.host = ""; },
        [](Options& o) { o.reassemblySlots = 0; },
    };
    for (auto breaker : breakers) {
        Options options = OptionsFor(gateway);
        breaker(options);
        Client client(options, &kFast);
        EXPECT_EQ(client.Start().result, StartResult::InvalidOptions);
        // A start that was refused leaves the client unstarted, and submitting says so instead of
        // queueing the text.
        EXPECT_EQ(client.SubmitText("13900000000", "hi"), SubmitError::NotStarted);
    }
    // The gateway was reachable throughout, so no connection at all shows that the options are
    // checked before connecting.
    EXPECT_EQ(gateway.Connections(), 0);
}

TEST(Client, TwoAccountsInOneProcess) {
    FakeGateway first, second;
    first.SetAnswerSubmits(true);
    second.SetAnswerSubmits(true);
    Outcomes firstOutcomes, secondOutcomes;
    Options a = OptionsFor(first, "111111");
    Options b = OptionsFor(second, "222222");
    firstOutcomes.Attach(a);
    secondOutcomes.Attach(b);
    Client one(a, &kFast), two(b, &kFast);
    ASSERT_EQ(one.Start().result, StartResult::Accepted);
    ASSERT_EQ(two.Start().result, StartResult::Accepted);
    // Both clients use the same userRefs, 0 to 4, on purpose: state shared between them would let
    // one account's messages or outcomes land with the other.
    for (int i = 0; i < 5; ++i) {
        TextOptions text;
        text.userRef = i;
        ASSERT_EQ(one.SubmitText("13900000001", "one", text), SubmitError::None);
        ASSERT_EQ(two.SubmitText("13900000002", "two", text), SubmitError::None);
    }
    ASSERT_TRUE(firstOutcomes.WaitFor(5));
    ASSERT_TRUE(secondOutcomes.WaitFor(5));
    for (auto* gateway : {&first, &second}) {
        const auto connects = gateway->PacketsOf(test::kConnect);
        ASSERT_FALSE(connects.empty());
        // The account is the first field after the 12-byte packet header and is six characters
        // wide, so it is cut by length and not by a terminator.
        const std::string account(reinterpret_cast<const char*>(connects[0].bytes.data()) + 12, 6);
        EXPECT_EQ(account, gateway == &first ? "111111" : "222222");
        for (const auto& submit : gateway->PacketsOf(test::kSubmit)) {
            // The destination starts 117 bytes into the body, at 12 + 117 = 129. Its eleven digits
            // are shorter than the 21-byte field, so the zero padding ends the string.
            const std::string dest(reinterpret_cast<const char*>(submit.bytes.data()) + 129);
            EXPECT_EQ(dest, gateway == &first ? "13900000001" : "13900000002");
        }
    }
    for (const Outcome& outcome : firstOutcomes.All()) {
        EXPECT_EQ(outcome.error, 0);
        ASSERT_EQ(outcome.parts.size(), 1u);
        EXPECT_GE(outcome.parts[0].msgId, 1000u);
    }
}

TEST(Client, LongChineseTextGoesAsFivePartsWithOneOutcome) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    Outcomes outcomes;
    Options options = OptionsFor(gateway);
    outcomes.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    TextOptions text;
    text.userRef = 77;
    // 300 characters at 67 a part make four full parts (268 characters) and a fifth with the
    // remaining 32.
    ASSERT_EQ(client.SubmitText("13900000000", ChineseText(300), text), SubmitError::None);
    ASSERT_TRUE(outcomes.WaitFor(1));
    ASSERT_TRUE(gateway.WaitForCount(test::kSubmit, 5));

    auto submits = gateway.PacketsOf(test::kSubmit);
    ASSERT_EQ(submits.size(), 5u);
    // The content starts at byte 151 and the reference is the fourth byte of its header. The test
    // takes whatever value the first part carries and requires the same in the other four.
    const uint8_t reference = submits[0].bytes[151 + 3];
    size_t characters = 0;
    for (size_t i = 0; i < submits.size(); ++i) {
        const Bytes& p = submits[i].bytes;
        EXPECT_EQ(p[20], 5) << "Pk_total";
        EXPECT_EQ(p[21], i + 1) << "Pk_number";
        EXPECT_EQ(p[57], 1) << "TP_udhi";
        EXPECT_EQ(p[58], 8) << "Msg_Fmt";
        const size_t length = p[150];
        // The length includes the six header bytes: 67 characters give 134 bytes of text, the last
        // 32 give 64.
        EXPECT_EQ(length, i < 4 ? 6u + 134u : 6u + 64u);
        EXPECT_EQ(Bytes(p.begin() + 151, p.begin() + 157),
                  (Bytes{5, 0, 3, reference, 5, static_cast<uint8_t>(i + 1)}));
        // Starts behind the header and steps by whole characters, high byte first. The total of
        // 300 below shows that no character was lost or repeated where the text was cut.
        for (size_t at = 157; at < 151 + length; at += 2) {
            EXPECT_EQ(p[at], 0x4E);
            EXPECT_EQ(p[at + 1], 0x2D);
            ++characters;
        }
    }
    EXPECT_EQ(characters, 300u);

    // The one outcome carries each part's answer in order.
    EXPECT_TRUE(test::WaitUntil([&] { return outcomes.All().size() >= 1; }, 1000));
    std::vector<Outcome> all = outcomes.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].userRef, 77);
    EXPECT_EQ(all[0].error, 0);
    ASSERT_EQ(all[0].parts.size(), 5u);
    std::vector<uint64_t> ids;
    for (const PartOutcome& part : all[0].parts) {
        EXPECT_EQ(part.error, 0);
        // The text form is the plain decimal number, with no padding.
        EXPECT_EQ(std::to_string(part.msgId), part.MsgIdText());
        ids.push_back(part.msgId);
    }
    // The fake gateway numbers its answers from 1000 upwards, so this sequence shows that the
    // answers are filed by part number.
    EXPECT_EQ(ids, (std::vector<uint64_t>{1000, 1001, 1002, 1003, 1004}));
}

TEST(Client, BadInputIsRefusedBeforeAnythingIsSent) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    Client client(OptionsFor(gateway), &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    EXPECT_EQ(client.SubmitText("", "hi"), SubmitError::InvalidArgument);
    // The destination field holds 21 characters; this is one more.
    EXPECT_EQ(client.SubmitText(std::string(22, '1'), "hi"), SubmitError::InvalidArgument);
    // C0 AF is an overlong encoding of a slash, which is not valid UTF-8. The text is refused
    // whole, although it starts with valid characters.
    EXPECT_EQ(client.SubmitText("13900000000", "ok\xC0\xAF"), SubmitError::InvalidText);
    // The part count is a single byte, so 255 parts are the limit. At 134 one-byte characters each
    // that is 34170, and this text has one more.
    EXPECT_EQ(client.SubmitText("13900000000", std::string(255 * 134 + 1, 'a')), SubmitError::TooLong);
    // The same limit for UCS-2 text: 255 parts of 67 characters hold 17085, one fewer than here.
    EXPECT_EQ(client.SubmitText("13900000000", ChineseText(255 * 67 + 1)), SubmitError::TooLong);
    // The content length travels in one byte, so 256 is the first size that cannot be sent in a
    // single message. Submit does not split content as SubmitText does.
    const std::vector<uint8_t> big(256, 'x');
    Message message;
    message.to = "13900000000";
    message.content = big;
    EXPECT_EQ(client.Submit(message), SubmitError::InvalidArgument);
    // Something valid after all of that is the only thing the gateway sees.
    ASSERT_EQ(client.SubmitText("13900000000", "fine"), SubmitError::None);
    ASSERT_TRUE(gateway.WaitForCount(test::kSubmit, 1));
    EXPECT_EQ(gateway.CountOf(test::kSubmit), 1u);
}

TEST(Client, PollHandsOutOutcomesAndReports) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    Client client(OptionsFor(gateway), &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    // With nothing to report, Poll comes back with an empty event once its wait is over.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(client.Poll(std::chrono::milliseconds(10))));
    TextOptions text;
    text.userRef = 5;
    // 200 characters do not fit one message: 134 go in the first part and 66 in the second, which
    // is why the single outcome below lists two parts.
    ASSERT_EQ(client.SubmitText("13900000000", std::string(200, 'a'), text), SubmitError::None);
    Event event;
    ASSERT_TRUE(test::WaitUntil([&] {
        event = client.Poll(std::chrono::milliseconds(50));
        return !std::holds_alternative<std::monostate>(event);
    }));
    ASSERT_TRUE(std::holds_alternative<SubmitResultView>(event));
    const auto& result = std::get<SubmitResultView>(event);
    EXPECT_EQ(result.userRef, 5);
    EXPECT_EQ(result.parts.size(), 2u);
    EXPECT_EQ(result.destTerminalId, "13900000000");

    test::DeliverFields report;
    // This flag marks the packet as a status report, so it has to come out as a ReportView and not
    // as a DeliverView.
    report.registeredDelivery = 1;
    // Id 1000 is the one the gateway gave to the first part sent above.
    report.content = test::MakeReportContent(1000, "DELIVRD", "13900000000", 1);
    ASSERT_TRUE(gateway.Send(test::MakeDeliver(9, report)));
    ASSERT_TRUE(test::WaitUntil([&] {
        event = client.Poll(std::chrono::milliseconds(50));
        return !std::holds_alternative<std::monostate>(event);
    }));
    ASSERT_TRUE(std::holds_alternative<ReportView>(event));
    EXPECT_EQ(std::get<ReportView>(event).msgId, "1000");
    EXPECT_EQ(std::get<ReportView>(event).stat, "DELIVRD");
}

// A client closed while the application still holds a polled outcome, and started again: the
// next Poll lets go of that outcome and hands out the new ones.
TEST(Client, PollsOnAfterARestart) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    Client client(OptionsFor(gateway), &kFast);
    // Returns the userRef of the next outcome, or -1 when none came in time or the event was of
    // another kind. The rounds below count from 1, so -1 cannot pass for a match.
    const auto pollOutcome = [&] {
        Event event;
        const bool got = test::WaitUntil([&] {
            event = client.Poll(std::chrono::milliseconds(50));
            return !std::holds_alternative<std::monostate>(event);
        });
        return got && std::holds_alternative<SubmitResultView>(event)
                   ? std::get<SubmitResultView>(event).userRef
                   : int64_t{-1};
    };
    Message message;
    message.to = "13900000000";
    // The same client serves both rounds. Since userRef differs, an outcome left over from round 1
    // would show up as a mismatch in round 2.
    for (int64_t round = 1; round <= 2; ++round) {
        ASSERT_EQ(client.Start().result, StartResult::Accepted);
        message.userRef = round;
        ASSERT_EQ(client.Submit(message), SubmitError::None);
        EXPECT_EQ(pollOutcome(), round);
        // Needed before the next round: a client still running would answer Start with
        // AlreadyStarted and fail the check above.
        client.Close();
    }
}

// Parts that time out or were never answered still give the text exactly one outcome.
TEST(Client, UnansweredPartsStillGiveOneOutcome) {
    FakeGateway gateway;
    Outcomes outcomes;
    Options options = OptionsFor(gateway);
    outcomes.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    // 300 characters split into parts of 134, 134 and 32, so three submissions reach the gateway.
    ASSERT_EQ(client.SubmitText("13900000000", std::string(300, 'b')), SubmitError::None);
    ASSERT_TRUE(outcomes.WaitFor(1));
    EXPECT_TRUE(gateway.WaitForCount(test::kSubmit, 3));
    std::vector<Outcome> all = outcomes.All();
    ASSERT_EQ(all.size(), 1u);
    // The parts' time-outs are folded into one error for the whole text; userRef and parts are
    // still reported once.
    EXPECT_EQ(all[0].error, ERR_RESPONSE_TIMEOUT);
    EXPECT_EQ(all[0].parts.size(), 3u);
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// Parts that never got into the window still belong to the text's one outcome.
TEST(Client, PartsThatFoundNoRoomAreInTheOneOutcome) {
    FakeGateway gateway;  // never answers a submission
    Outcomes outcomes;
    Options options = OptionsFor(gateway);
    // One place for three parts: the first holds it until its answer is given up, so the other two
    // cannot enter.
    options.window = 1;
    outcomes.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    // The call still succeeds because a part was taken; what became of the others is told by the
    // outcome alone.
    ASSERT_EQ(client.SubmitText("13900000000", std::string(300, 'c')), SubmitError::None);
    ASSERT_TRUE(outcomes.WaitFor(1));
    std::vector<Outcome> all = outcomes.All();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].parts.size(), 3u);
    EXPECT_EQ(all[0].parts[0].error, ERR_RESPONSE_TIMEOUT);
    EXPECT_EQ(all[0].parts[1].error, ERR_WINDOW_FULL);
    EXPECT_EQ(all[0].parts[2].error, ERR_WINDOW_FULL);
    // The text's own error here is the first part's time-out, not the full window that stopped the
    // later parts.
    EXPECT_EQ(all[0].error, ERR_RESPONSE_TIMEOUT);
    // The two parts without a place were never sent, not even after the first one's place came
    // free.
    EXPECT_EQ(gateway.CountOf(test::kSubmit), 1u);
}

}  // namespace
}  // namespace brenvik
