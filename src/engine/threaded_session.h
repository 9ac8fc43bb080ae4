// The link session of a C client, as its threads share it: the LinkSession under sessionLock (the
// driver lock, held around every call of the session and nothing else), the one writer of its
// output at a time, and the event that tells the receiver reading may go on.
//
// The receiver connects when the session wants it, feeds it what it reads and hands on what
// comes out; an application thread's acknowledgement queues its answers here and writes them. Events and
// answers a call leaves are taken by the receiver alone, and handed on with no lock held.
//
// Locks: sessionLock is taken alone, never with another lock inside it. writeLock is held from
// the copy of the output to its Consume, so two writers never send the same bytes; inside it
// sessionLock (for the copy and the Consume, not across the write) and the link's sendLock (for
// the write) are taken in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/link.h"
#include "engine/session/session.h"
#include "platform/sync.h"

namespace brenvik {

class ThreadedSession {
public:
    ThreadedSession() = default;
    ThreadedSession(const ThreadedSession&) = delete;
    ThreadedSession& operator=(const ThreadedSession&) = delete;

    // At start-up, with no thread using the session.
    bool Configure(const SessionSettings& settings);

    // Runs call(session) under sessionLock and returns what it returns.
    template <typename Call>
    auto With(Call call) {
        platform::LockGuard hold(sessionLock_);
        return call(session_);
    }

    // Writes what the session has queued, outside sessionLock: true when all of it went out
    // (or nothing waited). connection other than 0: false, and nothing written, once the session
    // has left that connection (what was queued on it is void).
    bool WriteOutput(Link& link, int64_t (*nowMs)(), uint64_t connection = 0);

    // Held (re-entrantly) around queuing answers and writing them, so each caller writes its own:
    // no other writer takes them out first and leaves the caller to report a write it never saw.
    platform::Lock& WriteLock() { return writeLock_; }

    // Reading may go on (an acknowledgement freed a place, or the client is stopping).
    platform::ManualResetEvent& ReadRoom() { return readRoom_; }
    // Set by the receiver once a login attempt has its outcome (logged in, refused, or the link
    // lost), and at stop: what Startup waits for.
    platform::ManualResetEvent& LoginSettled() { return loginSettled_; }

private:
    platform::Lock sessionLock_;
    platform::Lock writeLock_;
    LinkSession session_;
    std::vector<uint8_t> copy_;  // writeLock's: the output as it was when the write began
    platform::ManualResetEvent readRoom_{true};
    platform::ManualResetEvent loginSettled_{false};
};

}  // namespace brenvik
