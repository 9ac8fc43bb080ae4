// Runs of libbrenvik for the benchmark. Threads are created before the measured span begins and
// wait at a gate, so their creation is not counted against the messages.
#include "library_runs.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_gateway.h"
#include "brenvik.h"

namespace bench {

namespace {

// Counts events up to a target; the one that reaches it wakes the waiting thread.
struct Completion {
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> target{0};
    std::atomic<long> rejected{0};
    int64_t lastNs = 0;
    std::mutex mutex;
    std::condition_variable reached;
    bool done = false;

    void Arm(int32_t newTarget) {
        std::lock_guard hold(mutex);
        done = false;
        target.store(newTarget);
    }

    void Count() {
        if (count.fetch_add(1, std::memory_order_acq_rel) + 1 == target.load(std::memory_order_acquire)) {
            std::lock_guard hold(mutex);
            lastNs = NowNs();
            done = true;
            reached.notify_all();
        }
    }

    bool Reached() { return count.load(std::memory_order_acquire) >= target.load(std::memory_order_acquire); }

    // False when the count stopped moving for kStallMs.
    bool Wait() {
        std::unique_lock hold(mutex);
        int32_t seen = count.load();
        int64_t lastProgress = NowNs();
        while (!done) {
            reached.wait_for(hold, std::chrono::milliseconds(200));
            int32_t now = count.load();
            if (now != seen) {
                seen = now;
                lastProgress = NowNs();
            } else if (NowNs() - lastProgress > int64_t{kStallMs} * 1000000) {
                return false;
            }
        }
        return true;
    }
};

// Opens once; every thread waiting at it goes.
class Gate {
public:
    void Wait() {
        std::unique_lock hold(mutex_);
        opened_.wait(hold, [this] { return open_; });
    }
    void Open() {
        std::lock_guard hold(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

void BRENVIK_CALL OnSubmitResult(void* user, const void* payload) {
    auto* completion = static_cast<Completion*>(user);
    if (static_cast<const SubmitResultEvent*>(payload)->ErrorCode != 0) completion->rejected.fetch_add(1);
    completion->Count();
}

void BRENVIK_CALL OnDeliver(void* user, const void* payload) {
    auto* completion = static_cast<Completion*>(user);
    const auto* event = static_cast<const DeliverEvent*>(payload);
    if (event->Msg_Length != static_cast<int32_t>(kContentLength) ||
        std::memcmp(event->Msg_Content, kDeliverContent, kContentLength) != 0) {
        completion->rejected.fetch_add(1);
    }
    completion->Count();
}

// Takes events with CMPP_Deliver until the target; false when they stopped coming.
bool Poll(Completion& completion) {
    DeliverEvent deliver;
    ReportEvent report;
    SubmitResultEvent result;
    int idle = 0;
    while (!completion.Reached()) {
        int32_t type = -1;
        if (CMPP_Deliver(&type, &deliver, &report, &result) != 0) {
            if (++idle * 1000 > kStallMs) return false;  // each empty poll waited 1000 ms
            continue;
        }
        idle = 0;
        bool good =
            (type == CMPP_EVENT_SUBMIT_RESULT && result.ErrorCode == 0) ||
            (type == CMPP_EVENT_DELIVER && deliver.Msg_Length == static_cast<int32_t>(kContentLength));
        if (!good) completion.rejected.fetch_add(1);
        completion.Count();
    }
    return true;
}

SubmitRequest BenchRequest() {
    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    std::strcpy(request.Dest_terminal_Id, "13900000000");
    std::memcpy(request.Msg_Content, kSubmitContent, kContentLength);
    request.Msg_Length = static_cast<int32_t>(kContentLength);
    return request;
}

// Submits count messages, retrying while the window stays full. False on any other refusal.
bool SubmitMany(int32_t count, std::atomic<long>& windowFull) {
    SubmitRequest request = BenchRequest();
    for (int32_t i = 0; i < count; ++i) {
        request.UserRef1 = i;
        for (int full = 0;;) {
            if (CMPP_Submit(&request) == 0) break;
            // Each refusal took 1000 ms: more than a few in a row means the responses stopped.
            if (request.ErrorCode != ERR_WINDOW_FULL || ++full * 1000 > kStallMs) {
                std::fprintf(stderr, "CMPP_Submit refused a message: ErrorCode %d\n", request.ErrorCode);
                return false;
            }
            windowFull.fetch_add(1);
        }
    }
    return true;
}

// One measured span: threads, then the sample, then the gate.
bool SubmitPhase(const SubmitSetup& setup, Completion& completion, int32_t messages, RunFigures* figures) {
    completion.Arm(completion.count.load() + messages);
    Gate gate;
    std::atomic<bool> ok{true};
    std::atomic<long> windowFull{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(setup.threads) + 1);
    for (int32_t t = 0; t < setup.threads; ++t) {
        int32_t share = messages / setup.threads + (t < messages % setup.threads ? 1 : 0);
        threads.emplace_back([&, share] {
            gate.Wait();
            if (!SubmitMany(share, windowFull)) ok = false;
        });
    }
    if (setup.polling) {
        threads.emplace_back([&] {
            gate.Wait();
            if (!Poll(completion)) ok = false;
        });
    }
    ProcessSample before = Sample();
    gate.Open();
    bool reached = completion.Wait();
    ProcessSample after = Sample();
    for (std::thread& thread : threads) thread.join();
    if (figures != nullptr) {
        figures->before = before;
        figures->after = after;
        figures->seconds = static_cast<double>(completion.lastNs - before.atNs) * 1e-9;
        figures->windowFull = windowFull.load();
    }
    return reached && ok.load();
}

}  // namespace

RunFigures RunLibrarySubmit(const SubmitSetup& setup) {
    RunFigures figures;
    Completion completion;
    int32_t login = CMPP_Startup(0, "901234", "bench-secret", "901234", "10690000", "", "127.0.0.1",
                                 setup.port, "", 0, setup.window, 30, 3, 0, &completion, nullptr, nullptr,
                                 setup.polling ? nullptr : OnSubmitResult);
    if (login != 0) {
        std::fprintf(stderr, "CMPP_Startup: %d\n", login);
        CMPP_Close();
        return figures;
    }
    // The warm-up faults in code, stacks and socket buffers, so the measured span is steady state.
    bool ok = SubmitPhase(setup, completion, setup.warmUp, nullptr);
    long rejectedBefore = completion.rejected.load();
    ok = ok && SubmitPhase(setup, completion, setup.messages, &figures);
    CMPP_Close();
    figures.complete = ok;
    figures.rejected = completion.rejected.load() - rejectedBefore;
    return figures;
}

RunFigures RunLibraryInbound(GatewayProcess& gateway, bool polling, int32_t warmUp, int32_t delivers) {
    RunFigures figures;
    Completion completion;
    int32_t login =
        CMPP_Startup(0, "901234", "bench-secret", "901234", "10690000", "", "127.0.0.1", gateway.port(), "",
                     0, 64, 30, 3, 7, &completion, polling ? nullptr : OnDeliver, nullptr, nullptr);
    if (login != 0) {
        std::fprintf(stderr, "CMPP_Startup: %d\n", login);
        CMPP_Close();
        return figures;
    }
    auto receive = [&](int32_t count, bool measured) {
        completion.Arm(completion.count.load() + count);
        ProcessSample before = Sample();
        gateway.SendDelivers(static_cast<uint32_t>(count));
        bool ok = polling ? Poll(completion) : completion.Wait();
        if (measured) {
            figures.after = Sample();
            figures.before = before;
            figures.seconds = static_cast<double>(completion.lastNs - before.atNs) * 1e-9;
        }
        return ok;
    };
    bool ok = receive(warmUp, false);
    long rejectedBefore = completion.rejected.load();
    ok = ok && receive(delivers, true);
    CMPP_Close();
    figures.complete = ok;
    figures.rejected = completion.rejected.load() - rejectedBefore;
    return figures;
}

RunFigures RunLibraryIdle(uint16_t port, int milliseconds) {
    RunFigures figures;
    int32_t login = CMPP_Startup(0, "901234", "bench-secret", "901234", "10690000", "", "127.0.0.1", port, "",
                                 0, 16, 30, 3, 0, nullptr, nullptr, nullptr, nullptr);
    if (login == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the start-up
        figures.before = Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        figures.after = Sample();
        figures.seconds = static_cast<double>(figures.after.atNs - figures.before.atNs) * 1e-9;
        figures.complete = true;
    }
    CMPP_Close();
    return figures;
}

}  // namespace bench
