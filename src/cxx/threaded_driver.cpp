// The threaded engine behind the C++ interface: a link's settings as CMPP_Startup's arguments,
// and the engine's results as the login's outcome.
#include "cxx/threaded_driver.h"

namespace brenvik {

static_assert(LinkDriver::kMaxWindow == CmppClient::kMaxWindowSize);

StartOutcome ThreadedDriver::Start(const LinkStart& start) {
    StartupArguments a;
    a.mode = start.receiveOnly ? 1 : 0;
    a.sourceAddr = start.account;
    a.sharedSecret = start.secret;
    a.defaultMsgSrc = start.msgSrc;
    a.defaultSrcId = start.srcId;
    a.gatewayAddress = start.address;
    a.gatewayPort = start.port;
    a.windowSize = start.window;
    a.responseTimeout = start.responseTimeoutSeconds;
    a.maxRetries = start.maxRetries;
    a.deliverTag = start.deliverTag;
    a.userData = start.user;
    a.rawDeliverContent = true;
    a.maxPerSecond = start.maxPerSecond;
    a.sendBurst = start.sendBurst;
    a.version = start.version;
    a.unansweredLinkTests = start.unansweredLinkTests;
    a.linkEvents = start.onLinkEvent;
    a.linkEventsUser = start.user;
    a.retryFlowControl = start.retryFlowControl;
    a.manualAcks = start.manualAcks;
    a.engineCallbacks[CMPP_EVENT_DELIVER] = start.onDeliver;
    a.engineCallbacks[CMPP_EVENT_REPORT] = start.onReport;
    a.engineCallbacks[CMPP_EVENT_SUBMIT_RESULT] = start.onSubmitResult;

    const int32_t result = engine_.Startup(a);
    // The Status byte as the gateway sent it (the engine's result reads it as a signed number).
    const int64_t status = engine_.LastLoginStatus();
    if (engine_.LoginAnsweredInOtherVersion())
        return {StartResult::OtherVersion, static_cast<int32_t>(status & 0x7FFFFFFF)};
    if (result == 0 && status == 0) return {StartResult::Accepted, 0};
    if (status > 0) return {StartResult::Refused, static_cast<int32_t>(status & 0x7FFFFFFF)};
    if (result != -1) return {StartResult::Failed, 0};
    // No answer, or no connection.
    return {engine_.StartupConnected() ? StartResult::TimedOut : StartResult::Unreachable, 0};
}

int ThreadedDriver::Acknowledge(std::span<const DeliveryAck> acks) {
    // In slices of a stack buffer: an answer's write takes whole runs of one connection.
    constexpr size_t kSlice = 256;
    CmppClient::AckRef refs[kSlice];
    int written = 0;
    for (size_t at = 0; at < acks.size(); at += kSlice) {
        const size_t n = acks.size() - at < kSlice ? acks.size() - at : kSlice;
        for (size_t i = 0; i < n; ++i)
            refs[i] = {acks[at + i].connection, acks[at + i].sequenceId, acks[at + i].msgId};
        written += engine_.Acknowledge(refs, static_cast<int32_t>(n));
    }
    return written;
}

}  // namespace brenvik
