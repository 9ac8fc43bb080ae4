// epoll, level-triggered: the loop may leave bytes in a socket to serve other links first, and a
// lost edge would strand a link with nothing left to report it. Write interest is held only
// while output waits, so a writable socket does not keep the loop awake.
#include "platform/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace brenvik::platform::native {

namespace {

uint32_t NativeInterest(uint32_t interest) {
    uint32_t events = 0;
    if (interest & kPollRead) events |= EPOLLIN;
    if (interest & kPollWrite) events |= EPOLLOUT;
    return events;
}

}  // namespace

bool Poller::Open() {
    if (epoll_ >= 0) return true;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = this;  // no registered socket's token is the poller itself
    if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
        Close();
        return false;
    }
    return true;
}

void Poller::Close() {
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
    wake_ = epoll_ = -1;
}

bool Poller::Control(int operation, intptr_t socket, uint32_t interest, void* token) {
    epoll_event event{};
    event.events = NativeInterest(interest);
    event.data.ptr = token;
    return epoll_ctl(epoll_, operation, static_cast<int>(socket), &event) == 0;
}

bool Poller::Add(intptr_t socket, uint32_t interest, void* token) {
    return Control(EPOLL_CTL_ADD, socket, interest, token);
}

bool Poller::Modify(intptr_t socket, uint32_t interest, void* token) {
    return Control(EPOLL_CTL_MOD, socket, interest, token);
}

void Poller::Remove(intptr_t socket) {
    epoll_event unused{};  // kernels before 2.6.9 want a non-null pointer
    epoll_ctl(epoll_, EPOLL_CTL_DEL, static_cast<int>(socket), &unused);
}

// epoll_pwait2 (Linux 5.11, glibc 2.35) takes the time-out in nanoseconds, so a pacing
// deadline a fraction of a millisecond away is kept; epoll_wait's milliseconds are the fallback.
int Poller::WaitNative(epoll_event* ready, int capacity, int64_t timeoutUs) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 35)
    if (microseconds_) {
        timespec limit{};
        limit.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
        limit.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
        int n = epoll_pwait2(epoll_, ready, capacity, timeoutUs < 0 ? nullptr : &limit, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        microseconds_ = false;
    }
#endif
    int ms = -1;
    if (timeoutUs >= 0) {
        int64_t rounded = (timeoutUs + 999) / 1000;
        ms = rounded > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(rounded);
    }
    return epoll_wait(epoll_, ready, capacity, ms);
}

int Poller::Wait(PollEvent* events, int capacity, int64_t timeoutUs) {
    // epoll_event is packed on x86-64 and differs from PollEvent, so it is read into a small
    // array of its own; a full array leaves the rest for the next wait (level-triggered).
    constexpr int kBatch = 256;
    epoll_event ready[kBatch];
    if (capacity > kBatch) capacity = kBatch;
    int n = WaitNative(ready, capacity, timeoutUs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (ready[i].data.ptr == this) {
            uint64_t value;
            while (::read(wake_, &value, sizeof value) < 0 && errno == EINTR) {
            }
            continue;
        }
        uint32_t flags = 0;
        uint32_t native = ready[i].events;
        if (native & EPOLLIN) flags |= kPollRead;
        if (native & EPOLLOUT) flags |= kPollWrite;
        if (native & (EPOLLERR | EPOLLHUP)) flags |= kPollError;
        events[count++] = PollEvent{ready[i].data.ptr, flags};
    }
    return count;
}

void Poller::Wake() {
    uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable.
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace brenvik::platform::native
