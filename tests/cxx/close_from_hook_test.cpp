// Close called from the link-state and log hooks, on the receiver thread that raised them: it
// must return at once (closing nothing), never join the thread it runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/fast_client_timing.h"
#include "support/wait.h"

namespace brenvik {
namespace {

using test::kFast;

enum class Hook { LinkState, Log };
enum class Owner { Client, LinkGroup };

struct Case {
    const char* name;
    Owner owner;
    Hook hook;
};

// Runs each hook with a single client and with a group of two links. The gateway resets a
// connection, the loss raises the hook, and the hook calls Close. The test then checks that the
// call came back and that the link was made again.
TEST(CloseFromHook, ReturnsAtOnceOnTheThreadThatRaisedTheLoss) {
    const Case cases[] = {
        {"Client, onLinkState", Owner::Client, Hook::LinkState},
        {"Client, onLog", Owner::Client, Hook::Log},
        {"LinkGroup, onLinkState", Owner::LinkGroup, Hook::LinkState},
        {"LinkGroup, onLog", Owner::LinkGroup, Hook::Log},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeGateway gateway;
        std::unique_ptr<Client> client;
        std::unique_ptr<LinkGroup> group;
        // Atomic because the hook counts on a library thread while the test's thread reads.
        std::atomic<int> closesReturned{0};
        // Captures the pointers by reference, since the hooks are set before the client or group
        // exists; one of the two stays null in each case. The count rises after Close has
        // returned, so a Close that blocked would leave it at 0 and the wait below would fail.
        auto close = [&] {
            if (client) client->Close();
            if (group) group->Close();
            ++closesReturned;
        };
        Options options;
        options.port = gateway.port();
        options.account = "901234";
        options.secret = "secret";
        options.onSubmitResult = [](const SubmitResultView&) {};
        if (c.hook == Hook::LinkState) {
            options.onLinkState = [&](const LinkStateView& view) {
                if (view.state == LinkState::Lost) close();
            };
        } else {
            options.onLog = [&](LogLevel, std::string_view line) {
                // Matches the wording of the library's log line: if that text changes, the two
                // onLog cases time out.
                if (line.find("link lost") != std::string_view::npos) close();
            };
        }
        if (c.owner == Owner::Client) {
            client = std::make_unique<Client>(options, &kFast);
            ASSERT_EQ(client->Start().result, StartResult::Accepted);
        } else {
            group = std::make_unique<LinkGroup>(options, 2, &kFast);
            for (const StartOutcome& outcome : group->Start())
                ASSERT_EQ(outcome.result, StartResult::Accepted);
        }
        ASSERT_TRUE(gateway.WaitForConnections(c.owner == Owner::Client ? 1 : 2));
        // Drops one connection. Connections counts those made so far, so a reconnect takes a
        // client from 1 to 2 and a group from 2 to 3.
        gateway.ResetConnection();
        ASSERT_TRUE(test::WaitUntil([&] { return closesReturned.load() >= 1; }));
        // Nothing was closed from the hook: the link comes back and still carries messages.
        ASSERT_TRUE(
            test::WaitUntil([&] { return gateway.Connections() >= (c.owner == Owner::Client ? 2 : 3); }));
        // Closed here from the test's own thread, while the counter and the lambda that the hooks
        // refer to still exist: they are declared after client and group and so are destroyed
        // before them.
        if (client) client->Close();
        if (group) group->Close();
    }
}

}  // namespace
}  // namespace brenvik
