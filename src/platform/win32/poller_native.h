// Windows backend of the poller: select over sets sized to the registered sockets, and a
// loopback socket pair for wake-ups. The Windows headers stay out of here.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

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
    struct Entry {
        uintptr_t socket;
        uint32_t interest;
        void* token;
        uint32_t ready;  // gathered during one Wait
    };
    // An fd_set of any length: its count, then the sockets, in SOCKET-sized words.
    using SocketSet = std::vector<uintptr_t>;

    std::vector<Entry> entries_;
    std::unordered_map<uintptr_t, size_t> index_;  // socket to its place in entries_
    SocketSet readSet_, writeSet_, exceptSet_;
    std::vector<size_t> touched_;
    uintptr_t wakeReader_ = ~uintptr_t{0};
    uintptr_t wakeWriter_ = ~uintptr_t{0};
};

}  // namespace brenvik::platform::native
