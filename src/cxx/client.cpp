// brenvik::Client: one link on its own driver, with options checked and the host resolved at
// start, outcomes collected per submission and events handed on as views.
#include "brenvik/client.hpp"

#include <cstring>
#include <optional>

#include "cxx/client_impl.h"
#include "cxx/engine_timing.h"
#include "cxx/long_message.h"
#include "cxx/views.h"
#include "platform/clock.h"
#include "platform/resolve.h"
#include "platform/socket.h"

namespace brenvik {

namespace {

constexpr int32_t kMaxRetriesLimit = 100;
constexpr int64_t kMaxPerSecond = 1'000'000;
constexpr int32_t kMaxSendBurst = 1000;
constexpr int64_t kMaxResponseTimeout = 24 * 3600;
constexpr uint32_t kMaxReassemblySlots = 64;
// Submissions tracked at once: the window's worth and a margin for parts still being stored.
constexpr int32_t kMaxTracked = 1024;
constexpr size_t kMaxCoded = longmsg::kMaxParts * longmsg::kPartBytes;

bool Fits(const std::string& text, size_t most) {
    return text.size() <= most && text.find('\0') == std::string::npos;
}

bool OptionsValid(const Options& o) {
    return !o.host.empty() && Fits(o.host, 253) && o.port != 0 && !o.account.empty() && Fits(o.account, 6) &&
           Fits(o.secret, 19) && Fits(o.msgSrc, 11) && Fits(o.srcId, 21) && o.window >= 1 &&
           o.window <= LinkDriver::kMaxWindow && o.responseTimeout.count() >= 1 &&
           o.responseTimeout.count() <= kMaxResponseTimeout && o.maxRetries >= 0 &&
           o.maxRetries <= kMaxRetriesLimit && o.reassemblyTimeout.count() >= 1 &&
           o.reassemblyTimeout.count() <= kMaxResponseTimeout * 1000 && o.reassemblySlots >= 1 &&
           o.reassemblySlots <= kMaxReassemblySlots && o.maxPerSecond >= 0 &&
           o.maxPerSecond <= kMaxPerSecond && o.sendBurst >= 1 && o.sendBurst <= kMaxSendBurst &&
           o.unansweredLinkTests >= 0 && o.unansweredLinkTests <= 100 && o.maxUnacknowledgedDeliveries >= 1 &&
           o.maxUnacknowledgedDeliveries <= LinkDriver::kMaxWindow && o.loopThreads >= 1 &&
           o.loopThreads <= 64;
}

bool DestinationValid(std::string_view to, CmppVersion version) {
    const size_t most = version == CmppVersion::V30 ? 32 : 21;
    return !to.empty() && to.size() <= most && to.find('\0') == std::string_view::npos;
}

// What a 3.0 submission carries beyond the 2.0 record, in storage of the caller's frame.
struct Extras30 {
    char dest[33] = {};
    char linkId[21] = {};
    SubmitExtras extras;
    Extras30(std::string_view to, uint8_t destType, uint8_t feeType, std::string_view link) {
        std::memcpy(dest, to.data(), to.size() < 32 ? to.size() : 32);
        if (!link.empty()) std::memcpy(linkId, link.data(), link.size() < 20 ? link.size() : 20);
        extras.destTerminalId = dest;
        extras.destTerminalType = destType;
        extras.feeTerminalType = feeType;
        extras.linkId = linkId;
    }
};

SubmitError FromEngineError(int32_t code) {
    switch (code) {
        case ERR_NOT_STARTED:
            return SubmitError::NotStarted;
        case ERR_WINDOW_FULL:
            return SubmitError::WindowFull;
        default:
            return SubmitError::EncodeFailed;
    }
}

std::optional<uint32_t> GatewayResult(const EngineEvent& event) {
    return event.answered ? std::optional<uint32_t>(event.gatewayResult) : std::nullopt;
}

void CopyField(char* field, size_t width, std::string_view text) {
    if (text.empty()) return;  // an empty view may have no storage at all
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

}  // namespace

const char* ToString(CmppVersion version) { return version == CmppVersion::V30 ? "3.0" : "2.0"; }

const char* ToString(StartResult result) {
    switch (result) {
        case StartResult::Accepted:
            return "logged in";
        case StartResult::Refused:
            return "the gateway refused the login";
        case StartResult::Unreachable:
            return "the gateway could not be reached";
        case StartResult::TimedOut:
            return "the gateway did not answer the login in time";
        case StartResult::OtherVersion:
            return "the gateway answered the login in the other CMPP version's shape";
        case StartResult::InvalidOptions:
            return "an option is out of range";
        case StartResult::AlreadyStarted:
            return "already started";
        case StartResult::Failed:
            return "the client could not start";
    }
    return "unknown";
}

const char* SubmitErrorText(SubmitError error) {
    switch (error) {
        case SubmitError::None:
            return "no error";
        case SubmitError::NotStarted:
            return "the client is not started";
        case SubmitError::WindowFull:
            return "no place in the submit window became free in time";
        case SubmitError::InvalidArgument:
            return "an argument is empty or out of range";
        case SubmitError::InvalidText:
            return "the text is not valid UTF-8";
        case SubmitError::TooLong:
            return "the text needs more than 255 parts";
        case SubmitError::Busy:
            return "too many submissions await their outcome";
        case SubmitError::EncodeFailed:
            return "the message could not be encoded";
        case SubmitError::LinkDown:
            return "no link of the group is logged in";
    }
    return "unknown error";
}

// --- Start and close ---------------------------------------------------------------------------

StartOutcome Client::Impl::Start() {
    if (started) return {StartResult::AlreadyStarted, 0};
    if (!OptionsValid(options)) return {StartResult::InvalidOptions, 0};
    // Resolving a name needs the sockets layer on Windows: held until the driver holds its own.
    const platform::SocketLayerScope sockets;
    char address[16] = {};
    if (!platform::ResolveIpv4(options.host.c_str(), address)) return {StartResult::Unreachable, 0};

    // Twice the window: the outcomes of a full window being handed on keep their entries until
    // their callbacks return, while the places they freed (given back first, for a callback that
    // submits again) are already taken by new submissions; the margin is for submitters that
    // hold an entry while they wait for a place.
    const int32_t window = options.window < kMaxTracked ? options.window : kMaxTracked;
    const int32_t tracked = 2 * window + 16;
    // What the last Poll handed out before a Close is void now: its entry is free for new ones.
    held = nullptr;
    if (!tracker.Allocate(static_cast<size_t>(tracked))) return {StartResult::Failed, 0};
    try {
        ready.clear();
        ready.reserve(static_cast<size_t>(tracked));
    } catch (const std::bad_alloc&) {
        return {StartResult::Failed, 0};
    }
    if (options.reassemble) {
        if (!reassembler.Allocate(options.reassemblySlots, options.reassemblyTimeout.count(), Manual()))
            return {StartResult::Failed, 0};
        try {
            for (DeliveryCopy* copy : {&receiverCopy, &housekeeperCopy, &pollCopy}) {
                copy->content.reserve(longmsg::kMaxParts * 140);
                copy->acks.reserve(Reassembler::kMaxAcks);
            }
        } catch (const std::bad_alloc&) {
            return {StartResult::Failed, 0};
        }
    }

    LinkStart a;
    a.receiveOnly = options.mode != Options::Mode::SendAndReceive;
    a.account = options.account.c_str();
    a.secret = options.secret.c_str();
    a.msgSrc = options.msgSrc.c_str();
    a.srcId = options.srcId.c_str();
    a.address = address;
    a.port = options.port;
    a.window = options.window;
    a.responseTimeoutSeconds = static_cast<uint32_t>(options.responseTimeout.count());
    a.maxRetries = options.maxRetries;
    a.deliverTag = options.deliverTag;
    a.maxPerSecond = static_cast<uint32_t>(options.maxPerSecond);
    a.sendBurst = static_cast<uint32_t>(options.sendBurst);
    a.version = options.version == CmppVersion::V30 ? ProtocolVersion::V30 : ProtocolVersion::V20;
    a.unansweredLinkTests = options.unansweredLinkTests;
    a.retryFlowControl = options.retryFlowControl;
    a.manualAcks = Manual() ? options.maxUnacknowledgedDeliveries : 0;
    a.user = this;
    a.onLinkEvent = &OnLinkEvent;
    a.loopThreads = static_cast<uint32_t>(options.loopThreads);
    // Kinds without a callback stay in the driver's queue for Poll. Long messages are put
    // together on the driver's thread when the application takes deliveries by callback.
    if (options.onDeliver) a.onDeliver = &OnDeliver;
    if (options.onReport) a.onReport = &OnReport;
    if (options.onSubmitResult) a.onSubmitResult = &OnSubmitResult;

    if (options.reassemble && options.onDeliver) {
        housekeepingStop = false;
        housekeeper = std::thread([this] { Housekeeping(); });
    }
    const StartOutcome outcome = driver->Start(a);
    started = true;
    return outcome;
}

void Client::Impl::Close() {
    if (!started) return;
    if (driver->Close() != 0) return;  // from inside a callback: nothing is closed
    if (housekeeper.joinable()) {
        {
            std::lock_guard<std::mutex> hold(housekeepingMutex);
            housekeepingStop = true;
        }
        housekeepingWake.notify_all();
        housekeeper.join();
    }
    started = false;
}

// --- Submitting ---------------------------------------------------------------------------------

SubmitError Client::Impl::Submit(const Message& message, int waitMs, int32_t heldEntry) {
    if (!started) return SubmitError::NotStarted;
    if (!DestinationValid(message.to, options.version) || message.linkId.size() > 20 ||
        message.content.size() > 255 || message.serviceId.size() > 10 || message.srcId.size() > 21 ||
        message.pkNumber == 0 || message.pkNumber > message.pkTotal) {
        return SubmitError::InvalidArgument;
    }
    const int32_t entry = tracker.Acquire(message.userRef, 1, message.to, heldEntry);
    if (entry < 0) return SubmitError::Busy;
    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    CopyField(request.Dest_terminal_Id, 21, message.to);
    CopyField(request.Service_Id, 10, message.serviceId);
    CopyField(request.Src_Id, 21, message.srcId);
    request.Registered_Delivery = message.statusReport ? 1 : 0;
    request.Msg_Fmt = message.msgFmt;
    request.TP_udhi = message.udhi ? 1 : 0;
    request.Pk_total = message.pkTotal;
    request.Pk_number = message.pkNumber;
    request.Msg_Length = static_cast<int32_t>(message.content.size());
    if (!message.content.empty())
        std::memcpy(request.Msg_Content, message.content.data(), message.content.size());
    const int wait = waitMs < 0 ? driver->timing().submitWaitMs : waitMs;
    const Extras30 extras(message.to, message.destTerminalType, message.feeTerminalType, message.linkId);
    if (driver->Submit(request, wait, tracker.Tag(entry, 0), extras.extras) != 0) {
        tracker.ReleaseUnused(entry);
        return FromEngineError(request.ErrorCode);
    }
    return SubmitError::None;
}

SubmitError Client::Impl::SubmitText(std::string_view to, std::string_view utf8, const TextOptions& text,
                                     int32_t heldEntry) {
    if (!started) return SubmitError::NotStarted;
    if (!DestinationValid(to, options.version) || text.linkId.size() > 20 || text.serviceId.size() > 10 ||
        text.srcId.size() > 21) {
        return SubmitError::InvalidArgument;
    }
    bool ascii = true;
    for (char c : utf8) ascii = ascii && static_cast<uint8_t>(c) < 0x80;

    std::array<uint8_t, kMaxCoded> coded;
    size_t codedLength = 0;
    if (ascii) {
        if (utf8.size() > kMaxCoded) return SubmitError::TooLong;
        if (!utf8.empty()) std::memcpy(coded.data(), utf8.data(), utf8.size());
        codedLength = utf8.size();
    } else {
        const TextResult result = Utf8ToUcs2(utf8, coded);
        if (result.error == TextError::OutputTooSmall) return SubmitError::TooLong;
        if (!result) return SubmitError::InvalidText;
        codedLength = result.length;
    }
    const auto coding = ascii ? longmsg::Coding::Ascii : longmsg::Coding::Ucs2;
    std::array<longmsg::Part, longmsg::kMaxParts> parts;
    const size_t count =
        longmsg::PlanParts(std::span<const uint8_t>(coded.data(), codedLength), coding, parts);
    if (count == 0) return SubmitError::TooLong;

    const int32_t entry = tracker.Acquire(text.userRef, static_cast<uint16_t>(count), to, heldEntry);
    if (entry < 0) return SubmitError::Busy;
    const auto reference = static_cast<uint8_t>(nextReference->fetch_add(1, std::memory_order_relaxed));
    const Extras30 extras(to, text.destTerminalType, 0, text.linkId);
    for (size_t i = 0; i < count; ++i) {
        SubmitRequest request;
        std::memset(&request, 0, sizeof request);
        CopyField(request.Dest_terminal_Id, 21, to);
        CopyField(request.Service_Id, 10, text.serviceId);
        CopyField(request.Src_Id, 21, text.srcId);
        request.Registered_Delivery = text.statusReport ? 1 : 0;
        request.Msg_Fmt = ascii ? 0 : 8;
        request.Pk_total = static_cast<int32_t>(count);
        request.Pk_number = static_cast<int32_t>(i + 1);
        size_t length = 0;
        auto* content = reinterpret_cast<uint8_t*>(request.Msg_Content);
        if (count > 1) {
            request.TP_udhi = 1;
            longmsg::WriteHeader(content, reference, static_cast<uint8_t>(count),
                                 static_cast<uint8_t>(i + 1));
            length = longmsg::kHeaderLength;
        }
        std::memcpy(content + length, coded.data() + parts[i].offset, parts[i].length);
        length += parts[i].length;
        request.Msg_Length = static_cast<int32_t>(length);
        const uint64_t tag = tracker.Tag(entry, static_cast<uint16_t>(i));
        if (driver->Submit(request, driver->timing().submitWaitMs, tag, extras.extras) == 0) continue;
        if (i == 0) {
            tracker.ReleaseUnused(entry);
            return FromEngineError(request.ErrorCode);
        }
        // Parts already stored will have outcomes; the rest get this failure as theirs, so the
        // text still has exactly one outcome.
        for (size_t j = i; j < count; ++j) {
            OutcomeTracker::Entry* done =
                tracker.CompleteUnsent(entry, static_cast<uint16_t>(j), request.ErrorCode);
            if (done != nullptr) Finish(done);
        }
        break;
    }
    return SubmitError::None;
}

// --- Events -------------------------------------------------------------------------------------

void Client::Impl::Finish(OutcomeTracker::Entry* entry) {
    if (entry->heldEntry >= 0 && heldOutcome != nullptr) {
        heldOutcome(heldOutcomeUser, entry->heldEntry, OutcomeTracker::View(*entry));
        tracker.Release(entry);
        return;
    }
    if (options.onSubmitResult) {
        // Also reached on a submitting thread (parts never stored): marked like every callback.
        const LinkDriver::CallbackScope inCallback;
        options.onSubmitResult(OutcomeTracker::View(*entry));
        tracker.Release(entry);
        return;
    }
    std::lock_guard<std::mutex> hold(readyMutex);
    ready.push_back(entry);  // within the reserved capacity: one per tracked entry at most
}

DeliverView DeliveryCopy::Take(const Reassembler::Output& output, int32_t link) {
    head = *output.head;
    content.assign(output.content.begin(), output.content.end());  // within the reserved capacity
    acks.assign(output.acks.begin(), output.acks.end());
    for (DeliveryAck& ack : acks) ack.link = link;
    DeliverView view = MakeDeliverView(head);
    view.udhi = false;  // the parts' headers are not in the content
    view.content = std::span<const uint8_t>(content.data(), content.size());
    view.partsTotal = output.total;
    view.partsReceived = output.received;
    view.acks = std::span<const DeliveryAck>(acks.data(), acks.size());
    return view;
}

bool Client::Impl::Deliverable(const EngineEvent& engineEvent, int64_t nowMs, DeliverView* view,
                               DeliveryCopy& copy) {
    *view = MakeDeliverView(engineEvent);
    copy.single = AckOf(engineEvent, linkIndex);
    view->acks = std::span<const DeliveryAck>(&copy.single, 1);
    longmsg::Concatenation concatenation;
    if (!options.reassemble || !view->udhi || !longmsg::ReadConcatenation(view->content, &concatenation)) {
        return true;
    }
    const Reassembler::Output output = reassembler.Accept(
        engineEvent, concatenation, view->content.subspan(concatenation.bodyOffset), nowMs);
    if (!output) {
        // Held, unfinished: the housekeeping thread, idle while nothing is, watches its time-out.
        {
            std::lock_guard<std::mutex> hold(housekeepingMutex);
            housekeepingDue = true;
        }
        housekeepingWake.notify_all();
        return false;
    }
    *view = copy.Take(output, linkIndex);
    return true;
}

ReportView Client::Impl::Report(const EngineEvent& event) const {
    ReportView view = MakeReportView(event);
    view.ack = AckOf(event, linkIndex);
    return view;
}

bool Client::Impl::Acknowledge(const DeliveryAck& ack) {
    if (!started || ack.connection == 0) return false;
    return driver->Acknowledge(ack);
}

void Client::Impl::OnDeliver(void* self, const EngineEvent& event) {
    auto* impl = static_cast<Impl*>(self);
    DeliverView view;
    bool whole = false;
    {
        std::lock_guard<std::mutex> hold(impl->reassemblyMutex);
        whole = impl->Deliverable(event, platform::MonotonicMs(), &view, impl->receiverCopy);
    }
    // Outside the lock: the application's callback may take its time or call back in.
    if (whole) impl->options.onDeliver(view);
}

void Client::Impl::OnReport(void* self, const EngineEvent& event) {
    auto* impl = static_cast<Impl*>(self);
    const ReportView view = impl->Report(event);
    impl->CountReport(view.stat);
    impl->options.onReport(view);
}

void Client::Impl::OnSubmitResult(void* self, const EngineEvent& event) {
    auto* impl = static_cast<Impl*>(self);
    const SubmitResultEvent& result = event.record.Payload.SubmitResult;
    OutcomeTracker::Entry* entry =
        impl->tracker.Complete(event.tag, result.ErrorCode, GatewayResult(event), result.Msg_Id);
    if (entry != nullptr) impl->Finish(entry);
}

void Client::Impl::Housekeeping() {
    for (;;) {
        bool pending;
        {
            std::lock_guard<std::mutex> hold(reassemblyMutex);
            pending = reassembler.Pending() > 0;
        }
        {
            // Unfinished messages are looked at every 100 ms; with none, nothing can expire and
            // the thread sleeps until a part is held (an idle link costs no wake-ups here).
            std::unique_lock<std::mutex> wait(housekeepingMutex);
            if (pending || housekeepingDue) {
                housekeepingWake.wait_for(wait, std::chrono::milliseconds(100),
                                          [this] { return housekeepingStop; });
            } else {
                housekeepingWake.wait(wait, [this] { return housekeepingStop || housekeepingDue; });
            }
            housekeepingDue = false;
            if (housekeepingStop) return;
        }
        // No lock of the library is held while the application is called.
        for (;;) {
            DeliverView view;
            {
                std::lock_guard<std::mutex> hold(reassemblyMutex);
                const Reassembler::Output output = reassembler.Expire(platform::MonotonicMs());
                if (!output) break;
                view = housekeeperCopy.Take(output, linkIndex);
            }
            const LinkDriver::CallbackScope inCallback;  // a Close from it must not join this thread
            options.onDeliver(view);
        }
    }
}

Event Client::Impl::Poll(std::chrono::milliseconds timeout) {
    if (held != nullptr) {
        tracker.Release(held);
        held = nullptr;
    }
    if (!started) return {};
    const int64_t deadline = platform::MonotonicMs() + timeout.count();
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(readyMutex);
            if (!ready.empty()) {
                held = ready.back();
                ready.pop_back();
                return OutcomeTracker::View(*held);
            }
        }
        if (options.reassemble && !options.onDeliver) {
            std::lock_guard<std::mutex> hold(reassemblyMutex);
            if (Reassembler::Output output = reassembler.Expire(platform::MonotonicMs()))
                return pollCopy.Take(output, linkIndex);
        }
        const int64_t left = deadline - platform::MonotonicMs();
        // Short slices, so given-up long messages and unsent parts are seen while waiting.
        const int wait = static_cast<int>(left < 0 ? 0 : left < 50 ? left : 50);
        if (driver->TakeEvent(&pollEvent, wait)) {
            const EventRecord& record = pollEvent.record;
            if (record.EventType == CMPP_EVENT_DELIVER) {
                std::lock_guard<std::mutex> hold(reassemblyMutex);
                DeliverView view;
                if (Deliverable(pollEvent, platform::MonotonicMs(), &view, pollCopy)) return view;
            } else if (record.EventType == CMPP_EVENT_REPORT) {
                const ReportView view = Report(pollEvent);
                CountReport(view.stat);
                return view;
            } else if (record.EventType == CMPP_EVENT_SUBMIT_RESULT) {
                const SubmitResultEvent& result = record.Payload.SubmitResult;
                OutcomeTracker::Entry* entry = tracker.Complete(pollEvent.tag, result.ErrorCode,
                                                                GatewayResult(pollEvent), result.Msg_Id);
                if (entry != nullptr) {
                    held = entry;
                    return OutcomeTracker::View(*entry);
                }
            }
            continue;
        }
        if (platform::MonotonicMs() >= deadline) return {};
    }
}

// --- The public face ----------------------------------------------------------------------------

Client::Client(Options options, const detail::EngineTiming* timing)
    : impl_(std::make_unique<Impl>(std::move(options), timing != nullptr ? timing->timing : Timing{})) {}

Client::~Client() { impl_->Close(); }

StartOutcome Client::Start() { return impl_->Start(); }
void Client::Close() { impl_->Close(); }
SubmitError Client::Submit(const Message& message) { return impl_->Submit(message); }
SubmitError Client::SubmitText(std::string_view to, std::string_view utf8, const TextOptions& options) {
    return impl_->SubmitText(to, utf8, options);
}
Event Client::Poll(std::chrono::milliseconds timeout) { return impl_->Poll(timeout); }
bool Client::Acknowledge(const DeliveryAck& ack) { return impl_->Acknowledge(ack); }
int Client::Acknowledge(std::span<const DeliveryAck> acks) {
    return impl_->started ? impl_->driver->Acknowledge(acks) : 0;
}
int32_t Client::UnacknowledgedDeliveries() const {
    return impl_->started ? impl_->driver->UnacknowledgedDeliveries() : 0;
}
int32_t Client::FreeWindow() const { return impl_->started ? impl_->driver->FreeWindowPlaces() : 0; }
bool Client::LinkUp() const { return impl_->started && impl_->driver->LoggedIn(); }

}  // namespace brenvik
