// Linux backend of the poller: epoll, level-triggered, and an eventfd for wake-ups.
#pragma once

#include <cstdint>

struct epoll_event;

namespace brenvik::platform {
struct PollEvent;
}

namespace brenvik::platform::native {

class Poller {
public:
    Poller() = default;
    ~Poller() { Close(); }
    bool Open();
    void Close();
    bool Add(intptr_t socket, uint32_t interest, void* token);
    bool Modify(intptr_t socket, uint32_t interest, void* token);
    void Remove(intptr_t socket);
    int Wait(PollEvent* events, int capacity, int64_t timeoutUs);
    void Wake();

private:
    bool Control(int operation, intptr_t socket, uint32_t interest, void* token);
    int WaitNative(::epoll_event* ready, int capacity, int64_t timeoutUs);

    int epoll_ = -1;
    bool microseconds_ = true;  // until the kernel turns out to lack epoll_pwait2
    int wake_ = -1;
};

}  // namespace brenvik::platform::native
