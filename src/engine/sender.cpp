// The sender thread.
//
// Everything waiting is copied, in the order stored, into one buffer and written with one send:
// the bytes on the wire are those of sending the packets one by one, at a fraction of the
// system calls. A packet counts as sent once all its bytes were accepted; when the write fails
// or stalls, each packet not wholly written counts one failed attempt, and the 1000 ms pause
// follows the write once, however many packets it carried (a window larger than the buffer is
// written in several sends, and on a failing link they are all tried before the one pause).
//
// Attempts rises by one before each send and by one more after each failed one, so the k-th
// failed send tests 2k - 1 against maxRetries: maxRetries m allows (m + 1) / 2 + 1 sends. A wait
// for the login that ends with the link still down is a send that failed for every waiting packet.
#include "engine/sender.h"

#include "engine/hand_on.h"
#include "platform/clock.h"

namespace brenvik {

bool Sender::Start() {
    return thread_.Start([](void* self) { static_cast<Sender*>(self)->Run(); }, this);
}

void Sender::Run() {
    if (!Stopping()) {
        int64_t lastSweep = platform::MonotonicMs();
        for (;;) {
            const bool woken = window_.SendWake().Wait(timing_.senderWaitMs);
            if (woken) SendWaiting();
            // Answers that never came are looked for at the pace of the idle wait, also while
            // sends keep the thread busy.
            const int64_t now = platform::MonotonicMs();
            if (!woken || now - lastSweep >= timing_.senderWaitMs) {
                lastSweep = now;
                if (window_.AnyTaken()) SweepOverdue();
            }
            if (Stopping()) break;
        }
    }
    DrainWindow();
}

void Sender::SendWaiting() {
    bool failed = false;
    for (;;) {
        // Nothing goes out before the gateway has accepted the link's login: after a reconnect
        // the waiting submissions follow its answer. A bounded wait, so the idle sweep still runs.
        // Once a write of this pass failed, the rest are tried at once (a link that went down
        // meanwhile writes nothing of them), so that one pause covers them all.
        if (!failed && !link_.WaitForLogin(timing_.senderWaitMs)) {
            if (Stopping()) break;
            // Still down after the wait: each waiting packet has had a try that could not go
            // out, as a send on a broken link would have been, so past maxRetries it is given
            // up (5002) instead of holding its place until Close on a link that may never log
            // in again, and a LinkGroup can place it on another link.
            for (int32_t count; (count = window_.Gather(window_.GatherCapacity())) > 0;) {
                window_.Settle(count, 0);
                failed = true;
            }
            break;
        }
        PaceSend();  // outside the lock: the rate's wait and any flow-control pause
        const int32_t count = window_.Gather(Allowance());
        if (count == 0) break;
        sendRate_.Count(static_cast<uint32_t>(count));
        const size_t used = window_.GatheredLength(count);
        const size_t accepted = link_.SendGathered(window_.GatheredBytes(), used);
        window_.Settle(count, accepted);
        failed = failed || accepted < used;
        // On a failing link everything else that waits is tried at once, so that one pause
        // covers the whole window, however many buffers it takes.
        if (!failed || Stopping()) break;
    }
    if (!failed) return;
    stopEvent_.Wait(timing_.sendRetryPauseMs);  // the pause, cut short by a stop
    RetryOrGiveUpHeld();
}

void Sender::PaceSend() {
    for (;;) {
        if (Stopping()) return;
        int64_t waitMs = window_.FlowPauseUntilMs() - timing_.monotonicMs();
        if (waitMs <= 0) waitMs = (sendRate_.WaitUs(timing_.monotonicUs()) + 999) / 1000;
        if (waitMs <= 0) return;
        stopEvent_.Wait(static_cast<int>(waitMs < timing_.stopPollMs ? waitMs : timing_.stopPollMs));
    }
}

int32_t Sender::Allowance() {
    const int32_t wanted = window_.GatherCapacity();
    if (!sendRate_.Limited()) return wanted;
    const uint32_t room = sendRate_.Room(timing_.monotonicUs());
    return room < static_cast<uint32_t>(wanted) ? static_cast<int32_t>(room) : wanted;
}

void Sender::SweepOverdue() {
    HandOnAll(delivery_, [&](ResultBatch& batch) { return window_.CollectOverdue(batch) && !Stopping(); });
}

void Sender::RetryOrGiveUpHeld() {
    HandOnAll(delivery_, [&](ResultBatch& batch) { return window_.RetryOrGiveUpHeld(batch); });
}

void Sender::DrainWindow() {
    // The client is stopping: every submission left gets its one outcome (the queue refuses it
    // now, so only a SubmitResultCallback sees it), and the window stops accepting.
    HandOnAll(delivery_, [&](ResultBatch& batch) { return window_.Drain(batch); });
}

}  // namespace brenvik
