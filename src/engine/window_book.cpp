// The window's free set, waiting list and Sequence_Id index.
#include "engine/window_book.h"

#include <bit>
#include <cstddef>
#include <new>

namespace brenvik {

bool WindowBook::Allocate(int32_t slots) {
    Release();
    uint32_t bucketCount = 16;
    bucketShift_ = 28;
    while (bucketCount < static_cast<uint32_t>(slots)) {
        bucketCount *= 2;
        --bucketShift_;
    }
    wordCount_ = (slots + 63) / 64;
    summaryCount_ = (wordCount_ + 63) / 64;
    entries_ = new (std::nothrow) Entry[static_cast<std::size_t>(slots)]();
    buckets_ = new (std::nothrow) int32_t[bucketCount];
    freeWords_ = new (std::nothrow) uint64_t[static_cast<std::size_t>(wordCount_)]();
    summary_ = new (std::nothrow) uint64_t[static_cast<std::size_t>(summaryCount_)]();
    if (entries_ == nullptr || buckets_ == nullptr || freeWords_ == nullptr || summary_ == nullptr) {
        Release();
        return false;
    }
    slots_ = slots;
    for (uint32_t b = 0; b < bucketCount; ++b) buckets_[b] = -1;
    for (int32_t i = 0; i < slots; ++i) MarkFree(i, true);
    head_ = tail_ = -1;
    return true;
}

void WindowBook::Release() {
    delete[] entries_;
    delete[] buckets_;
    delete[] freeWords_;
    delete[] summary_;
    entries_ = nullptr;
    buckets_ = nullptr;
    freeWords_ = summary_ = nullptr;
    slots_ = wordCount_ = summaryCount_ = 0;
    head_ = tail_ = -1;
}

void WindowBook::MarkFree(int32_t index, bool isFree) {
    int32_t word = index / 64;
    uint64_t bit = uint64_t{1} << (index % 64);
    if (isFree) {
        freeWords_[word] |= bit;
        summary_[word / 64] |= uint64_t{1} << (word % 64);
    } else {
        freeWords_[word] &= ~bit;
        if (freeWords_[word] == 0) summary_[word / 64] &= ~(uint64_t{1} << (word % 64));
    }
}

int32_t WindowBook::LowestFree() const {
    for (int32_t s = 0; s < summaryCount_; ++s) {
        if (summary_[s] == 0) continue;
        int32_t word = s * 64 + std::countr_zero(summary_[s]);
        return word * 64 + std::countr_zero(freeWords_[word]);
    }
    return -1;
}

void WindowBook::Occupy(int32_t index, uint32_t sequenceId) {
    Entry& entry = entries_[index];
    MarkFree(index, false);
    ++entry.generation;
    entry.sequenceId = sequenceId;
    uint32_t bucket = Bucket(sequenceId);
    entry.chainNext = buckets_[bucket];
    buckets_[bucket] = index;
    entry.indexed = true;
}

void WindowBook::Unchain(int32_t index) {
    Entry& entry = entries_[index];
    if (!entry.indexed) return;
    int32_t* link = &buckets_[Bucket(entry.sequenceId)];
    while (*link != index) link = &entries_[*link].chainNext;
    *link = entry.chainNext;
    entry.chainNext = -1;
    entry.indexed = false;
}

void WindowBook::Free(int32_t index) {
    if (entries_[index].waiting) RemoveWaiting(index);
    Unchain(index);
    MarkFree(index, true);
}

int32_t WindowBook::FindBySequence(uint32_t sequenceId) const {
    // Several slots may carry one Sequence_Id (the application may name its own): the lowest
    // index among them answers.
    int32_t found = -1;
    for (int32_t i = buckets_[Bucket(sequenceId)]; i >= 0; i = entries_[i].chainNext) {
        if (entries_[i].sequenceId == sequenceId && (found < 0 || i < found)) found = i;
    }
    return found;
}

void WindowBook::PushWaitingBack(int32_t index) {
    Entry& entry = entries_[index];
    entry.waiting = true;
    entry.next = -1;
    entry.previous = tail_;
    if (tail_ >= 0) {
        entries_[tail_].next = index;
    } else {
        head_ = index;
    }
    tail_ = index;
}

void WindowBook::PushWaitingFront(int32_t index) {
    Entry& entry = entries_[index];
    entry.waiting = true;
    entry.previous = -1;
    entry.next = head_;
    if (head_ >= 0) {
        entries_[head_].previous = index;
    } else {
        tail_ = index;
    }
    head_ = index;
}

void WindowBook::RemoveWaiting(int32_t index) {
    Entry& entry = entries_[index];
    if (!entry.waiting) return;
    if (entry.previous >= 0) {
        entries_[entry.previous].next = entry.next;
    } else {
        head_ = entry.next;
    }
    if (entry.next >= 0) {
        entries_[entry.next].previous = entry.previous;
    } else {
        tail_ = entry.previous;
    }
    entry.previous = entry.next = -1;
    entry.waiting = false;
}

}  // namespace brenvik
