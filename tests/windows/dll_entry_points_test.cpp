// brenvik.dll as an application that loads it at run time sees it: every entry point found by
// name and by ordinal, each alias the very function it names, and each one called through the
// pointer it gave, with the header's __stdcall types (callbacks included).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>

// <windows.h> defines ReportEvent as a macro (the event log's ReportEventA), which would rename
// the header's record type; an application that includes both needs the same #undef.
#undef ReportEvent
#include "brenvik.h"
#include "support/fake_gateway.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

struct Export {
    WORD ordinal;
    const char* name;
    WORD sameAs;  // the ordinal of the function it runs
};

constexpr Export kExports[] = {
    {1, "Startup", 6},         {2, "Submit", 7},       {3, "Deliver", 8},     {4, "ActiveTest", 9},
    {5, "Close", 10},          {6, "CMPP_Startup", 6}, {7, "CMPP_Submit", 7}, {8, "CMPP_Deliver", 8},
    {9, "CMPP_ActiveTest", 9}, {10, "CMPP_Close", 10}, {11, "GetSeqid", 11},
};

class LoadedDll : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(module_, nullptr) << "LoadLibrary failed: " << GetLastError(); }
    void TearDown() override { EXPECT_TRUE(FreeLibrary(module_)); }

    FARPROC ByOrdinal(WORD ordinal) { return GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)); }
    template <typename Function>
    Function* At(WORD ordinal, Function*) {
        return reinterpret_cast<Function*>(reinterpret_cast<void*>(ByOrdinal(ordinal)));
    }

    HMODULE module_ = LoadLibraryW(L"brenvik.dll");
};

TEST_F(LoadedDll, NamesAndOrdinalsGiveTheSameFunctions) {
    for (const Export& e : kExports) {
        FARPROC byName = GetProcAddress(module_, e.name);
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(byName, ByOrdinal(e.ordinal)) << e.name;
        EXPECT_EQ(byName, ByOrdinal(e.sameAs)) << e.name << " is not the function of ordinal " << e.sameAs;
    }
    EXPECT_EQ(ByOrdinal(12), nullptr);
    EXPECT_EQ(GetProcAddress(module_, "CMPP_Startup@72"), nullptr);
}

std::atomic<int> callbackResults{0};
std::atomic<int> callbackUserRef{0};
void BRENVIK_CALL OnSubmitResult(void* userData, const void* payload) {
    auto* result = static_cast<const SubmitResultEvent*>(payload);
    if (userData == &callbackResults) callbackUserRef = result->UserRef1;
    ++callbackResults;
}

SubmitRequest Message(int32_t userRef) {
    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    request.UserRef1 = userRef;
    std::strcpy(request.Dest_terminal_Id, "13900000000");
    std::strcpy(request.Msg_Content, "hi");
    return request;
}

TEST_F(LoadedDll, EveryEntryPointWorksThroughItsOrdinal) {
    auto* startup = At(1, &CMPP_Startup);
    auto* startupFull = At(6, &CMPP_Startup);
    auto* submit = At(2, &CMPP_Submit);
    auto* submitFull = At(7, &CMPP_Submit);
    auto* deliver = At(3, &CMPP_Deliver);
    auto* deliverFull = At(8, &CMPP_Deliver);
    auto* activeTest = At(4, &CMPP_ActiveTest);
    auto* activeTestFull = At(9, &CMPP_ActiveTest);
    auto* close = At(5, &CMPP_Close);
    auto* closeFull = At(10, &CMPP_Close);
    auto* getSeqid = At(11, &GetSeqid);

    uint32_t first = getSeqid();
    EXPECT_EQ(getSeqid(), first + 1);
    EXPECT_EQ(activeTest(7), 0);
    EXPECT_EQ(activeTestFull(-7), 0);
    SubmitRequest early = Message(1);
    EXPECT_EQ(submitFull(&early), -1);
    EXPECT_EQ(early.ErrorCode, ERR_NOT_STARTED);
    EXPECT_EQ(close(), 0);

    FakeGateway gateway;
    gateway.SetAnswerSubmits(true, 0);
    ASSERT_EQ(startup(0, "901234", "secret", "901234", "10690000", "", "127.0.0.1", gateway.port(), "", 0, 4,
                      60, 3, 0, nullptr, nullptr, nullptr, nullptr),
              0);
    SubmitRequest queued = Message(21);
    ASSERT_EQ(submit(&queued), 0);
    int32_t type = -1;
    DeliverEvent deliverBuf;
    ReportEvent reportBuf;
    SubmitResultEvent resultBuf;
    ASSERT_EQ(deliver(&type, &deliverBuf, &reportBuf, &resultBuf), 0);
    EXPECT_EQ(type, CMPP_EVENT_SUBMIT_RESULT);
    EXPECT_EQ(resultBuf.UserRef1, 21);
    EXPECT_EQ(deliverFull(&type, &deliverBuf, &reportBuf, &resultBuf), -1);
    EXPECT_EQ(closeFull(), 0);
    EXPECT_TRUE(gateway.WaitForCount(kTerminate, 1));

    // A __stdcall callback, called by the library's receiver thread.
    ASSERT_EQ(startupFull(0, "901234", "secret", "901234", "10690000", "", "127.0.0.1", gateway.port(), "", 0,
                          4, 60, 3, 0, &callbackResults, nullptr, nullptr, &OnSubmitResult),
              0);
    SubmitRequest called = Message(42);
    ASSERT_EQ(submitFull(&called), 0);
    EXPECT_TRUE(WaitUntil([] { return callbackResults.load() == 1; }));
    EXPECT_EQ(callbackUserRef.load(), 42);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(callbackResults.load(), 1);
}

}  // namespace
}  // namespace brenvik::test
