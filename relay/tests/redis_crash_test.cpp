// kill -9 of a relay on Redis under a rate limit: what the crash leaves unknown is what was
// written to the gateway (a gateway of the tests' own records every SUBMIT).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "answering_gateway.h"
#include "paced_texts.h"
#include "redis_fixture.h"
#include "support/fake_gateway.h"

namespace brenvik::relay::test {
namespace {

TEST(RedisCrash, UnderARateLimitEveryUnknownReachedTheGateway) {
    constexpr int kPaced = 3000;
    constexpr int kRate = 200;
    // Per link, claimed and not yet written when the kill came: a hand-off (a 20th of a second's
    // rate), and the next one should the library's write of it be late.
    constexpr int kSlack = 2 * kRate / 20;
    RedisServer redis("always");
    ASSERT_TRUE(redis.started());
    AnsweringGateway setUp;
    auto& [gateway, dir, account] = setUp;
    account.links = 2;
    account.window = 256;
    account.extra = "rate = " + std::to_string(kRate);
    Relay relay(RedisRelayConfig(dir, redis, {account}));
    ASSERT_TRUE(relay.started()) << relay.process().Output();
    auto client = relay.Client();
    PostPacedTexts(*client, kPaced);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(gateway.WaitForCount(brenvik::test::kSubmit, 500, 30000));
    relay.Kill();
    ASSERT_TRUE(relay.Restart()) << relay.process().Output();
    client = relay.Client();
    // The rest is sent; what the killed instance held is taken over as unknown, never sent again.
    std::map<std::string, long> counts;
    ASSERT_TRUE(WaitFor(
        [&] {
            counts = StateCounts(*client);
            return counts["queued"] == 0 && counts["sending"] == 0;
        },
        90000))
        << counts["queued"] << " queued, " << counts["sending"] << " sending";
    const std::set<int> received = PacedNumbersReceived(gateway);
    int unknown = 0, unknownUnsent = 0, acceptedUnsent = 0;
    for (int i = 0; i < kPaced; ++i) {
        Answer answer = Get(*client, "/v1/messages/p" + std::to_string(i));
        ASSERT_EQ(answer.status, 200);
        const bool sent = received.count(i) != 0;
        if (answer.body["state"] == "unknown") ++unknown, unknownUnsent += !sent;
        if (answer.body["state"] == "accepted") acceptedUnsent += !sent;
    }
    std::printf("at the gateway %zu; unknown %d, of them never sent %d\n", received.size(), unknown,
                unknownUnsent);
    EXPECT_LE(unknownUnsent, account.links * kSlack) << unknown << " unknown";
    EXPECT_EQ(acceptedUnsent, 0);
}

}  // namespace
}  // namespace brenvik::relay::test
