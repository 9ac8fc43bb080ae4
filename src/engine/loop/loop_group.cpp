/*
 * Builds a list of loops that stays fixed, so Next picks one by atomic counter without a lock.
 */
#include "engine/loop/loop_group.h"

namespace brenvik::engine::loop {

LoopGroup::LoopGroup(size_t loops, const LoopOptions& options) {
    if (loops == 0) loops = 1;
    loops_.reserve(loops);
    for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<EventLoop>(options));
}

bool LoopGroup::Start() {
    for (auto& loop : loops_) {
        if (!loop->Start()) {
            // Marks even unstarted loops as stopping, so a later Start fails too.
            Stop();
            return false;
        }
    }
    return true;
}

void LoopGroup::Stop() {
    for (auto& loop : loops_) loop->Stop();
}

EventLoop& LoopGroup::Next() {
    // With 3 loops, counts 2, 3, 4 pick 2, 0, 1.
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

}  // namespace brenvik::engine::loop
