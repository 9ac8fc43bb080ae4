// One thread that serves many non-blocking sockets: readiness callbacks, timers and tasks posted
// from other threads, all run on that thread with none of the loop's locks held.
//
// A turn: wait for readiness (until the next timer, or not at all when work is pending); run the
// ready handles' callbacks; run the timers that were due when the turn began; run the tasks
// posted before; then call OnFlush once on each handle marked dirty in the turn, so that what a
// handle has to write goes out in one send per turn however many events produced it.
//
// Threads: Post and Stop from any thread. IoHandle and Timer calls on the loop's thread (from
// its callbacks or tasks), or while the loop is not running; a thread holding the loop's turn
// (TryEnterTurn) may use Timers and IoHandle::MarkDirty, but not Open, SetInterest or Close,
// whose poller belongs to the waiting thread. Handles and timers are destroyed before their loop.
//
// The loop holds its turn for everything it does except the wait. A thread that finds the loop
// waiting may take the turn for a moment and do a handle's work itself (a submission written on
// the submitter's thread), which spares the wake-up and the switch to the loop's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/loop/timer_heap.h"
#include "platform/poller.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace brenvik::engine::loop {

class EventLoop;

// What the owner of a socket implements; each call comes on the loop's thread.
class IoHandler {
public:
    // The socket can be read: bytes, the peer's close, or an error for the next receive to
    // report. Also called for an error or hang-up while the handle has no interest at all.
    virtual void OnReadable() = 0;
    // The socket can be written (with write interest only): a connect in progress has finished
    // (SocketConnectError says how) or the send buffer has room again.
    virtual void OnWritable() = 0;
    // Once at the end of a turn in which MarkDirty was called.
    virtual void OnFlush() {}

protected:
    ~IoHandler() = default;
};

// A socket registered with a loop. The socket stays its owner's: Close only unregisters it.
class IoHandle {
public:
    IoHandle(EventLoop& loop, IoHandler& handler) : loop_(loop), handler_(handler) {}
    ~IoHandle() { Close(); }
    IoHandle(const IoHandle&) = delete;
    IoHandle& operator=(const IoHandle&) = delete;

    // Registers the socket with an interest (platform::kPollRead | kPollWrite, or 0). False when
    // already open or the system refused.
    bool Open(platform::SocketHandle socket, uint32_t interest);
    bool SetInterest(uint32_t interest);
    uint32_t Interest() const { return interest_; }
    // Asks for OnFlush at the end of this turn; marking again in the same turn changes nothing.
    // Marked during OnFlush itself, it is flushed in the next turn, which then does not wait.
    void MarkDirty();
    // Unregisters: no callback of this handle runs after it, not even one already due in this
    // turn. Before the socket is closed.
    void Close();
    bool IsOpen() const { return socket_ != platform::kInvalidSocket; }
    platform::SocketHandle Socket() const { return socket_; }
    EventLoop& Loop() const { return loop_; }

private:
    friend class EventLoop;
    EventLoop& loop_;
    IoHandler& handler_;
    platform::SocketHandle socket_ = platform::kInvalidSocket;
    uint32_t interest_ = 0;
    bool dirty_ = false;
};

// A deadline on the loop's clock (platform::MonotonicUs). Re-arming an armed timer moves it.
class Timer : private TimerNode {
public:
    Timer(EventLoop& loop, std::function<void()> callback) : loop_(loop), callback_(std::move(callback)) {}
    ~Timer() { Cancel(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // A deadline already past fires in the next turn, after the timers that were due before.
    void StartAt(int64_t deadlineUs);
    void StartAfter(int64_t delayUs);
    void Cancel();
    bool Armed() const { return TimerNode::Armed(); }
    int64_t DeadlineUs() const { return deadlineUs; }

private:
    friend class EventLoop;
    EventLoop& loop_;
    std::function<void()> callback_;
};

struct LoopOptions {
    // Room kept from the start, so that steady work allocates nothing.
    size_t expectedHandles = 64;
    size_t expectedTimers = 64;
    size_t expectedTasks = 64;
    // The longest wait with nothing due: work left in the loop's place (TryEnterTurn) wakes the
    // loop only for a deadline before the end of its wait.
    int64_t longestWaitUs = 1'000'000;
};

class EventLoop {
public:
    using Task = std::function<void()>;

    explicit EventLoop(const LoopOptions& options = {});
    // Stops the loop if it runs.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts the loop's thread. False when the poller or the thread could not be made, or the
    // loop was started before (a stopped loop is not started again).
    bool Start();
    // Ends the loop. From another thread: returns once the loop's thread has ended; tasks not
    // yet run are destroyed without running, and nothing of the loop runs after. From a
    // callback on the loop's thread: no further callback runs after the current one, and the
    // thread ends after it; the join is left to a later Stop or the destructor.
    void Stop();

    // Runs the task on the loop's thread, in posting order, in the current turn or the next.
    // False (the task dropped) once Stop was called. A task whose captures fit std::function's
    // own storage (two pointers) costs no allocation. The loop's thread is woken only when the
    // queue turns non-empty while it waits.
    bool Post(Task task);

    // From a thread that is no loop's: true when the loop was waiting for readiness or a timer
    // and the caller now holds the turn, in which it may arm timers and mark handles dirty (and
    // runs no application callback); false at once otherwise (the loop is busy, wants its turn
    // back, has waited less than idleForUs, or does not run). Each true is followed by LeaveTurn.
    bool TryEnterTurn(int64_t idleForUs = 0);
    // Gives the turn back and wakes the loop when the turn left it work its wait would not see
    // (a handle marked dirty, a timer due before the wait ends).
    void LeaveTurn();

    bool InLoopThread() const;
    // True on the thread of any loop: a wait there would hold up every handle of that loop.
    static bool InAnyLoopThread();
    // The clock reading taken when the current turn's waiting ended.
    int64_t NowUs() const { return nowUs_; }
    // Handles open on this loop, read from any thread (for spreading links over loops).
    size_t OpenHandles() const { return openHandles_.load(std::memory_order_relaxed); }

private:
    friend class IoHandle;
    friend class Timer;

    static void ThreadMain(void* self);
    void Run();
    int64_t WaitTimeoutUs();
    void Dispatch(int count);
    void RunTimers();
    void RunTasks();
    void Flush();
    bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
    void Forget(IoHandle* handle);

    platform::Poller poller_;
    platform::Thread thread_;
    TimerHeap timers_;
    std::vector<platform::PollEvent> events_;
    int dispatchNext_ = 0;  // events_[dispatchNext_, dispatchEnd_) are still to be handed on
    int dispatchEnd_ = 0;
    std::vector<IoHandle*> dirty_;
    std::vector<IoHandle*> flushing_;
    int64_t nowUs_ = 0;
    std::atomic<size_t> openHandles_{0};
    std::atomic<bool> stopping_{false};
    bool started_ = false;

    // Held by the loop's thread for its whole turn, and by a thread in the loop's place
    // (TryEnterTurn). idle_ says the loop let go of it to wait, and is cleared as soon as the wait
    // ends, before the loop takes the turn back, so a run of callers cannot keep it out.
    std::mutex turn_;
    std::atomic<bool> idle_{false};
    std::atomic<int64_t> idleSinceUs_{0};  // when the current wait began
    int64_t waitUntilUs_ = 0;              // when the loop's current wait ends by itself
    int64_t longestWaitUs_;

    platform::Lock postLock_;  // guards pending_ and, with stopping_, the acceptance of posts
    // Set under postLock_ once the loop has found no task and is about to wait: only then does a
    // post need to wake it (a busy loop looks at the queue before its next wait anyway).
    std::atomic<bool> waiting_{false};
    std::vector<Task> pending_;
    std::vector<Task> running_;  // the loop's thread only

    platform::Lock stopLock_;  // one joiner at a time
};

}  // namespace brenvik::engine::loop
