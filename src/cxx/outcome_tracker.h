// Submissions awaiting their outcome. Each Submit or SubmitText holds one entry from the first
// part stored until the last part's outcome is handed on; the parts are stored with a tag of the
// entry's index, generation and part, so an outcome finds its entry without a search and a stale
// outcome (an entry reused since) is ignored. Storage is allocated once, at start.
//
// No lock: an entry is taken by one compare-and-swap of its used flag and given back by a store,
// and its last part is known by a count of parts done. What an entry holds passes from the
// submitting thread to the one that reports its outcome through the engine's own hand-off of
// the submission; the link's submitting and receiving threads then do not meet on a mutex for
// every message.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "brenvik.h"
#include "brenvik/client.hpp"

namespace brenvik {

class OutcomeTracker {
public:
    struct Entry {
        std::atomic<uint32_t> generation{0};
        std::atomic<bool> used{false};
        int64_t userRef = 0;
        int32_t heldEntry = -1;  // a LinkGroup's entry for its own submissions, else -1
        uint16_t total = 0;
        std::atomic<uint16_t> done{0};
        char dest[33] = {};  // up to 32 characters on 3.0
        // 255 places in the tracker's part storage, of which a message uses its first total.
        PartOutcome* parts = nullptr;
    };
    static constexpr int32_t kStoreFailed = ERR_WINDOW_FULL;

    bool Allocate(size_t entries);
    // An entry for total parts, or -1 when every entry is in use.
    int32_t Acquire(int64_t userRef, uint16_t total, std::string_view dest, int32_t heldEntry = -1);
    // The tag a part is stored with in the engine.
    uint64_t Tag(int32_t entry, uint16_t part) const;
    // Records a part's outcome; returns the entry when that was its last, else nullptr.
    Entry* Complete(uint64_t tag, int32_t error, std::optional<uint32_t> gatewayResult,
                    const char (&msgId)[20]);
    // Records an outcome for a part that was never stored.
    Entry* CompleteUnsent(int32_t entry, uint16_t part, int32_t error);
    void Release(Entry* entry);
    void ReleaseUnused(int32_t entry);  // an entry whose first part could not be stored

    static SubmitResultView View(const Entry& entry);

private:
    Entry* Record(Entry& entry, uint16_t part, int32_t error, std::optional<uint32_t> gatewayResult,
                  uint64_t msgId, const char* text, size_t textLength);

    struct FreeParts {
        void operator()(PartOutcome* parts) const { ::operator delete(parts); }
    };
    std::unique_ptr<Entry[]> entries_;
    // Raw storage, written only where a message has parts: the pages of the 255 places that
    // short messages never reach are never touched, so an idle link costs none of them.
    std::unique_ptr<PartOutcome, FreeParts> parts_;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};  // where the search for a free entry starts
};

}  // namespace brenvik
