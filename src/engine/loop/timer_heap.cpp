// The heap: heap_[i]'s children are 2i+1 and 2i+2, and each node's place is kept beside it.
#include "engine/loop/timer_heap.h"

#include <utility>

namespace brenvik::engine::loop {

// Arm and Cancel change the heap at its end, then restore the order through Up and Down, which
// move nodes only by Swap, so each armed node's place equals its index and Cancel needs no search.
bool TimerHeap::Before(size_t a, size_t b) const {
    const TimerNode* x = heap_[a];
    const TimerNode* y = heap_[b];
    if (x->deadlineUs != y->deadlineUs) return x->deadlineUs < y->deadlineUs;
    return x->sequence < y->sequence;
}

void TimerHeap::Swap(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->place = a;
    heap_[b]->place = b;
}

void TimerHeap::Up(size_t place) {
    while (place > 0) {
        size_t parent = (place - 1) / 2;
        if (!Before(place, parent)) break;
        Swap(place, parent);
        place = parent;
    }
}

void TimerHeap::Down(size_t place) {
    for (;;) {
        size_t smallest = place;
        size_t left = 2 * place + 1;
        size_t right = left + 1;
        // The right child is compared with the winner so far, so the earliest of the three moves
        // up and stays ahead of both others.
        if (left < heap_.size() && Before(left, smallest)) smallest = left;
        if (right < heap_.size() && Before(right, smallest)) smallest = right;
        if (smallest == place) return;
        Swap(place, smallest);
        place = smallest;
    }
}

void TimerHeap::Arm(TimerNode* node, int64_t deadlineUs) {
    // Without this, a node already armed would sit in the heap twice with only one place.
    Cancel(node);
    node->deadlineUs = deadlineUs;
    // Re-arming takes a fresh sequence, so the node goes behind others already armed for the same
    // deadline.
    node->sequence = nextSequence_++;
    node->place = heap_.size();
    heap_.push_back(node);
    Up(node->place);
}

void TimerHeap::Cancel(TimerNode* node) {
    if (!node->Armed()) return;
    size_t place = node->place;
    size_t last = heap_.size() - 1;
    if (place != last) {
        Swap(place, last);
        heap_.pop_back();
        // The node moved in from the end may belong above or below its new place.
        TimerNode* moved = heap_[place];
        Up(place);
        // Up may have moved the node away from place; if it did, Down finds nothing to do.
        Down(moved->place);
    } else {
        heap_.pop_back();
    }
    node->place = TimerNode::kNotArmed;
}

void TimerHeap::Clear() {
    for (TimerNode* node : heap_) node->place = TimerNode::kNotArmed;
    heap_.clear();
}

}  // namespace brenvik::engine::loop
