// Logging in: the CMPP_CONNECT on the wire, the answers a gateway can give, and the answers it
// can fail to give.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/md5.h"
#include "support/client_peer.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

// Each test starts a real CmppClient against a FakeGateway and checks what Startup returns, what
// bytes the gateway received, or both. The gateway comes first because the client's arguments take
// its port, and its answer must be scripted before Startup, which waits for the login to be
// decided. A status set on the gateway is answered as it stands, while std::nullopt leaves the
// answer to a packet handler or to nobody. A failed login still leaves the client started, so the
// tests call Close after failures too.
std::string ExpectedDigest(const std::string& source, const std::string& secret,
                           const std::string& timestamp) {
    // The nine zero bytes need the count-and-character constructor, since a literal would end at
    // its first zero. For "901234" and "secret" the input is 6 + 9 + 6 + 10 = 31 bytes.
    std::string input = source + std::string(9, '\0') + secret + timestamp;
    Md5Context md5;
    md5.Md5Init();
    md5.Md5Update(input.data(), input.size());
    md5.Md5Final();
    uint8_t digest[16];
    md5.Md5Digest(digest);
    // The length is explicit because a digest may contain zero bytes.
    return std::string(reinterpret_cast<char*>(digest), 16);
}

struct ConnectCase {
    const char* sourceAddr;
    const char* sharedSecret;
    const char* wireSourceAddr;  // the 6 bytes of Source_Addr, zero-padded
};

class ConnectPacket : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectPacket, CarriesAccountVersionAndAMatchingAuthenticator) {
    FakeGateway gateway;
    CmppClient client(FastTiming());
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.sourceAddr = GetParam().sourceAddr;
    arguments.sharedSecret = GetParam().sharedSecret;
    ASSERT_EQ(client.Startup(arguments), 0);

    auto connects = gateway.PacketsOf(kConnect);
    ASSERT_EQ(connects.size(), 1u);
    const Bytes& p = connects[0].bytes;
    // 39 is the 12-byte header plus Source_Addr 6, authenticator 16, version 1 and Timestamp 4,
    // which puts the fields at 12, 18, 34 and 35. Stopping here on a mismatch also keeps the
    // indexing below in range.
    ASSERT_EQ(p.size(), 39u);
    EXPECT_EQ(ReadBe32(&p[0]), 39u);
    // Both sides are built with length 6, so the padding zeros behind "abc" are compared too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[12]), 6),
              std::string(GetParam().wireSourceAddr, 6));
    EXPECT_EQ(p[34], 0x20);
    // The Timestamp field is the number the ten digits MMDDHHMMSS denote; the digest covers those
    // digits and the whole Source_Addr, not just the 6 bytes on the wire.
    uint32_t timestamp = ReadBe32(&p[35]);
    char digits[16];
    // Padding to ten digits restores the leading zero of months 1 to 9: 305070809 becomes
    // "0305070809", month 03. Without it the month would read as 30 and the digest would not
    // match.
    std::snprintf(digits, sizeof digits, "%010u", timestamp);
    int month = (digits[0] - '0') * 10 + (digits[1] - '0');
    EXPECT_GE(month, 1);
    EXPECT_LE(month, 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[18]), 16),
              ExpectedDigest(GetParam().sourceAddr, GetParam().sharedSecret, digits));
    client.Close();
}

// The third account is cut to "123456" on the wire, yet all 11 characters enter its digest.
INSTANTIATE_TEST_SUITE_P(Accounts, ConnectPacket,
                         ::testing::Values(ConnectCase{"901234", "secret", "901234"},
                                           ConnectCase{"abc", "s3cr3t", "abc\0\0\0"},
                                           ConnectCase{"12345678901", "", "123456"},
                                           ConnectCase{"901234", "0123456789012345678", "901234"}),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) {
                             // Test names must be unique, and two accounts have six characters, so
                             // the secret's length tells them apart.
                             return "source" + std::to_string(std::strlen(info.param.sourceAddr)) +
                                    "_secret" + std::to_string(std::strlen(info.param.sharedSecret));
                         });

struct StatusCase {
    uint8_t status;
    int32_t result;
};

class LoginStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(LoginStatus, BecomesTheStartupResultAndTheClientRuns) {
    FakeGateway gateway;
    gateway.SetLoginStatus(GetParam().status);
    CmppClient client(FastTiming());
    EXPECT_EQ(client.Startup(ArgumentsFor(gateway)), GetParam().result);
    EXPECT_TRUE(CmppClientTestPeer(client).Started());
    client.Close();
}

// The status byte is read as signed: 0x7F stays 127, 0x80 becomes -128 and 0xFF becomes -1, the
// same value a missing answer gives.
INSTANTIATE_TEST_SUITE_P(Answers, LoginStatus,
                         ::testing::Values(StatusCase{0, 0}, StatusCase{3, 3}, StatusCase{0x7F, 127},
                                           StatusCase{0x80, -128}, StatusCase{0xFF, -1}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) {
                             return "status" + std::to_string(info.param.status);
                         });

TEST(Login, AnswerInThreePiecesIsReadAsOne) {
    FakeGateway gateway;
    gateway.SetLoginStatus(std::nullopt);
    gateway.SetOnPacket([&](const ReceivedPacket& p) {
        // The pieces add up to the whole 30-byte answer, and the first cut falls inside the
        // header. Status 7 can be mistaken for neither success nor the -1 of a failed read.
        if (p.commandId == kConnect) gateway.SendInPieces(MakeConnectResp(p.sequenceId, 7), {5, 10, 15}, 20);
    });
    CmppClient client(FastTiming());
    EXPECT_EQ(client.Startup(ArgumentsFor(gateway)), 7);
    client.Close();
}

TEST(Login, GatewayThatNeverAnswersFailsAfterTheLoginTimeout) {
    FakeGateway gateway;
    gateway.SetLoginStatus(std::nullopt);
    Timing timing = FastTiming();
    timing.loginAnswerMs = 3000;
    CmppClient client(timing);
    int64_t started = NowMs();
    EXPECT_EQ(client.Startup(ArgumentsFor(gateway)), -1);
    // An immediate failure would also return -1, so the elapsed time is what proves the wait; 100
    // ms are allowed for timer inaccuracy.
    EXPECT_GE(NowMs() - started, 2900);
    EXPECT_TRUE(CmppClientTestPeer(client).Started());
    client.Close();
}

TEST(Login, ShortOrClosedAnswersFail) {
    // Nothing at all, a bare header, and one byte less than the full 30.
    for (size_t bytes : {0u, 12u, 29u}) {
        FakeGateway gateway;
        gateway.SetLoginStatus(std::nullopt);
        gateway.SetOnPacket([&](const ReceivedPacket& p) {
            if (p.commandId != kConnect) return;
            // The status is 0, so a client that accepted a truncated answer could return 0 and be
            // noticed.
            Bytes answer = MakeConnectResp(p.sequenceId, 0);
            answer.resize(bytes);
            gateway.Send(answer);
            gateway.CloseConnection();
        });
        CmppClient client(FastTiming());
        EXPECT_EQ(client.Startup(ArgumentsFor(gateway)), -1) << bytes << " bytes";
        client.Close();
    }
}

TEST(Login, UnreachableGatewayFailsAtOnceAndCloseStillCleansUp) {
    uint16_t port;
    {
        // The inner scope destroys the gateway before Startup, leaving a port number that was
        // valid but has lost its listener.
        FakeGateway gone;
        port = gone.port();
    }
    CmppClient client(FastTiming());
    StartupArguments arguments;
    arguments.gatewayPort = port;
    int64_t started = NowMs();
    EXPECT_EQ(client.Startup(arguments), -1);
    EXPECT_LT(NowMs() - started, 2000);
    EXPECT_TRUE(CmppClientTestPeer(client).Started());
    EXPECT_EQ(client.Close(), 0);
    EXPECT_FALSE(CmppClientTestPeer(client).Started());
}

TEST(Login, PortAboveSixteenBitsUsesItsLowBits) {
    FakeGateway gateway;
    CmppClient client(FastTiming());
    StartupArguments arguments = ArgumentsFor(gateway);
    // Port 5000 (0x1388) would be passed as 0x31388, or 201608; a result of 0 shows that the
    // client still reached the gateway.
    arguments.gatewayPort = 0x30000u | gateway.port();
    EXPECT_EQ(client.Startup(arguments), 0);
    client.Close();
}

}  // namespace
}  // namespace brenvik::test
