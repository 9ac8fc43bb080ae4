// The process's loop group, counted by the links that use it.
#include "cxx/shared_loops.h"

#include <memory>
#include <mutex>
#include <vector>

#include "engine/loop/loop_group.h"
#include "platform/socket.h"

namespace brenvik {

namespace {

struct Shared {
    std::mutex mutex;
    std::unique_ptr<engine::loop::LoopGroup> group;
    std::vector<size_t> links;  // per loop
    size_t users = 0;
    bool socketsStarted = false;
};

// Made on first use and never destroyed: a Client that is itself a static object closes after
// every function-local static is gone, and still finds this.
Shared& State() {
    static Shared* shared = new Shared;
    return *shared;
}

}  // namespace

engine::loop::EventLoop* SharedLoops::Acquire(size_t threads) {
    Shared& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    if (!s.group) {
        if (threads == 0) threads = 1;
        engine::loop::LoopOptions options;
        options.expectedHandles = 16;
        options.expectedTimers = 16;
        options.expectedTasks = 16;
        auto group = std::make_unique<engine::loop::LoopGroup>(threads, options);
        const bool sockets = platform::SocketLayerStartup();
        if (!group->Start()) {
            if (sockets) platform::SocketLayerCleanup();
            return nullptr;
        }
        s.group = std::move(group);
        s.links.assign(threads, 0);
        s.socketsStarted = sockets;
    }
    size_t best = 0;
    for (size_t i = 1; i < s.links.size(); ++i)
        if (s.links[i] < s.links[best]) best = i;
    ++s.links[best];
    ++s.users;
    return &s.group->At(best);
}

void SharedLoops::Release(engine::loop::EventLoop* loop) {
    Shared& s = State();
    std::unique_ptr<engine::loop::LoopGroup> ending;
    bool sockets = false;
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        if (!s.group || loop == nullptr) return;
        for (size_t i = 0; i < s.links.size(); ++i)
            if (&s.group->At(i) == loop && s.links[i] > 0) --s.links[i];
        if (--s.users > 0) return;
        ending = std::move(s.group);
        s.links.clear();
        sockets = s.socketsStarted;
        s.socketsStarted = false;
    }
    // Joined outside the lock: a link starting meanwhile makes a new group.
    ending->Stop();
    ending.reset();
    if (sockets) platform::SocketLayerCleanup();
}

}  // namespace brenvik
