// The window's bookkeeping: lowest free slot across the bit words of a large window, the lowest
// of several slots sharing a Sequence_Id, and a waiting list that keeps its order.
#include "engine/window_book.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenvik {
namespace {

constexpr int32_t kLargest = 65536;

TEST(WindowBook, LowestFreeSlotAcrossTheWholeWindow) {
    WindowBook book;
    ASSERT_TRUE(book.Allocate(kLargest));
    for (int32_t i = 0; i < kLargest; ++i) book.Occupy(i, static_cast<uint32_t>(i));
    EXPECT_EQ(book.LowestFree(), -1);
    for (int32_t freed : {65535, 4097, 64, 63}) {
        book.Free(freed);
        EXPECT_EQ(book.LowestFree(), freed);
    }
    book.Occupy(63, 1);
    EXPECT_EQ(book.LowestFree(), 64);
}

TEST(WindowBook, SharedSequenceIdFindsTheLowestOccupiedSlot) {
    WindowBook book;
    ASSERT_TRUE(book.Allocate(300));
    for (int32_t i = 0; i < 300; ++i) book.Occupy(i, 1000u + static_cast<uint32_t>(i));
    for (int32_t i : {250, 7, 120}) {
        book.Free(i);
        book.Occupy(i, 777);
    }
    EXPECT_EQ(book.FindBySequence(777), 7);
    book.Free(7);
    EXPECT_EQ(book.FindBySequence(777), 120);
    book.Free(120);
    book.Free(250);
    EXPECT_EQ(book.FindBySequence(777), -1);
    EXPECT_EQ(book.FindBySequence(1299), 299);
    EXPECT_EQ(book.FindBySequence(5000), -1);
}

TEST(WindowBook, WaitingListKeepsItsOrderAndForgetsFreedSlots) {
    WindowBook book;
    ASSERT_TRUE(book.Allocate(8));
    for (int32_t i = 0; i < 5; ++i) {
        book.Occupy(i, static_cast<uint32_t>(i));
        book.PushWaitingBack(i);
    }
    book.Free(2);              // answered while still waiting
    book.RemoveWaiting(0);     // taken by the sender ...
    book.PushWaitingFront(0);  // ... and put back first after a failed write
    std::vector<int32_t> order;
    while (!book.NoneWaiting()) {
        int32_t first = book.FirstWaiting();
        order.push_back(first);
        book.RemoveWaiting(first);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 3, 4}));
    uint32_t generation = book.Generation(1);
    book.Free(1);
    book.Occupy(1, 9);
    EXPECT_NE(book.Generation(1), generation);
}

}  // namespace
}  // namespace brenvik
