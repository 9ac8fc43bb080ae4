// Readiness of many non-blocking sockets at once, for one event-loop thread: interest per socket,
// one wait with a time-out that returns what became ready, and a wake-up any thread may send.
// Each backend supplies the native state behind this class in its own poller_native.h.
//
// Level-triggered on every backend: a socket stays reported while it can still be read (or
// written, while write interest is held), so a handle may stop reading before the socket is
// empty, to be fair to the others, and is reported again in the next wait.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "poller_native.h"

namespace brenvik::platform {

// Interest and readiness bits.
inline constexpr uint32_t kPollRead = 1;
inline constexpr uint32_t kPollWrite = 2;
// Only in readiness: an error or hang-up is pending (a refused connect among them). The next
// receive, send or SocketConnectError call says which.
inline constexpr uint32_t kPollError = 4;

struct PollEvent {
    void* token;     // as given to Add or Modify
    uint32_t ready;  // kPollRead / kPollWrite / kPollError
};

class Poller {
public:
    Poller() = default;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Creates the native poller and its wake-up channel; false when the system refused.
    bool Open() { return native_.Open(); }
    // Releases both; registered sockets stay open (their owners close them).
    void Close() { native_.Close(); }

    // The calls below are made from the waiting thread only, never during a Wait.
    // Registers a socket with an interest (kPollRead | kPollWrite, or 0) and a token that
    // comes back with its events. False on a socket already registered or a system error.
    bool Add(SocketHandle socket, uint32_t interest, void* token) {
        return native_.Add(socket, interest, token);
    }
    bool Modify(SocketHandle socket, uint32_t interest, void* token) {
        return native_.Modify(socket, interest, token);
    }
    // Before the socket is closed. Unknown sockets are ignored.
    void Remove(SocketHandle socket) { native_.Remove(socket); }

    // Waits up to timeoutUs microseconds (negative: without limit) until a registered socket is
    // ready or Wake is called. A backend whose clock is coarser rounds the time-out up, never
    // down, so a deadline is never woken for early. Fills at most capacity events and returns how many (0 on a time-out or a
    // wake-up), or -1 on a system error. Sockets left out for want of room are reported again
    // in the next call. An error or hang-up shows through the interest held: as readable (the
    // receive says what happened) and, with write interest, as kPollError (a refused connect).
    // Linux also reports it to a socket with no interest; Windows does not.
    int Wait(PollEvent* events, int capacity, int64_t timeoutUs) {
        return native_.Wait(events, capacity, timeoutUs);
    }

    // From any thread: the current or next Wait returns. Wake-ups before a Wait are merged.
    void Wake() { native_.Wake(); }

private:
    native::Poller native_;
};

}  // namespace brenvik::platform
