// The exported functions, called through the shared library as an application would.
#define BRENVIK_SHORT_NAMES  // this test calls the short aliases too
#include <gtest/gtest.h>

#include <cstring>

#include "brenvik.h"
#include "support/fake_gateway.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

// The four trailing pointers are null, so no callback takes the results and they wait to be
// fetched with Deliver. Returns the start's own code, 0 on success. windowSize is a parameter so
// that a second start can ask for a different window from the first.
int32_t StartAgainst(const FakeGateway& gateway, int32_t windowSize = 4) {
    return CMPP_Startup(0, "901234", "secret", "901234", "10690000", "", "127.0.0.1", gateway.port(), "", 0,
                        windowSize, 60, 3, 0, nullptr, nullptr, nullptr, nullptr);
}

TEST(ExportedInterface, WorksBeforeStartup) {
    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    EXPECT_EQ(CMPP_Submit(&request), -1);
    // The return value is a bare -1; the reason is written into the request itself.
    EXPECT_EQ(request.ErrorCode, ERR_NOT_STARTED);
    EXPECT_EQ(CMPP_ActiveTest(12345), 0);
    EXPECT_EQ(ActiveTest(-1), 0);
    EXPECT_EQ(CMPP_Close(), 0);
    EXPECT_EQ(Close(), 0);
    uint32_t first = GetSeqid();
    // Sequence numbers advance by one per call even with no client started.
    EXPECT_EQ(GetSeqid(), first + 1);
}

TEST(ExportedInterface, AliasesRunTheSameClient) {
    FakeGateway gateway;
    ASSERT_EQ(Startup(0, "901234", "secret", "901234", "10690000", "", "127.0.0.1", gateway.port(), "", 0, 4,
                      60, 3, 0, nullptr, nullptr, nullptr, nullptr),
              0);
    // The second start, under the other name, finds the client started and changes nothing.
    EXPECT_EQ(StartAgainst(gateway, 8), 0);
    EXPECT_EQ(gateway.Connections(), 1);
    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    std::strcpy(request.Dest_terminal_Id, "13900000000");
    std::strcpy(request.Msg_Content, "hi");
    EXPECT_EQ(Submit(&request), 0);
    EXPECT_TRUE(gateway.WaitForCount(kSubmit, 1));
    EXPECT_EQ(Close(), 0);
    EXPECT_TRUE(gateway.WaitForCount(kTerminate, 1));
    // Closing under one name what the other name has already closed still returns 0.
    EXPECT_EQ(CMPP_Close(), 0);
}

TEST(ExportedInterface, DeliverReturnsQueuedSubmitResult) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true, 0);
    ASSERT_EQ(StartAgainst(gateway), 0);
    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    // Comes back in the result event below, which is how an application matches a result to its
    // request.
    request.UserRef1 = 77;
    std::strcpy(request.Dest_terminal_Id, "13900000000");
    std::strcpy(request.Msg_Content, "hi");
    ASSERT_EQ(CMPP_Submit(&request), 0);
    int32_t type = -1;
    DeliverEvent deliver;
    ReportEvent report;
    SubmitResultEvent result;
    // Nothing in the test waits between the submit and this call, although the answer has to cross
    // a socket, so a Deliver that gave up at once on an empty queue could fail here.
    ASSERT_EQ(Deliver(&type, &deliver, &report, &result), 0);
    EXPECT_EQ(type, CMPP_EVENT_SUBMIT_RESULT);
    EXPECT_EQ(result.UserRef1, 77);
    EXPECT_EQ(result.ErrorCode, 0);
    EXPECT_STREQ(result.Msg_Id, "1000");
    CMPP_Close();
    // Nothing queued survives the close.
    EXPECT_EQ(CMPP_Deliver(&type, &deliver, &report, &result), -1);
}

}  // namespace
}  // namespace brenvik::test
