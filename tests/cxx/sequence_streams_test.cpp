// Links started together draw Sequence_Ids from streams far apart, so two connections of one
// account never carry the same numbers at the same time.
#include <gtest/gtest.h>

#include <cstdint>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/fast_client_timing.h"

namespace brenvik {
namespace {

using test::kFast;

uint32_t Apart(uint32_t a, uint32_t b) {
    const uint32_t d = a - b;
    return d < 0x80000000u ? d : 0u - d;
}

TEST(SequenceStreams, LinksOfAGroupStartedTogetherLogInWithNumbersFarApart) {
    test::FakeGateway gateway;
    Options options;
    options.port = gateway.port();
    options.account = "901234";
    options.secret = "secret";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const size_t before = gateway.CountOf(test::kConnect);
        {
            LinkGroup group(options, 3, &kFast);  // its links made within the same millisecond
            for (const StartOutcome& outcome : group.Start())
                ASSERT_EQ(outcome.result, StartResult::Accepted);
            group.Close();
        }
        const auto connects = gateway.PacketsOf(test::kConnect);
        ASSERT_EQ(connects.size(), before + 3);
        for (size_t i = before; i < connects.size(); ++i)
            for (size_t j = i + 1; j < connects.size(); ++j)
                EXPECT_GT(Apart(connects[i].sequenceId, connects[j].sequenceId), 1'000'000u)
                    << connects[i].sequenceId << " and " << connects[j].sequenceId;
    }
}

}  // namespace
}  // namespace brenvik
