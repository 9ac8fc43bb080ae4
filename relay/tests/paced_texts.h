// The crash tests' paced load: texts "paced N." posted in batches, and which of them a gateway of
// the tests' own received, so a test can tell what a kill left unknown that never went out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "relay_fixture.h"
#include "support/fake_gateway.h"

namespace brenvik::relay::test {

// Posts "paced 0." to "paced count-1." (ids p0 ...) in batches of 500; count a multiple of 500.
inline void PostPacedTexts(httplib::Client& client, int count) {
    for (int batch = 0; batch < count / 500; ++batch) {
        json messages = json::array();
        for (int i = batch * 500; i < (batch + 1) * 500; ++i)
            messages.push_back({{"id", "p" + std::to_string(i)},
                                {"to", {"13900000000"}},
                                {"text", "paced " + std::to_string(i) + "."}});
        ASSERT_EQ(Post(client, messages).status, 202);
    }
}

// The numbers of the "paced N." texts among the SUBMITs the gateway received.
inline std::set<int> PacedNumbersReceived(brenvik::test::FakeGateway& gateway) {
    static const std::string kMark = "paced ";
    std::set<int> numbers;
    for (const auto& packet : gateway.PacketsOf(brenvik::test::kSubmit)) {
        auto at = std::search(packet.bytes.begin(), packet.bytes.end(), kMark.begin(), kMark.end());
        if (at == packet.bytes.end()) continue;
        int number = 0;
        for (at += static_cast<std::ptrdiff_t>(kMark.size());
             at != packet.bytes.end() && *at >= '0' && *at <= '9'; ++at)
            number = number * 10 + (*at - '0');
        numbers.insert(number);
    }
    return numbers;
}

}  // namespace brenvik::relay::test
