#include "support/client_peer.h"

#include <cstring>

#include "engine/threaded_session.h"
#include "support/wait.h"

namespace brenvik {

const char* CmppClientTestPeer::SharedSecret() {
    return c.session.With([](LinkSession& s) { return s.SharedSecret(); });
}

}  // namespace brenvik

namespace brenvik::test {

Timing FastTiming() {
    Timing timing;
    timing.submitWaitMs = 200;
    timing.deliverWaitMs = 200;
    timing.senderWaitMs = 50;
    timing.sendRetryPauseMs = 50;
    timing.queueTryMs = 50;
    timing.keepAliveTickMs = 20;
    timing.loginAnswerMs = 500;
    timing.receiverWaitMs = 50;
    timing.connectTimeoutMs = 2000;
    timing.sendStallMs = 1000;
    timing.packetCompleteMs = 1000;
    timing.reconnectFirstDelayMs = 20;
    timing.reconnectMaxDelayMs = 200;
    timing.stopPollMs = 20;
    return timing;
}

StartupArguments ArgumentsFor(const FakeGateway& gateway) {
    StartupArguments arguments;
    arguments.sourceAddr = "901234";
    arguments.sharedSecret = "secret";
    arguments.defaultMsgSrc = "901234";
    arguments.defaultSrcId = "10690000";
    arguments.gatewayAddress = "127.0.0.1";
    arguments.gatewayPort = gateway.port();
    arguments.windowSize = 4;
    arguments.responseTimeout = 60;
    arguments.maxRetries = 3;
    return arguments;
}

SubmitRequest MakeRequest(const char* text, int32_t userRef1) {
    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    request.UserRef1 = userRef1;
    std::strcpy(request.Dest_terminal_Id, "13900000000");
    std::strncpy(request.Msg_Content, text, sizeof request.Msg_Content - 1);
    return request;
}

}  // namespace brenvik::test

namespace brenvik::test {

void ResultCollector::Add(const SubmitResultEvent& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    results_.push_back(event);
    threads_.push_back(std::this_thread::get_id());
}

std::vector<SubmitResultEvent> ResultCollector::Results() {
    std::lock_guard<std::mutex> hold(mutex_);
    return results_;
}

std::vector<std::thread::id> ResultCollector::Threads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return threads_;
}

size_t ResultCollector::Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return results_.size();
}

bool ResultCollector::WaitForCount(size_t count, int timeoutMs) {
    return WaitUntil([&] { return Count() >= count; }, timeoutMs);
}

}  // namespace brenvik::test
