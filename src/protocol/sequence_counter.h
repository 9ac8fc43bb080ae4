// The Sequence_Id counter shared by every request the library sends and by GetSeqid.
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace brenvik {

class SequenceCounter {
public:
    explicit SequenceCounter(uint32_t initial) : sequenceCounter(initial) {}

    // The next Sequence_Id: one above the last, skipping 0 and 1 after 0xFFFFFFFF.
    uint32_t Next() {
        platform::LockGuard hold(sequenceLock);
        if (sequenceCounter == 0xFFFFFFFFu) sequenceCounter = 1;
        return ++sequenceCounter;
    }

    // The last number handed out (the seed before the first).
    uint32_t Last() {
        platform::LockGuard hold(sequenceLock);
        return sequenceCounter;
    }

    void SetLast(uint32_t value) {
        platform::LockGuard hold(sequenceLock);
        sequenceCounter = value;
    }

    // The seed taken at load: the local hour, month, minute and millisecond written with
    // "%d%d%d%d" and read back as one decimal number (9:05.042 in March gives 93542).
    static uint32_t SeedFromLocalTime();

    // The seed of a new client: the first of the process takes SeedFromLocalTime as it is; each
    // later one is moved a further 0x9E3779B9 along (odd, so n clients get n distinct seeds, and
    // about 2^32 / n apart), so clients made in the same millisecond, the links of one group,
    // do not draw the same numbers on connections of one account (Result 3: repeated number).
    static uint32_t SeedForNewClient();

private:
    platform::Lock sequenceLock;
    uint32_t sequenceCounter;
};

}  // namespace brenvik
