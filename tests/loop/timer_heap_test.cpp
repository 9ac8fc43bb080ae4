// The timer heap against a sorted reference, through long random runs of arming, re-arming,
// cancelling and popping: any slip in the heap's order or in a node's kept place shows as a
// different next timer.
#include "engine/loop/timer_heap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>

namespace brenvik::engine::loop {
namespace {

TEST(TimerHeapTest, AgreesWithASortedReferenceThroughRandomChanges) {
    constexpr int kNodes = 64;
    std::mt19937 random(12345);
    std::vector<TimerNode> nodes(kNodes);
    TimerHeap heap;
    // (deadline, sequence) -> node index; sequence keeps equal deadlines in arming order.
    std::set<std::pair<std::pair<int64_t, uint64_t>, int>> reference;
    auto key = [&](int i) {
        return std::make_pair(std::make_pair(nodes[i].deadlineUs, nodes[i].sequence), i);
    };

    for (int step = 0; step < 200000; ++step) {
        int i = static_cast<int>(random() % kNodes);
        switch (random() % 4) {
            case 0:
            case 1:  // arm or re-arm; few distinct deadlines, so ties are common
                if (nodes[i].Armed()) reference.erase(key(i));
                heap.Arm(&nodes[i], static_cast<int64_t>(random() % 50));
                reference.insert(key(i));
                break;
            case 2:
                if (nodes[i].Armed()) reference.erase(key(i));
                heap.Cancel(&nodes[i]);
                break;
            case 3:
                if (TimerNode* top = heap.Top()) {
                    ASSERT_FALSE(reference.empty());
                    ASSERT_EQ(top, &nodes[reference.begin()->second]) << "step " << step;
                    heap.Cancel(top);
                    reference.erase(reference.begin());
                }
                break;
        }
        ASSERT_EQ(heap.Size(), reference.size());
        if (!reference.empty()) {
            ASSERT_EQ(heap.Top(), &nodes[reference.begin()->second]) << "step " << step;
        }
        ASSERT_FALSE(nodes[i].Armed() && reference.count(key(i)) == 0);
    }
    heap.Clear();
    for (const TimerNode& node : nodes) EXPECT_FALSE(node.Armed());
}

}  // namespace
}  // namespace brenvik::engine::loop
