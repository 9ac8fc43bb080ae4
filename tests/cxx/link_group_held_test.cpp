// LinkGroup's held messages: what a message placed again carries, the destinations the group
// takes, the group's bookkeeping kept apart from the application's userRef, and the order in
// which given-up messages are placed again.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "platform/socket.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/fast_client_timing.h"
#include "support/wait.h"

namespace brenvik {
namespace {

using test::kFast;

Options GroupOptions(const test::FakeGateway& gateway, CmppVersion version) {
    Options options;
    options.version = version;
    options.port = gateway.port();
    options.account = "901234";
    options.secret = "secret";
    return options;
}

// Logs every link in and, when asked, answers each CMPP_SUBMIT on its own connection, both in
// the shape of the version given, with Result 0 and Msg_Ids of its own.
void Serve(test::FakeGateway& gateway, CmppVersion version, bool answerSubmits) {
    gateway.SetLoginStatus(std::nullopt);
    auto nextMsgId = std::make_shared<std::atomic<uint64_t>>(7000);
    const bool v30 = version == CmppVersion::V30;
    gateway.SetOnPacket([&gateway, v30, answerSubmits, nextMsgId](const test::ReceivedPacket& p) {
        if (p.commandId == test::kConnect) {
            gateway.SendTo(p.connection,
                           v30 ? test::MakePacket(test::kConnectResp, p.sequenceId, test::Bytes(21, 0))
                               : test::MakeConnectResp(p.sequenceId, 0));
        } else if (p.commandId == test::kSubmit && answerSubmits) {
            const uint64_t msgId = (*nextMsgId)++;
            if (!v30) {
                gateway.SendTo(p.connection, test::MakeSubmitResp(p.sequenceId, msgId, 0));
                return;
            }
            test::Bytes body;
            test::AppendBe32(body, static_cast<uint32_t>(msgId >> 32));
            test::AppendBe32(body, static_cast<uint32_t>(msgId));
            test::AppendBe32(body, 0);  // Result, four bytes on 3.0
            gateway.SendTo(p.connection, test::MakePacket(test::kSubmitResp, p.sequenceId, body));
        }
    });
}

// The fields a test checks in a CMPP_SUBMIT to one destination, read by their offsets.
struct SubmitFields {
    bool ok = false;
    std::string dest;
    std::string content;
    std::string linkId;  // 3.0 only
};

std::string Text(const uint8_t* at, size_t width) {
    size_t length = 0;
    while (length < width && at[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(at), length);
}

SubmitFields ReadSubmit(const uint8_t* packet, size_t size, CmppVersion version) {
    const bool v30 = version == CmppVersion::V30;
    const size_t dest = 12 + (v30 ? 129 : 117), destWidth = v30 ? 32 : 21;
    const size_t lengthAt = dest + destWidth + (v30 ? 1 : 0);
    SubmitFields fields;
    if (size <= lengthAt) return fields;
    const size_t length = packet[lengthAt];
    const size_t end = lengthAt + 1 + length + (v30 ? 20 : 8);
    if (size != end) return fields;
    fields.ok = true;
    fields.dest = Text(packet + dest, destWidth);
    fields.content = std::string(reinterpret_cast<const char*>(packet + lengthAt + 1), length);
    if (v30) fields.linkId = Text(packet + lengthAt + 1 + length, 20);
    return fields;
}

// Installs a send override for one test's lifetime.
struct ScopedOverride {
    explicit ScopedOverride(platform::SendOverride send) { platform::SetSendOverrideForTesting(send); }
    ~ScopedOverride() { platform::SetSendOverrideForTesting(nullptr); }
};

// The group takes the destinations its links take: 21 characters on 2.0, 32 on 3.0.
TEST(LinkGroupHeld, TakesTheDestinationsOfItsVersion) {
    struct Case {
        CmppVersion version;
        size_t length;
        SubmitError expected;
    };
    const Case cases[] = {
        {CmppVersion::V20, 21, SubmitError::None}, {CmppVersion::V20, 22, SubmitError::InvalidArgument},
        {CmppVersion::V30, 21, SubmitError::None}, {CmppVersion::V30, 22, SubmitError::None},
        {CmppVersion::V30, 32, SubmitError::None}, {CmppVersion::V30, 33, SubmitError::InvalidArgument},
    };
    for (const CmppVersion version : {CmppVersion::V20, CmppVersion::V30}) {
        test::FakeGateway gateway;
        Serve(gateway, version, true);
        std::mutex mutex;
        std::map<int64_t, std::string> outcomes;  // userRef -> destTerminalId
        Options options = GroupOptions(gateway, version);
        options.onSubmitResult = [&](const SubmitResultView& view) {
            std::lock_guard<std::mutex> hold(mutex);
            outcomes[view.userRef] = std::string(view.destTerminalId);
        };
        LinkGroup group(options, 2, &kFast);
        for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
        std::map<int64_t, std::string> sent;
        for (const Case& c : cases) {
            if (c.version != version) continue;
            const std::string to = "1" + std::string(c.length - 1, static_cast<char>('0' + c.length % 10));
            Message message;
            message.to = to;
            message.userRef = static_cast<int64_t>(c.length);
            EXPECT_EQ(group.Submit(message), c.expected)
                << ToString(version) << ", " << c.length << " characters";
            if (c.expected == SubmitError::None) sent[message.userRef] = to;
        }
        ASSERT_TRUE(test::WaitUntil([&] {
            std::lock_guard<std::mutex> hold(mutex);
            return outcomes.size() == sent.size();
        }));
        group.Close();
        std::lock_guard<std::mutex> hold(mutex);
        EXPECT_EQ(outcomes, sent) << ToString(version);
        std::set<std::string> dests;
        for (const auto& packet : gateway.PacketsOf(test::kSubmit))
            dests.insert(ReadSubmit(packet.bytes.data(), packet.bytes.size(), version).dest);
        std::set<std::string> expected;
        for (const auto& [ref, to] : sent) expected.insert(to);
        EXPECT_EQ(dests, expected) << ToString(version);
    }
}

// The first write of each message whose content is a multiple of kFailEvery fails, with every
// other message it carries: that link gives them all up unsent and the group places them on the
// other link, where they go out. The contents of the failed writes are noted.
constexpr int kFailEvery = 6;
std::mutex failedMutex;
std::set<std::string> failedContents;
std::set<std::string> failedOnce;  // the multiples whose failure is spent
long FailFirstWriteOfMultiples(platform::SocketHandle socket, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<std::string> contents;
    bool fail = false;
    std::lock_guard<std::mutex> hold(failedMutex);
    for (size_t at = 0; length - at >= 12;) {
        const size_t total = test::ReadBe32(bytes + at);
        if (total < 12 || total > length - at) break;
        if (test::ReadBe32(bytes + at + 4) == test::kSubmit) {
            const SubmitFields fields = ReadSubmit(bytes + at, total, CmppVersion::V30);
            if (fields.ok) {
                contents.push_back(fields.content);
                fail |= std::stoi(fields.content) % kFailEvery == 0 && !failedOnce.count(fields.content);
            }
        }
        at += total;
    }
    if (!fail) return platform::SocketSendDirect(socket, data, length);
    for (const std::string& content : contents) {
        failedContents.insert(content);
        if (std::stoi(content) % kFailEvery == 0) failedOnce.insert(content);
    }
    return platform::kSocketError;
}

// The held copy of a message is all that is left of it once Submit has returned: the caller's
// LinkID (and every other field) is gone, so a message placed again must carry the group's copy.
TEST(LinkGroupHeld, MessagePlacedAgainCarriesItsOwnFields) {
    test::FakeGateway gateway;
    Serve(gateway, CmppVersion::V30, true);
    std::mutex mutex;
    std::map<std::string, int32_t> outcomes;  // content -> error
    Options options = GroupOptions(gateway, CmppVersion::V30);
    options.window = 8;
    options.maxRetries = 0;  // a failed write gives its messages up at once
    // Answers sent to a connection that a failed write has just closed are lost.
    options.responseTimeout = std::chrono::seconds(1);
    options.onSubmitResult = [&](const SubmitResultView& view) {
        std::lock_guard<std::mutex> hold(mutex);
        outcomes[std::to_string(view.userRef)] = view.error;
    };
    LinkGroup group(options, 2, &kFast);
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
    {
        std::lock_guard<std::mutex> hold(failedMutex);
        failedContents.clear();
        failedOnce.clear();
    }
    const ScopedOverride failing(&FailFirstWriteOfMultiples);
    const auto outcomesOf = [&](size_t count) {
        return test::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(mutex);
                return outcomes.size() >= count;
            },
            20000);
    };

    const auto linkIdOf = [](int i) { return "LNK" + std::to_string(i * 7919); };
    const auto destOf = [](int i) {
        return std::string("139") + std::string(static_cast<size_t>(i % 12), '0') + "1";
    };
    constexpr int kMessages = 120;
    std::set<std::string> stored;
    for (int i = 0; i < kMessages; ++i) {
        if (i % kFailEvery == 0) {
            // The group places a given-up message only on another link that is up with a free
            // place at that moment, never waiting: so each failing write comes with both links
            // up, fewer messages awaiting their outcome than a window holds, and no other failure
            // to take the second link down meanwhile.
            ASSERT_TRUE(outcomesOf(stored.size())) << outcomes.size() << " outcomes of " << stored.size();
            ASSERT_TRUE(
                test::WaitUntil([&] { return group.Link(0).LinkUp() && group.Link(1).LinkUp(); }, 20000))
                << "message " << i;
        }
        // The caller's storage, on the heap, overwritten and freed once Submit returns.
        const std::string content = std::to_string(i), dest = destOf(i), linkId = linkIdOf(i);
        auto fields = std::make_unique<char[]>(64);
        std::memcpy(fields.get(), content.data(), content.size());
        std::memcpy(fields.get() + 16, dest.data(), dest.size());
        std::memcpy(fields.get() + 40, linkId.data(), linkId.size());
        std::memcpy(fields.get() + 60, "SVC", 3);
        Message message;
        message.content =
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fields.get()), content.size());
        message.to = std::string_view(fields.get() + 16, dest.size());
        message.linkId = std::string_view(fields.get() + 40, linkId.size());
        message.serviceId = std::string_view(fields.get() + 60, 3);
        message.userRef = i;
        ASSERT_EQ(group.Submit(message), SubmitError::None) << "message " << i;
        stored.insert(content);
        std::memset(fields.get(), 'X', 64);
    }
    ASSERT_TRUE(outcomesOf(stored.size())) << outcomes.size() << " outcomes of " << stored.size();
    group.Close();

    std::lock_guard<std::mutex> hold(mutex);
    std::lock_guard<std::mutex> holdFailed(failedMutex);
    EXPECT_EQ(outcomes.size(), stored.size());
    EXPECT_EQ(failedOnce.size(), static_cast<size_t>((kMessages + kFailEvery - 1) / kFailEvery));
    // Every message of a failed write was placed again and accepted there.
    for (const std::string& content : failedContents) {
        const auto outcome = outcomes.find(content);
        EXPECT_TRUE(outcome != outcomes.end() && outcome->second == 0) << "message " << content;
    }
    for (const auto& packet : gateway.PacketsOf(test::kSubmit)) {
        const SubmitFields fields = ReadSubmit(packet.bytes.data(), packet.bytes.size(), CmppVersion::V30);
        ASSERT_TRUE(fields.ok) << test::Hex(packet.bytes);
        ASSERT_TRUE(stored.count(fields.content)) << test::Hex(packet.bytes);
        const int i = std::stoi(fields.content);
        EXPECT_EQ(fields.linkId, linkIdOf(i)) << "message " << i;
        EXPECT_EQ(fields.dest, destOf(i)) << "message " << i;
        EXPECT_EQ(Text(packet.bytes.data() + 12 + 12, 10), "SVC") << "message " << i;
    }
}

// Messages given up one after another are placed again in that order: the first given up is
// the first to go, so none waits behind every later one.
TEST(LinkGroupHeld, MessagesArePlacedAgainInTheOrderTheyWereGivenUp) {
    test::FakeGateway gateway;  // logs in, never answers a submission
    Options options = GroupOptions(gateway, CmppVersion::V20);
    options.window = 4;
    options.maxRetries = 0;
    options.unansweredLinkTests = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool go = false;
    std::vector<int64_t> order;  // userRefs of the given-up messages' outcomes, as they came
    options.onSubmitResult = [&](const SubmitResultView& view) {
        if (view.userRef >= 100) return;  // link 1's own messages, at Close
        std::unique_lock<std::mutex> hold(mutex);
        order.push_back(view.userRef);
        // The first outcome holds the group's thread while the others are given up.
        if (order.size() == 1) wake.wait_for(hold, std::chrono::seconds(10), [&] { return go; });
    };
    LinkGroup group(options, 2, &kFast);
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
    // Link 1's window is filled with messages the gateway never answers, so nothing given up on
    // link 0 finds a place there; link 0 cannot write a message marked F.
    static const uint8_t keep[] = {'k'};
    for (int i = 0; i < 4; ++i) {
        Message message;
        message.to = "13900000001";
        message.content = keep;
        message.userRef = 100 + i;
        ASSERT_EQ(group.Link(1).Submit(message), SubmitError::None);
    }
    ASSERT_TRUE(gateway.WaitForCount(test::kSubmit, 4));
    const ScopedOverride failF([](platform::SocketHandle socket, const void* data, size_t length) -> long {
        const auto* bytes = static_cast<const uint8_t*>(data);
        if (length > 12 + 117 + 21 + 1 && test::ReadBe32(bytes + 4) == test::kSubmit &&
            bytes[12 + 117 + 21 + 1] == 'F')
            return platform::kSocketError;
        return platform::SocketSendDirect(socket, data, length);
    });
    static const uint8_t failing[] = {'F'};
    constexpr int kMessages = 6;
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(test::WaitUntil([&] { return group.Link(0).LinkUp(); }));
        Message message;
        message.to = "13900000002";
        message.content = failing;
        message.userRef = i;
        ASSERT_EQ(group.Submit(message), SubmitError::None) << i;
        ASSERT_TRUE(
            test::WaitUntil([&] { return group.GetCounters().unsent >= static_cast<uint64_t>(i + 1); }));
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        go = true;
    }
    wake.notify_all();
    ASSERT_TRUE(test::WaitUntil([&] {
        std::lock_guard<std::mutex> hold(mutex);
        return order.size() == kMessages;
    }));
    group.Close();
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
}

// One link goes down for good (no login is answered again) while messages wait on it behind the
// send rate: they are given up unsent and placed on the link that stays up, so every message is
// accepted before Close, none held back by the dead link until then.
TEST(LinkGroupHeld, MessagesWaitingOnALinkThatStaysDownArePlacedOnAnother) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    gateway.SetOnPacket([&](const test::ReceivedPacket& p) {
        // The second link's first submission, answered already; the rest wait behind the rate.
        if (p.commandId != test::kSubmit || p.connection != 1) return;
        gateway.SetLoginStatus(std::nullopt);
        gateway.CloseConnection();
    });
    std::mutex mutex;
    std::map<int64_t, int> outcomes;  // userRef -> error
    std::map<int64_t, int> count;
    Options options = GroupOptions(gateway, CmppVersion::V20);
    options.maxPerSecond = 1;
    options.unansweredLinkTests = 0;  // the gateway answers none
    options.onSubmitResult = [&](const SubmitResultView& view) {
        std::lock_guard<std::mutex> hold(mutex);
        outcomes[view.userRef] = view.error;
        ++count[view.userRef];
    };
    LinkGroup group(options, 2, &kFast);
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
    // Two submitting threads, each with a home link of its own that keeps all its messages.
    constexpr int kEach = 4;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 2; ++t) {
        submitters.emplace_back([&, t] {
            static const uint8_t content[] = {'w'};
            for (int i = 0; i < kEach; ++i) {
                Message message;
                message.to = "13900000000";
                message.content = content;
                message.userRef = t * 100 + i;
                EXPECT_EQ(group.Submit(message), SubmitError::None) << message.userRef;
            }
        });
    }
    for (auto& thread : submitters) thread.join();
    const bool all = test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(mutex);
            return outcomes.size() == 2 * kEach;
        },
        30000);
    const size_t before = [&] {
        std::lock_guard<std::mutex> hold(mutex);
        return outcomes.size();
    }();
    group.Close();
    EXPECT_TRUE(all) << before << " of " << 2 * kEach << " outcomes before Close";
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(outcomes.size(), static_cast<size_t>(2 * kEach));
    for (const auto& [ref, error] : outcomes) EXPECT_EQ(error, 0) << "message " << ref;
    for (const auto& [ref, n] : count) EXPECT_EQ(n, 1) << "message " << ref;
}

// Submissions through Link(i) directly carry whatever userRef the application chose, the top
// bits included: each gets its own outcome, and the group's held messages theirs.
TEST(LinkGroupHeld, ApplicationUserRefsOnLinksKeepTheirOutcomes) {
    constexpr int64_t kHigh = int64_t{1} << 62;
    const std::vector<int64_t> throughGroup = {7, kHigh + 100, INT64_MAX, -5};
    // The references the group's own bookkeeping once took for its first held messages.
    const std::vector<int64_t> throughLink = {kHigh, kHigh + 1, kHigh + 2, kHigh + 3, -1, INT64_MIN};
    const size_t total = throughGroup.size() + throughLink.size();
    test::FakeGateway gateway;
    gateway.SetLoginStatus(0);
    // Every answer waits until all the submissions are in, so the group's held entries are all
    // in use when the links' outcomes come.
    std::mutex pendingMutex;
    std::vector<test::ReceivedPacket> pending;
    gateway.SetOnPacket([&](const test::ReceivedPacket& p) {
        if (p.commandId != test::kSubmit) return;
        std::lock_guard<std::mutex> hold(pendingMutex);
        pending.push_back(p);
        if (pending.size() < total) return;
        // Newest first: the links' own outcomes come while the group's entries are in use.
        for (size_t i = pending.size(); i-- > 0;)
            gateway.SendTo(pending[i].connection, test::MakeSubmitResp(pending[i].sequenceId, 9000 + i, 0));
    });
    std::mutex mutex;
    std::vector<std::pair<int64_t, std::string>> outcomes;
    Options options = GroupOptions(gateway, CmppVersion::V20);
    options.onSubmitResult = [&](const SubmitResultView& view) {
        std::lock_guard<std::mutex> hold(mutex);
        EXPECT_EQ(view.error, 0);
        outcomes.emplace_back(view.userRef, std::string(view.destTerminalId));
    };
    LinkGroup group(options, 1, &kFast);
    ASSERT_EQ(group.Start()[0].result, StartResult::Accepted);
    std::map<int64_t, std::string> expected;
    int n = 0;
    const auto submit = [&](int64_t userRef, bool direct) {
        const std::string to = "1390000" + std::to_string(1000 + n++);
        Message message;
        message.to = to;
        message.userRef = userRef;
        ASSERT_EQ(direct ? group.Link(0).Submit(message) : group.Submit(message), SubmitError::None)
            << userRef;
        expected[userRef] = to;
    };
    for (int64_t ref : throughGroup) submit(ref, false);
    for (int64_t ref : throughLink) submit(ref, true);
    ASSERT_TRUE(test::WaitUntil([&] {
        std::lock_guard<std::mutex> hold(mutex);
        return outcomes.size() >= total;
    }));
    group.Close();
    std::lock_guard<std::mutex> hold(mutex);
    std::map<int64_t, std::string> seen;
    for (const auto& [ref, to] : outcomes)
        EXPECT_TRUE(seen.emplace(ref, to).second) << "two outcomes for " << ref;
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace brenvik
