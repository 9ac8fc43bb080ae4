// The loop's turn, its handles and its timers.
#include "engine/loop/event_loop.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace brenvik::engine::loop {

namespace {

// The loop whose thread this is; nullptr on every other thread.
thread_local const EventLoop* currentLoop = nullptr;

constexpr int kEventBatch = 256;
constexpr int kTurnSpins = 100;

}  // namespace

// --- IoHandle ---------------------------------------------------------------------------------

bool IoHandle::Open(platform::SocketHandle socket, uint32_t interest) {
    if (IsOpen() || socket == platform::kInvalidSocket) return false;
    if (!loop_.poller_.Add(socket, interest, this)) return false;
    socket_ = socket;
    interest_ = interest;
    loop_.openHandles_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool IoHandle::SetInterest(uint32_t interest) {
    if (!IsOpen()) return false;
    if (interest == interest_) return true;
    if (!loop_.poller_.Modify(socket_, interest, this)) return false;
    interest_ = interest;
    return true;
}

void IoHandle::MarkDirty() {
    if (!IsOpen() || dirty_) return;
    dirty_ = true;
    loop_.dirty_.push_back(this);
}

void IoHandle::Close() {
    if (!IsOpen()) return;
    loop_.poller_.Remove(socket_);
    loop_.Forget(this);
    socket_ = platform::kInvalidSocket;
    interest_ = 0;
    dirty_ = false;
    loop_.openHandles_.fetch_sub(1, std::memory_order_relaxed);
}

// --- Timer ------------------------------------------------------------------------------------

void Timer::StartAt(int64_t deadlineUs) {
    // Never before the turn's own time: a timer armed during the timer pass then sorts after
    // every timer of that pass and waits for the next turn, so a timer re-armed from its own
    // callback at "now" cannot keep the loop in one turn.
    loop_.timers_.Arm(this, std::max(deadlineUs, loop_.nowUs_));
}

void Timer::StartAfter(int64_t delayUs) { StartAt(platform::MonotonicUs() + std::max<int64_t>(delayUs, 0)); }

void Timer::Cancel() { loop_.timers_.Cancel(this); }

// --- EventLoop --------------------------------------------------------------------------------

EventLoop::EventLoop(const LoopOptions& options)
    : longestWaitUs_(std::max<int64_t>(options.longestWaitUs, 1)) {
    events_.resize(kEventBatch);
    dirty_.reserve(options.expectedHandles);
    flushing_.reserve(options.expectedHandles);
    timers_.Reserve(options.expectedTimers);
    pending_.reserve(options.expectedTasks);
    running_.reserve(options.expectedTasks);
}

EventLoop::~EventLoop() {
    Stop();
    timers_.Clear();
    poller_.Close();
}

bool EventLoop::Start() {
    platform::LockGuard guard(stopLock_);
    if (started_ || Stopping()) return false;
    if (!poller_.Open()) return false;
    nowUs_ = platform::MonotonicUs();
    started_ = thread_.Start(&EventLoop::ThreadMain, this);
    return started_;
}

void EventLoop::Stop() {
    {
        platform::LockGuard guard(postLock_);
        stopping_.store(true, std::memory_order_release);
    }
    if (InLoopThread()) return;
    platform::LockGuard guard(stopLock_);
    if (!started_) return;
    poller_.Wake();
    thread_.Join();
    started_ = false;
    // Posts are refused from here on; what was queued goes without running.
    std::vector<Task> left;
    {
        platform::LockGuard postGuard(postLock_);
        left.swap(pending_);
    }
}

bool EventLoop::Post(Task task) {
    bool wake;
    {
        platform::LockGuard guard(postLock_);
        if (Stopping()) return false;
        wake = pending_.empty() && waiting_.load(std::memory_order_relaxed);
        pending_.push_back(std::move(task));
    }
    // The loop's own thread looks at the queue before it waits; the poller stays open until
    // the loop is destroyed, so a wake-up racing a Stop is harmless.
    if (wake && !InLoopThread()) poller_.Wake();
    return true;
}

bool EventLoop::TryEnterTurn(int64_t idleForUs) {
    if (currentLoop != nullptr || !idle_.load(std::memory_order_acquire)) return false;
    if (idleForUs > 0 && platform::MonotonicUs() - idleSinceUs_.load(std::memory_order_relaxed) < idleForUs)
        return false;
    if (!turn_.try_lock()) return false;
    // The wait may have ended between the look and the lock: the turn is the loop's again.
    if (!idle_.load(std::memory_order_acquire) || Stopping()) {
        turn_.unlock();
        return false;
    }
    return true;
}

void EventLoop::LeaveTurn() {
    const TimerNode* next = timers_.Top();
    const bool wake = !dirty_.empty() || (next != nullptr && next->deadlineUs < waitUntilUs_);
    turn_.unlock();
    // Harmless if the wait has ended meanwhile: the next wait returns at once and finds nothing.
    if (wake) poller_.Wake();
}

bool EventLoop::InLoopThread() const { return currentLoop == this; }

bool EventLoop::InAnyLoopThread() { return currentLoop != nullptr; }

void EventLoop::ThreadMain(void* self) { static_cast<EventLoop*>(self)->Run(); }

void EventLoop::Run() {
    currentLoop = this;
    std::unique_lock<std::mutex> turn(turn_);
    while (!Stopping()) {
        const int64_t timeoutUs = WaitTimeoutUs();
        int count;
        if (timeoutUs == 0) {
            count = poller_.Wait(events_.data(), static_cast<int>(events_.size()), 0);
        } else {
            idle_.store(true, std::memory_order_release);
            turn.unlock();
            count = poller_.Wait(events_.data(), static_cast<int>(events_.size()), timeoutUs);
            idle_.store(false, std::memory_order_release);
            // A thread in the loop's place is there for a submission's write: the loop waits
            // that out without sleeping, so that it needs no wake-up when it leaves either
            // (and sleeps for the turn only when that thread was itself put aside).
            bool locked = turn.try_lock();
            for (int spin = 0; !locked && spin < kTurnSpins; ++spin) {
                std::this_thread::yield();
                locked = turn.try_lock();
            }
            if (!locked) turn.lock();
        }
        waiting_.store(false, std::memory_order_relaxed);
        nowUs_ = platform::MonotonicUs();
        if (count > 0) Dispatch(count);
        RunTimers();
        RunTasks();
        Flush();
    }
    // Tasks swapped out but not run are destroyed here, on the loop's thread.
    running_.clear();
    currentLoop = nullptr;
}

int64_t EventLoop::WaitTimeoutUs() {
    if (Stopping() || !dirty_.empty()) return 0;
    {
        platform::LockGuard guard(postLock_);
        if (!pending_.empty()) return 0;
        // A post from here on wakes the wait; one before it is seen above.
        waiting_.store(true, std::memory_order_relaxed);
    }
    // The wait ends by itself within longestWaitUs_ (one wake-up a second costs next to nothing),
    // so that a deadline armed in the loop's place further off than that (a response time-out)
    // needs no wake-up: LeaveTurn wakes the loop only for one due before waitUntilUs_.
    const int64_t now = platform::MonotonicUs();
    idleSinceUs_.store(now, std::memory_order_relaxed);
    waitUntilUs_ = now + longestWaitUs_;
    const TimerNode* next = timers_.Top();
    if (next != nullptr && next->deadlineUs < waitUntilUs_) waitUntilUs_ = next->deadlineUs;
    return waitUntilUs_ > now ? waitUntilUs_ - now : 0;
}

void EventLoop::Dispatch(int count) {
    dispatchEnd_ = count;
    for (dispatchNext_ = 0; dispatchNext_ < dispatchEnd_ && !Stopping();) {
        platform::PollEvent& event = events_[dispatchNext_++];
        auto* handle = static_cast<IoHandle*>(event.token);
        if (handle == nullptr) continue;  // closed earlier in this turn
        uint32_t ready = event.ready;
        uint32_t interest = handle->interest_;
        bool failed = (ready & platform::kPollError) != 0;
        bool read =
            ((ready & platform::kPollRead) || failed) && ((interest & platform::kPollRead) || interest == 0);
        bool write = ((ready & platform::kPollWrite) || failed) && (interest & platform::kPollWrite);
        if (read) handle->handler_.OnReadable();
        // The read callback may have closed (and freed) the handle: Close clears its event.
        if (write && event.token == handle && !Stopping()) handle->handler_.OnWritable();
    }
    dispatchNext_ = dispatchEnd_ = 0;
}

void EventLoop::RunTimers() {
    // Only timers armed before the pass: one re-armed inside it waits for the next turn.
    uint64_t limit = timers_.NextSequence();
    while (!Stopping()) {
        TimerNode* top = timers_.Top();
        if (top == nullptr || top->deadlineUs > nowUs_ || top->sequence >= limit) return;
        timers_.Cancel(top);
        static_cast<Timer*>(top)->callback_();
    }
}

void EventLoop::RunTasks() {
    {
        platform::LockGuard guard(postLock_);
        if (pending_.empty()) return;
        running_.swap(pending_);
    }
    for (Task& task : running_) {
        if (Stopping()) break;
        task();
    }
    running_.clear();
}

void EventLoop::Flush() {
    if (dirty_.empty()) return;
    flushing_.swap(dirty_);
    for (IoHandle*& handle : flushing_) {
        if (Stopping()) break;
        IoHandle* current = handle;
        if (current == nullptr) continue;  // closed earlier in this flush
        current->dirty_ = false;
        current->handler_.OnFlush();
    }
    flushing_.clear();
}

// A closing handle leaves every list of the turn, so nothing of it runs after Close.
void EventLoop::Forget(IoHandle* handle) {
    for (int i = dispatchNext_; i < dispatchEnd_; ++i) {
        if (events_[i].token == handle) events_[i].token = nullptr;
    }
    // The event being handed on now, if it is this handle's (see Dispatch).
    if (dispatchNext_ > 0 && events_[dispatchNext_ - 1].token == handle)
        events_[dispatchNext_ - 1].token = nullptr;
    if (handle->dirty_) {
        std::replace(dirty_.begin(), dirty_.end(), handle, static_cast<IoHandle*>(nullptr));
    }
    std::replace(flushing_.begin(), flushing_.end(), handle, static_cast<IoHandle*>(nullptr));
}

}  // namespace brenvik::engine::loop
