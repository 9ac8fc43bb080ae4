// Bookkeeping beside the slot table that keeps the cost of one message independent of the window
// size: which slots are free (lowest index first), which wait to be sent (in the order stored),
// and which occupied slots carry a given Sequence_Id. It owns no slot contents and takes no
// lock; every call is made with windowLock held.
#pragma once

#include <cstdint>

namespace brenvik {

class WindowBook {
public:
    WindowBook() = default;
    ~WindowBook() { Release(); }
    WindowBook(const WindowBook&) = delete;
    WindowBook& operator=(const WindowBook&) = delete;

    // All slots free, none waiting. False when the storage cannot be had.
    bool Allocate(int32_t slots);
    void Release();

    // The free slot with the lowest index, or -1.
    int32_t LowestFree() const;
    // A slot becomes occupied by a new submission carrying this Sequence_Id word.
    void Occupy(int32_t index, uint32_t sequenceId);
    // A slot becomes free; it leaves the Sequence_Id index and, if it was there, the waiting list.
    void Free(int32_t index);
    // The occupied slot with the lowest index whose Sequence_Id word is this one, or -1.
    int32_t FindBySequence(uint32_t sequenceId) const;
    // Rises with every new submission in the slot, so a slot refilled meanwhile is told apart.
    uint32_t Generation(int32_t index) const { return entries_[index].generation; }

    // The waiting list: slots whose packet is still to be sent.
    bool NoneWaiting() const { return head_ < 0; }
    bool IsWaiting(int32_t index) const { return entries_[index].waiting; }
    int32_t FirstWaiting() const { return head_; }
    void PushWaitingBack(int32_t index);
    void PushWaitingFront(int32_t index);
    void RemoveWaiting(int32_t index);

private:
    struct Entry {
        uint32_t sequenceId = 0;
        uint32_t generation = 0;
        int32_t chainNext = -1;  // next occupied slot in the same Sequence_Id bucket
        int32_t previous = -1;   // neighbours in the waiting list
        int32_t next = -1;
        bool waiting = false;
        bool indexed = false;
    };

    uint32_t Bucket(uint32_t sequenceId) const { return (sequenceId * 0x9E3779B1u) >> bucketShift_; }
    void Unchain(int32_t index);
    void MarkFree(int32_t index, bool isFree);

    int32_t slots_ = 0;
    Entry* entries_ = nullptr;
    int32_t* buckets_ = nullptr;  // first slot of each Sequence_Id bucket, -1 when empty
    uint32_t bucketShift_ = 32;
    // Free slots as bits, one summary bit per word that has any: the lowest free slot is found
    // in a few word tests even for the largest window.
    uint64_t* freeWords_ = nullptr;
    uint64_t* summary_ = nullptr;
    int32_t wordCount_ = 0;
    int32_t summaryCount_ = 0;
    int32_t head_ = -1;
    int32_t tail_ = -1;
};

}  // namespace brenvik
