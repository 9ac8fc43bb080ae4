// Several event loops, one thread each, with new work spread over them in turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "engine/loop/event_loop.h"

namespace brenvik::engine::loop {

class LoopGroup {
public:
    // At least one loop.
    explicit LoopGroup(size_t loops = 1, const LoopOptions& options = {});
    ~LoopGroup() { Stop(); }
    LoopGroup(const LoopGroup&) = delete;
    LoopGroup& operator=(const LoopGroup&) = delete;

    // Starts every loop; false (and none left running) when one could not start.
    bool Start();
    // Stops and joins every loop; as EventLoop::Stop, not from one of the group's own threads.
    void Stop();
    // The loop for the next piece of work, in turn; from any thread, O(1).
    EventLoop& Next();
    EventLoop& At(size_t index) { return *loops_[index]; }
    size_t Size() const { return loops_.size(); }

private:
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::atomic<size_t> next_{0};
};

}  // namespace brenvik::engine::loop
