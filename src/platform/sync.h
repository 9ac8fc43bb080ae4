// Locks and signals with the semantics the engine is written against: critical sections that the
// holding thread may re-enter, manual-reset events, and a counting semaphore whose release
// reports the count before it. Setting, resetting and releasing cost no system call when no
// thread waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brenvik::platform {

// A re-entrant lock: a callback that calls back into the library on a thread that already
// holds it does not deadlock.
class Lock {
public:
    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

class LockGuard {
public:
    explicit LockGuard(Lock& lock) : lock_(lock) { lock_.Enter(); }
    ~LockGuard() { lock_.Leave(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& lock_;
};

// Stays signalled until reset; a set wakes every waiter.
class ManualResetEvent {
public:
    explicit ManualResetEvent(bool signalled) : signalled_(signalled) {}
    void Set();
    void Reset();
    // True when the event is signalled, at once or within timeoutMs.
    bool Wait(int timeoutMs);
    bool IsSet();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_;
    int waiters_ = 0;
};

// A counting semaphore with a maximum. Created without places; Reset gives it its count.
class Semaphore {
public:
    void Reset(int32_t initial, int32_t maximum);
    // True when a place was taken, at once or within timeoutMs.
    bool Wait(int timeoutMs);
    // Gives one place back; returns the count from before, or -1 when already at the maximum.
    int32_t Release();
    int32_t Count();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    int32_t count_ = 0;
    int32_t maximum_ = 0;
    int waiters_ = 0;
};

}  // namespace brenvik::platform
