// A tour of the library without an operator account: a stand-in gateway on 127.0.0.1 answers
// the login and every submission; the client submits three messages, then receives a message
// from a handset (UCS-2, arriving as GBK) and a status report, and prints every event.
#include <cstdio>
#include <cstring>
#include <thread>

#include "brenvik.h"
#include "support/fake_gateway.h"
#include "support/wait.h"

namespace {

using brenvik::test::Bytes;

void BRENVIK_CALL OnSubmitResult(void*, const void* payload) {
    const auto* result = static_cast<const SubmitResultEvent*>(payload);
    std::printf("  submit result: UserRef1 %d, ErrorCode %d, Msg_Id %.20s, to %s\n", result->UserRef1,
                result->ErrorCode, result->Msg_Id, result->Dest_terminal_Id);
}

}  // namespace

int main() {
    brenvik::test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true, 0);
    std::printf("stand-in gateway listening on 127.0.0.1:%u\n", gateway.port());

    int32_t login =
        CMPP_Startup(0, "901234", "demo-secret", "901234", "10690000", "", "127.0.0.1", gateway.port(), "", 0,
                     16, 30, 3, 42, nullptr, nullptr, nullptr, OnSubmitResult);
    std::printf("CMPP_Startup: %d\n", login);
    if (login != 0) return 1;

    for (int i = 1; i <= 3; ++i) {
        SubmitRequest request;
        std::memset(&request, 0, sizeof request);
        request.UserRef1 = i;
        request.Registered_Delivery = 1;
        std::snprintf(request.Dest_terminal_Id, sizeof request.Dest_terminal_Id, "1390000000%d", i);
        std::snprintf(request.Msg_Content, sizeof request.Msg_Content, "demo message %d", i);
        int32_t stored = CMPP_Submit(&request);
        std::printf("CMPP_Submit #%d: %d%s\n", i, stored, stored == 0 ? "" : " (refused)");
    }
    brenvik::test::WaitUntil([&] { return gateway.CountOf(0x00000004) >= 3; });

    // A handset writes "你好" in UCS-2; then the report on message 1000 comes in.
    brenvik::test::DeliverFields message;
    message.msgId = 0x0102030405060708ull;
    message.msgFmt = 8;
    message.srcTerminalId = "13800138000";
    message.content = {0x4F, 0x60, 0x59, 0x7D};
    gateway.Send(brenvik::test::MakeDeliver(9001, message));
    brenvik::test::DeliverFields report;
    report.registeredDelivery = 1;
    report.content = brenvik::test::MakeReportContent(1000, "DELIVRD", "13900000001", 7);
    gateway.Send(brenvik::test::MakeDeliver(9002, report));

    for (int received = 0; received < 2;) {
        int32_t type = -1;
        DeliverEvent deliver;
        ReportEvent status;
        SubmitResultEvent result;
        if (CMPP_Deliver(&type, &deliver, &status, &result) != 0) continue;
        ++received;
        if (type == CMPP_EVENT_DELIVER) {
            std::printf("  message from %s, Msg_Fmt %d, %d bytes:", deliver.Src_terminal_Id, deliver.Msg_Fmt,
                        deliver.Msg_Length);
            for (int i = 0; i < deliver.Msg_Length; ++i) {
                std::printf(" %02X", static_cast<unsigned char>(deliver.Msg_Content[i]));
            }
            std::printf(" (GBK)\n");
        } else if (type == CMPP_EVENT_REPORT) {
            std::printf("  status report: Msg_Id %.20s, Stat %.7s, to %s\n", status.Msg_Id, status.Stat,
                        status.Dest_terminal_Id);
        }
    }
    std::printf("CMPP_Close: %d\n", CMPP_Close());
    std::printf("the gateway received %zu packets\n", gateway.Packets().size());
    return 0;
}
