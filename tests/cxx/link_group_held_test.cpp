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
#include <vector>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "platform/socket.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/wait.h"

namespace brenvik {
namespace {

const detail::EngineTiming kFast{test::FastTiming()};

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
            gateway.SendTo(p.connection, v30 ? test::MakePacket(test::kConnectResp, p.sequenceId, test::Bytes(21, 0))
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
        {CmppVersion::V20, 21, SubmitError::None},        {CmppVersion::V20, 22, SubmitError::InvalidArgument},
        {CmppVersion::V30, 21, SubmitError::None},        {CmppVersion::V30, 22, SubmitError::None},
        {CmppVersion::V30, 32, SubmitError::None},        {CmppVersion::V30, 33, SubmitError::InvalidArgument},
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
            EXPECT_EQ(group.Submit(message), c.expected) << ToString(version) << ", " << c.length << " characters";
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

}  // namespace
}  // namespace brenvik
