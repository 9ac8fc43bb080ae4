// Logins against brenvik-sim: every Status it gives, its AuthenticatorISMG, the link limit, and
// that a refusal ends the link.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/md5.h"
#include "sim_fixture.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

TEST(SimLogin, TheLibraryGetsEachStatus) {
    SimProcess sim({"--account", "901234:sim-secret", "--account", "777777:other"});
    ASSERT_NE(sim.port(), 0);
    struct Case {
        const char* account;
        const char* secret;
        int32_t status;
    } cases[] = {
        {"901234", "sim-secret", 0},
        {"777777", "other", 0},
        {"555555", "sim-secret", 2},  // unknown account
        {"901234", "wrong", 3},       // wrong authenticator
    };
    for (const Case& c : cases) {
        SimClient client;
        EXPECT_EQ(client.Start(sim.port(), c.account, c.secret), c.status) << c.account << " / " << c.secret;
    }
    EXPECT_TRUE(sim.WaitForOutput("Status 2 (unknown account)"));
    EXPECT_TRUE(sim.WaitForOutput("Status 3 (wrong authenticator)"));
    EXPECT_EQ(sim.Output().find("sim-secret"), std::string::npos) << "a secret was printed";
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimLogin, AcceptedLoginCarriesTheGatewayAuthenticator) {
    SimProcess sim;
    RawLink link(sim.port());
    uint8_t source[16];
    Bytes answer = link.Login(kSimAccount, kSimSecret, 0x20, source);
    ASSERT_EQ(answer.size(), 30u);
    EXPECT_EQ(ReadBe32(answer.data() + 4), kConnectResp);
    EXPECT_EQ(ReadBe32(answer.data() + 8), 1u);  // the CMPP_CONNECT's Sequence_Id
    EXPECT_EQ(answer[12], 0);
    // AuthenticatorISMG = MD5(Status + AuthenticatorSource + secret).
    uint8_t input[64] = {0};
    std::memcpy(input + 1, source, 16);
    std::memcpy(input + 17, kSimSecret, std::strlen(kSimSecret));
    Md5Context md5;
    md5.Md5Init();
    md5.Md5Update(input, 17 + std::strlen(kSimSecret));
    md5.Md5Final();
    uint8_t expected[16];
    md5.Md5Digest(expected);
    EXPECT_EQ(Hex(Bytes(answer.begin() + 13, answer.begin() + 29)), Hex(Bytes(expected, expected + 16)));
    EXPECT_EQ(answer[29], 0x20);
}

TEST(SimLogin, RefusalsAreAnsweredThenTheLinkIsClosed) {
    SimProcess sim;
    struct Case {
        const char* name;
        std::string account;
        std::string secret;
        uint8_t version;
        uint8_t status;
    } cases[] = {
        {"unknown account", "123456", kSimSecret, 0x20, 2},
        {"wrong secret", kSimAccount, "nope", 0x20, 3},
        {"CMPP 3.0", kSimAccount, kSimSecret, 0x30, 4},
    };
    for (const Case& c : cases) {
        RawLink link(sim.port());
        Bytes answer = link.Login(c.account, c.secret, c.version);
        ASSERT_EQ(answer.size(), 30u) << c.name;
        EXPECT_EQ(answer[12], c.status) << c.name;
        EXPECT_TRUE(link.WaitForClose()) << c.name;
    }
}

TEST(SimLogin, MaxLinksRefusesTheNextLoginWithStatusFiveUntilOneEnds) {
    SimProcess sim({"--max-links", "1"});
    SimClient first;
    ASSERT_EQ(first.Start(sim.port()), 0);
    {
        SimClient second;
        EXPECT_EQ(second.Start(sim.port()), 5);
    }
    first.client().Close();
    // The account's place is free once the first link has ended.
    ASSERT_TRUE(sim.WaitForOutput(": ended", 5000, 2));
    SimClient third;
    EXPECT_EQ(third.Start(sim.port()), 0);
}

TEST(SimLogin, RefuseModeRefusesEveryLoginWithTheGivenStatus) {
    SimProcess sim({"--refuse", "9"});
    SimClient client;
    EXPECT_EQ(client.Start(sim.port()), 9);
}

}  // namespace
}  // namespace brenvik::test
