// The deadlines of one event loop: a binary min-heap of timer nodes that each know their place,
// so arming, re-arming and cancelling cost O(log n) and the next deadline O(1). Timers due at
// the same time leave in the order they were armed. Not thread-safe: the loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brenvik::engine::loop {

struct TimerNode {
    static constexpr size_t kNotArmed = ~size_t{0};
    int64_t deadlineUs = 0;
    uint64_t sequence = 0;  // arming order, for equal deadlines
    size_t place = kNotArmed;
    bool Armed() const { return place != kNotArmed; }
};

class TimerHeap {
public:
    // Room for this many armed timers before the heap grows.
    void Reserve(size_t count) { heap_.reserve(count); }
    // Arms the node at the deadline; an armed node moves to it.
    void Arm(TimerNode* node, int64_t deadlineUs);
    // Does nothing to a node that is not armed.
    void Cancel(TimerNode* node);
    // The earliest node, or nullptr.
    TimerNode* Top() const { return heap_.empty() ? nullptr : heap_.front(); }
    // The sequence the next Arm will give: nodes armed from now on have at least this one.
    uint64_t NextSequence() const { return nextSequence_; }
    size_t Size() const { return heap_.size(); }
    bool Empty() const { return heap_.empty(); }
    // Leaves every node unarmed.
    void Clear();

private:
    bool Before(size_t a, size_t b) const;
    void Swap(size_t a, size_t b);
    void Up(size_t place);
    void Down(size_t place);

    std::vector<TimerNode*> heap_;
    uint64_t nextSequence_ = 0;
};

}  // namespace brenvik::engine::loop
