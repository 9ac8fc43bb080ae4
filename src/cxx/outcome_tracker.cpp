// Bookkeeping of submissions until every part has its outcome.
#include "cxx/outcome_tracker.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace brenvik {

namespace {
// Also the distance between two entries' parts: entry 2's begin at place 510. Tag leaves 8 bits
// for the part, so part numbers 0 to 254 all fit.
constexpr size_t kPartsPerEntry = 255;
}  // namespace

// No other thread may be in the tracker meanwhile: the entries are replaced or reset without any
// claim on them.
bool OutcomeTracker::Allocate(size_t entries) {
    next_.store(0, std::memory_order_relaxed);
    if (entries_ != nullptr && count_ == entries) {
        // A restart: the storage is reused, every entry free again.
        for (size_t i = 0; i < count_; ++i) {
            // The generation stays as it was. The next Acquire counts on from it, so a tag from
            // before the restart still finds no match.
            entries_[i].used.store(false, std::memory_order_relaxed);
            entries_[i].done.store(0, std::memory_order_relaxed);
        }
        return true;
    }
    // FreeParts gives the memory back without running destructors, which is only right while
    // PartOutcome needs none.
    static_assert(std::is_trivially_destructible_v<PartOutcome>);
    try {
        entries_ = std::make_unique<Entry[]>(entries);
    } catch (const std::bad_alloc&) {
        // With count_ at 0, Acquire returns -1 and Complete turns every tag away, so a failed call
        // leaves nothing that could be indexed.
        entries_.reset();
        count_ = 0;
        return false;
    }
    // Memory only, with no PartOutcome made in it yet: Acquire constructs the places a message
    // uses. The nothrow form reports failure as null, hence the test below instead of a catch.
    parts_.reset(static_cast<PartOutcome*>(
        ::operator new(entries* kPartsPerEntry * sizeof(PartOutcome), std::nothrow)));
    if (!parts_) {
        entries_.reset();
        count_ = 0;
        return false;
    }
    for (size_t i = 0; i < entries; ++i) entries_[i].parts = parts_.get() + i * kPartsPerEntry;
    count_ = entries;
    return true;
}

// Tries each entry at most once, beginning after the one last taken: with 4 entries and a start of
// 3 the order is 3, 0, 1, 2. next_ is only a hint, so two threads may start at the same place; the
// compare-and-swap decides which gets the entry. total must not exceed 255, or the parts would run
// into the next entry's places.
int32_t OutcomeTracker::Acquire(int64_t userRef, uint16_t total, std::string_view dest, int32_t heldEntry) {
    const size_t start = next_.load(std::memory_order_relaxed);
    for (size_t n = 0; n < count_; ++n) {
        const size_t index = (start + n) % count_;
        Entry& entry = entries_[index];
        bool free = false;
        // The plain load passes over taken entries without a costlier swap. Acquire order pairs
        // with the release store that gave the entry back, so its last holder is done with the
        // fields before they are overwritten here.
        if (entry.used.load(std::memory_order_relaxed) ||
            !entry.used.compare_exchange_strong(free, true, std::memory_order_acquire)) {
            continue;
        }
        // Kept to 23 bits so that it fits above the part's 8 bits in the tag's low half; after
        // 0x7FFFFF it goes back to 0.
        entry.generation.store((entry.generation.load(std::memory_order_relaxed) + 1) & 0x7FFFFF,
                               std::memory_order_relaxed);
        entry.userRef = userRef;
        entry.heldEntry = heldEntry;
        entry.total = total;
        entry.done.store(0, std::memory_order_relaxed);
        std::memset(entry.dest, 0, sizeof entry.dest);
        // Copies at most 32 of the 33 bytes, so a zero always remains at the end for View, which
        // reads dest as a C string.
        std::memcpy(entry.dest, dest.data(), dest.size() < 32 ? dest.size() : 32);
        for (uint16_t i = 0; i < total; ++i) new (&entry.parts[i]) PartOutcome{};
        next_.store(index + 1, std::memory_order_relaxed);
        return static_cast<int32_t>(index);
    }
    return -1;
}

// Entry 3 in generation 5, part 2, gives 3 in the high 32 bits and 5 * 256 + 2 = 1282 in the low
// ones. The caller must still hold the entry, or the generation may be a later user's.
uint64_t OutcomeTracker::Tag(int32_t entry, uint16_t part) const {
    const uint32_t generation =
        entries_[static_cast<size_t>(entry)].generation.load(std::memory_order_relaxed);
    return uint64_t{static_cast<uint32_t>(entry)} << 32 | (generation << 8 | part);
}

// Must run once for each part, since done counts calls and not distinct parts. With a total of 3
// the calls bring the count to 1, 2 and 3, and only the third returns the entry, so exactly one
// thread reports the message.
OutcomeTracker::Entry* OutcomeTracker::Record(Entry& entry, uint16_t part, int32_t error,
                                              std::optional<uint32_t> gatewayResult, uint64_t msgId,
                                              const char* text, size_t textLength) {
    PartOutcome& outcome = entry.parts[part];
    outcome.error = error;
    outcome.gatewayResult = gatewayResult;
    outcome.msgId = msgId;
    std::memset(outcome.msgIdText, 0, sizeof outcome.msgIdText);
    std::memcpy(outcome.msgIdText, text, textLength);
    // Parts may finish on different threads (one never stored, another answered): the thread
    // that counts the last sees every part's record.
    return entry.done.fetch_add(1, std::memory_order_acq_rel) + 1 == entry.total ? &entry : nullptr;
}

OutcomeTracker::Entry* OutcomeTracker::Complete(uint64_t tag, int32_t error,
                                                std::optional<uint32_t> gatewayResult,
                                                const char (&msgId)[20]) {
    const auto userRef1 = static_cast<int32_t>(tag >> 32);
    const auto index = static_cast<size_t>(userRef1);
    const auto part = static_cast<uint16_t>(tag & 0xFF);
    // The cast drops the entry's index and the shift drops the part: 1282 becomes 5 again.
    const auto generation = static_cast<uint32_t>(tag) >> 8;
    // The text of a 20-digit Msg_Id fills its field with no terminator.
    const size_t length = ::strnlen(msgId, sizeof msgId);
    uint64_t value = 0;
    // Expects decimal digits only; an empty text gives 0.
    for (size_t i = 0; i < length; ++i) value = value * 10 + static_cast<uint64_t>(msgId[i] - '0');
    if (userRef1 < 0 || index >= count_) return nullptr;
    Entry& entry = entries_[index];
    // A tag from an earlier use fails on the flag or the generation and is dropped before it can
    // add to the present message's count.
    if (!entry.used.load(std::memory_order_acquire) ||
        entry.generation.load(std::memory_order_relaxed) != generation || part >= entry.total) {
        return nullptr;
    }
    return Record(entry, part, error, gatewayResult, value, msgId, length);
}

// Unsent parts count towards the total like answered ones, so a message stored only in part still
// comes to its end. There is no generation check: the caller must be holding the entry.
OutcomeTracker::Entry* OutcomeTracker::CompleteUnsent(int32_t index, uint16_t part, int32_t error) {
    return Record(entries_[static_cast<size_t>(index)], part, error, std::nullopt, 0, "", 0);
}

// Only after the last use of a View of this entry, because another thread may take and overwrite
// it at once.
void OutcomeTracker::Release(Entry* entry) { entry->used.store(false, std::memory_order_release); }

void OutcomeTracker::ReleaseUnused(int32_t index) {
    entries_[static_cast<size_t>(index)].used.store(false, std::memory_order_release);
}

// Copies nothing: the number and the parts point into the entry. The message's error is that of
// its lowest-numbered failed part; later failures show only in parts.
SubmitResultView OutcomeTracker::View(const Entry& entry) {
    SubmitResultView view;
    view.userRef = entry.userRef;
    view.destTerminalId = std::string_view(entry.dest);
    view.parts = std::span<const PartOutcome>(entry.parts, entry.total);
    for (const PartOutcome& part : view.parts) {
        if (part.error != 0) {
            view.error = part.error;
            break;
        }
    }
    return view;
}

}  // namespace brenvik
