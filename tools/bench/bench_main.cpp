// brenvik-bench: throughput, latency, CPU and memory of libbrenvik against a minimal in-process gateway.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brenvik.h"
#include "link_group_rows.h"

namespace {

// --- Wire constants the peer needs ----------------------------------------------------------------
constexpr uint32_t kConnect = 0x00000001;
constexpr uint32_t kConnectResp = 0x80000001;
constexpr uint32_t kSubmit = 0x00000004;
constexpr uint32_t kSubmitResp = 0x80000004;
constexpr uint32_t kDeliver = 0x00000005;
constexpr uint32_t kDeliverResp = 0x80000005;
constexpr size_t kHeaderSize = 12;
constexpr size_t kConnectRespLength = 30;
constexpr size_t kSubmitRespLength = 21;
constexpr size_t kContentLength = 20;
constexpr char kSubmitContent[] = "outbound bench 01234";
constexpr char kDeliverContent[] = "inbound bench 012345";
static_assert(sizeof kSubmitContent == kContentLength + 1 && sizeof kDeliverContent == kContentLength + 1);
constexpr size_t kDeliverLength = kHeaderSize + 8 + 21 + 10 + 1 + 1 + 1 + 21 + 1 + 1 + kContentLength + 8;
constexpr uint32_t kMaxTotalLength = 4096;  // anything longer means the stream lost its framing

// The peer keeps at most this many CMPP_DELIVER unacknowledged: the client's answers set the pace.
constexpr uint32_t kDeliverWindow = 64;
constexpr int32_t kInboundClientWindow = 64;  // the event queue then holds 128 records
constexpr int kStallMs = 15000;               // no progress for this long: the run is reported broken

uint32_t ReadU32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

void WriteU32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

void WriteHeader(uint8_t* at, uint32_t totalLength, uint32_t commandId, uint32_t sequenceId) {
    WriteU32(at, totalLength);
    WriteU32(at + 4, commandId);
    WriteU32(at + 8, sequenceId);
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ThreadCpuSeconds(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// --- The peer: one thread, one poll loop, one connection at a time -------------------------------
class BenchGateway {
public:
    BenchGateway() : in_(kInCapacity), out_(kOutCapacity) {}  // zero-filled, so resident before any run
    ~BenchGateway() { Stop(); }
    BenchGateway(const BenchGateway&) = delete;
    BenchGateway& operator=(const BenchGateway&) = delete;

    bool Start() {
        if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;  // ephemeral
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
        if (pthread_getcpuclockid(thread_.native_handle(), &cpuClock_) != 0) return false;
        return true;
    }

    void Stop() {
        if (thread_.joinable()) {
            stop_.store(true);
            Wake();
            thread_.join();
        }
        for (int fd : {connection_, listener_, wake_[0], wake_[1]}) {
            if (fd >= 0) ::close(fd);
        }
        connection_ = listener_ = wake_[0] = wake_[1] = -1;
    }

    uint16_t port() const { return port_; }
    double CpuSeconds() const { return ThreadCpuSeconds(cpuClock_); }

    // Asks the peer to send count more CMPP_DELIVER on the current connection.
    void SendDelivers(uint32_t count) {
        requested_.fetch_add(count);
        Wake();
    }

private:
    static constexpr size_t kInCapacity = 64 * 1024;
    // Room for the answers to one full read plus one top-up of deliveries, so a read never overflows.
    static constexpr size_t kOutCapacity = 2 * kInCapacity + kDeliverWindow * kDeliverLength;

    void Wake() {
        char byte = 1;
        ssize_t ignored = ::write(wake_[1], &byte, 1);  // a full pipe already wakes the loop
        (void)ignored;
    }

    void Run() {
        while (!stop_.load()) {
            pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {connection_, 0, 0}};
            nfds_t count = 2;
            if (connection_ >= 0) {
                // Reading stops while the answers of another full read would not fit.
                if (outEnd_ + kInCapacity <= kOutCapacity - kDeliverWindow * kDeliverLength) {
                    fds[2].events |= POLLIN;
                }
                if (outEnd_ > 0) fds[2].events |= POLLOUT;
                count = 3;
            }
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) {
                char drain[64];
                while (::read(wake_[0], drain, sizeof drain) > 0) {
                }
                deliversLeft_ += requested_.exchange(0);
                TopUpDelivers();
                if (!Flush()) DropConnection();
            }
            if (fds[1].revents != 0) Accept();
            if (count == 3 && connection_ >= 0 && fds[2].revents != 0) {
                bool alive = true;
                if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) alive = ReadAndAnswer();
                if (alive) alive = Flush();
                if (!alive) DropConnection();
            }
        }
    }

    void Accept() {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        DropConnection();  // a new login replaces the old link
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connection_ = fd;
    }

    void DropConnection() {
        if (connection_ >= 0) ::close(connection_);
        connection_ = -1;
        inEnd_ = outEnd_ = 0;
        deliversLeft_ = inFlight_ = 0;
    }

    // One read, every whole packet in it answered, the answers gathered for a single send.
    bool ReadAndAnswer() {
        ssize_t got = ::recv(connection_, in_.data() + inEnd_, kInCapacity - inEnd_, 0);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        inEnd_ += static_cast<size_t>(got);
        size_t at = 0;
        while (inEnd_ - at >= kHeaderSize) {
            uint32_t length = ReadU32(&in_[at]);
            if (length < kHeaderSize || length > kMaxTotalLength) return false;
            if (inEnd_ - at < length) break;
            Answer(&in_[at]);
            at += length;
        }
        std::memmove(in_.data(), in_.data() + at, inEnd_ - at);
        inEnd_ -= at;
        TopUpDelivers();
        return true;
    }

    void Answer(const uint8_t* packet) {
        uint32_t command = ReadU32(packet + 4);
        uint32_t sequence = ReadU32(packet + 8);
        uint8_t* at = out_.data() + outEnd_;
        if (command == kConnect) {
            // Status 0, an all-zero AuthenticatorISMG, Version 2.0.
            std::memset(at, 0, kConnectRespLength);
            WriteHeader(at, kConnectRespLength, kConnectResp, sequence);
            at[kConnectRespLength - 1] = 0x20;
            outEnd_ += kConnectRespLength;
        } else if (command == kSubmit) {
            WriteHeader(at, kSubmitRespLength, kSubmitResp, sequence);
            uint64_t msgId = nextMsgId_++;
            WriteU32(at + 12, static_cast<uint32_t>(msgId >> 32));
            WriteU32(at + 16, static_cast<uint32_t>(msgId));
            at[20] = 0;  // Result: accepted
            outEnd_ += kSubmitRespLength;
        } else if (command == kDeliverResp) {
            if (inFlight_ > 0) --inFlight_;
        }
    }

    void TopUpDelivers() {
        while (deliversLeft_ > 0 && inFlight_ < kDeliverWindow && outEnd_ + kDeliverLength <= kOutCapacity) {
            uint8_t* at = out_.data() + outEnd_;
            std::memset(at, 0, kDeliverLength);
            uint32_t sequence = nextSequence_++;
            WriteHeader(at, static_cast<uint32_t>(kDeliverLength), kDeliver, sequence);
            uint8_t* body = at + kHeaderSize;
            WriteU32(body, 0x00010000);  // Msg_Id, upper half
            WriteU32(body + 4, sequence);
            // Msg_Fmt 0 (ASCII) and Registered_Delivery 0 (a message, not a report) stay zero.
            std::memcpy(body + 8, "10690000", 8);       // Dest_Id
            std::memcpy(body + 42, "13800138000", 11);  // Src_terminal_Id
            body[64] = static_cast<uint8_t>(kContentLength);
            std::memcpy(body + 65, kDeliverContent, kContentLength);
            outEnd_ += kDeliverLength;
            --deliversLeft_;
            ++inFlight_;
        }
    }

    bool Flush() {
        if (connection_ < 0 || outEnd_ == 0) return true;
        ssize_t sent = ::send(connection_, out_.data(), outEnd_, MSG_NOSIGNAL);
        if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        std::memmove(out_.data(), out_.data() + sent, outEnd_ - static_cast<size_t>(sent));
        outEnd_ -= static_cast<size_t>(sent);
        return true;
    }

    int wake_[2] = {-1, -1};
    int listener_ = -1;
    int connection_ = -1;
    uint16_t port_ = 0;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    size_t inEnd_ = 0;
    size_t outEnd_ = 0;
    uint64_t nextMsgId_ = 1;
    uint32_t nextSequence_ = 1;
    uint32_t deliversLeft_ = 0;
    uint32_t inFlight_ = 0;
    std::atomic<uint32_t> requested_{0};
    std::atomic<bool> stop_{false};
    clockid_t cpuClock_{};
    std::thread thread_;
};

// --- Process figures ----------------------------------------------------------------------------
struct ProcessSample {
    double cpuSeconds = 0;  // user + sys of every thread
    long residentKb = 0;
    long anonymousKb = 0;  // resident but not file-backed: what allocations would raise
    double peerCpuSeconds = 0;
    int64_t atNs = 0;
};

// Resident and file-backed pages from /proc/self/statm, in KB.
void ReadStatm(long* residentKb, long* sharedKb) {
    *residentKb = *sharedKb = -1;
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return;
    long size = 0, resident = 0, shared = 0;
    if (std::fscanf(file, "%ld %ld %ld", &size, &resident, &shared) == 3) {
        long pageKb = sysconf(_SC_PAGESIZE) / 1024;
        *residentKb = resident * pageKb;
        *sharedKb = shared * pageKb;
    }
    std::fclose(file);
}

long PeakResidentKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

ProcessSample Sample(const BenchGateway& gateway) {
    ProcessSample sample;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    sample.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    long sharedKb = 0;
    ReadStatm(&sample.residentKb, &sharedKb);
    sample.anonymousKb = sample.residentKb - sharedKb;
    sample.peerCpuSeconds = gateway.CpuSeconds();
    sample.atNs = NowNs();
    return sample;
}

// --- Completion counting shared with the callbacks -------------------------------------------------
// The callback that brings the count to target records the time and wakes the main thread; every
// other event costs one atomic add.
struct Completion {
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> target{0};
    std::atomic<int32_t> bad{0};
    int64_t lastNs = 0;
    std::mutex mutex;
    std::condition_variable reached;
    bool done = false;

    void Arm(int32_t newTarget) {
        std::lock_guard hold(mutex);
        done = false;
        target.store(newTarget);
    }

    void Count(int64_t nowNs) {
        if (count.fetch_add(1, std::memory_order_acq_rel) + 1 == target.load(std::memory_order_acquire)) {
            std::lock_guard hold(mutex);
            lastNs = nowNs;
            done = true;
            reached.notify_one();
        }
    }

    // False when the count stopped moving for kStallMs.
    bool Wait() {
        std::unique_lock hold(mutex);
        int32_t seen = count.load();
        int64_t lastProgress = NowNs();
        while (!done) {
            reached.wait_for(hold, std::chrono::milliseconds(500));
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

// --- Outbound: CMPP_Submit to SubmitResultEvent -----------------------------------------------------
struct SubmitRun {
    Completion completion;
    std::vector<int64_t> stamps;  // per UserRef1: submit time, turned into the latency by the callback
};

void BRENVIK_CALL OnSubmitResult(void* user, const void* payload) {
    int64_t now = NowNs();
    auto* run = static_cast<SubmitRun*>(user);
    const auto* result = static_cast<const SubmitResultEvent*>(payload);
    if (result->ErrorCode != 0) run->completion.bad.fetch_add(1, std::memory_order_relaxed);
    int32_t ref = result->UserRef1;
    if (ref >= 0 && static_cast<size_t>(ref) < run->stamps.size()) run->stamps[ref] = now - run->stamps[ref];
    run->completion.Count(now);
}

struct SubmitFigures {
    bool complete = false;
    double perSecond = 0, meanUs = 0, p50Us = 0, p99Us = 0;
    double cpuUs = 0, peerCpuUs = 0;
    long retries = 0, failed = 0, peakKb = 0, growthKb = 0, anonGrowthKb = 0;
};

// Submits messages [begin, end), retrying while the window stays full. False on any other refusal.
bool SubmitRange(SubmitRun& run, SubmitRequest& request, int32_t begin, int32_t end, long* retries) {
    for (int32_t i = begin; i < end; ++i) {
        request.UserRef1 = i;
        for (int full = 0;;) {
            run.stamps[i] = NowNs();
            if (CMPP_Submit(&request) == 0) break;
            // Each refusal took 1000 ms: more than a few in a row means the responses stopped.
            if (request.ErrorCode != ERR_WINDOW_FULL || ++full * 1000 > kStallMs) {
                std::fprintf(stderr, "CMPP_Submit refused message %d: ErrorCode %d\n", i, request.ErrorCode);
                return false;
            }
            ++*retries;
        }
    }
    return true;
}

double Microseconds(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

SubmitFigures RunSubmit(BenchGateway& gateway, int32_t window, int32_t messages, int32_t warmUp) {
    SubmitFigures figures;
    SubmitRun run;
    run.stamps.assign(static_cast<size_t>(warmUp + messages), 0);  // touched now, not during the run

    int32_t login =
        CMPP_Startup(0, "901234", "bench-secret", "901234", "10690000", "", "127.0.0.1", gateway.port(), "",
                     0, window, 30, 3, 0, &run, nullptr, nullptr, OnSubmitResult);
    if (login != 0) {
        std::fprintf(stderr, "CMPP_Startup: %d\n", login);
        CMPP_Close();
        return figures;
    }
    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    std::strcpy(request.Dest_terminal_Id, "13900000000");
    std::memcpy(request.Msg_Content, kSubmitContent, kContentLength);
    request.Msg_Length = static_cast<int32_t>(kContentLength);

    // The warm-up faults in code, stacks and socket buffers, so the measured run shows steady state.
    long retries = 0;
    run.completion.Arm(warmUp);
    bool ok = SubmitRange(run, request, 0, warmUp, &retries) && run.completion.Wait();

    ProcessSample before = Sample(gateway);
    run.completion.Arm(warmUp + messages);
    retries = 0;
    int64_t firstNs = NowNs();
    ok = ok && SubmitRange(run, request, warmUp, warmUp + messages, &retries) && run.completion.Wait();
    ProcessSample after = Sample(gateway);
    CMPP_Close();
    if (!ok) return figures;

    int64_t elapsed = run.completion.lastNs - firstNs;
    figures.complete = true;
    figures.perSecond = elapsed > 0 ? messages / (static_cast<double>(elapsed) * 1e-9) : 0;
    auto latencies = run.stamps.begin() + warmUp;
    double sum = 0;
    for (auto it = latencies; it != run.stamps.end(); ++it) sum += static_cast<double>(*it);
    figures.meanUs = sum / messages / 1000.0;
    std::sort(latencies, run.stamps.end());
    figures.p50Us = Microseconds(latencies[messages / 2]);
    figures.p99Us = Microseconds(latencies[std::min<int64_t>(messages - 1, int64_t{messages} * 99 / 100)]);
    figures.cpuUs = (after.cpuSeconds - before.cpuSeconds) * 1e6 / messages;
    figures.peerCpuUs = (after.peerCpuSeconds - before.peerCpuSeconds) * 1e6 / messages;
    figures.retries = retries;
    figures.failed = run.completion.bad.load();
    figures.peakKb = PeakResidentKb();
    figures.growthKb = after.residentKb - before.residentKb;
    figures.anonGrowthKb = after.anonymousKb - before.anonymousKb;
    return figures;
}

// --- Inbound: CMPP_DELIVER to DeliverEvent ----------------------------------------------------------
void CheckDeliver(const DeliverEvent& event, Completion& completion) {
    if (event.Msg_Length != static_cast<int32_t>(kContentLength) ||
        std::memcmp(event.Msg_Content, kDeliverContent, kContentLength) != 0) {
        completion.bad.fetch_add(1, std::memory_order_relaxed);
    }
}

void BRENVIK_CALL OnDeliver(void* user, const void* payload) {
    auto* completion = static_cast<Completion*>(user);
    CheckDeliver(*static_cast<const DeliverEvent*>(payload), *completion);
    completion->Count(NowNs());
}

// Takes events with CMPP_Deliver until the completion's target; false when the events stopped.
bool PollUntilTarget(Completion& completion) {
    DeliverEvent deliver;
    ReportEvent report;
    SubmitResultEvent result;
    int idle = 0;
    while (completion.count.load(std::memory_order_relaxed) < completion.target.load()) {
        int32_t type = -1;
        if (CMPP_Deliver(&type, &deliver, &report, &result) != 0) {
            if (++idle * 1000 > kStallMs) return false;  // each empty poll waited 1000 ms
            continue;
        }
        idle = 0;
        if (type == CMPP_EVENT_DELIVER) {
            CheckDeliver(deliver, completion);
        } else {
            completion.bad.fetch_add(1, std::memory_order_relaxed);
        }
        completion.Count(NowNs());
    }
    return true;
}

struct InboundFigures {
    bool complete = false;
    double perSecond = 0, cpuUs = 0, peerCpuUs = 0;
    long bad = 0, peakKb = 0, growthKb = 0, anonGrowthKb = 0;
};

InboundFigures RunInbound(BenchGateway& gateway, bool polling, int32_t delivers, int32_t warmUp) {
    InboundFigures figures;
    Completion completion;
    int32_t login = CMPP_Startup(0, "901234", "bench-secret", "901234", "10690000", "", "127.0.0.1",
                                 gateway.port(), "", 0, kInboundClientWindow, 30, 3, 7, &completion,
                                 polling ? nullptr : OnDeliver, nullptr, nullptr);
    if (login != 0) {
        std::fprintf(stderr, "CMPP_Startup: %d\n", login);
        CMPP_Close();
        return figures;
    }
    auto receive = [&](int32_t count) {
        completion.Arm(completion.count.load() + count);
        gateway.SendDelivers(static_cast<uint32_t>(count));
        return polling ? PollUntilTarget(completion) : completion.Wait();
    };
    bool ok = receive(warmUp);
    ProcessSample before = Sample(gateway);
    ok = ok && receive(delivers);
    ProcessSample after = Sample(gateway);
    CMPP_Close();
    if (!ok) return figures;

    int64_t elapsed = completion.lastNs - before.atNs;
    figures.complete = true;
    figures.perSecond = elapsed > 0 ? delivers / (static_cast<double>(elapsed) * 1e-9) : 0;
    figures.cpuUs = (after.cpuSeconds - before.cpuSeconds) * 1e6 / delivers;
    figures.peerCpuUs = (after.peerCpuSeconds - before.peerCpuSeconds) * 1e6 / delivers;
    figures.bad = completion.bad.load();
    figures.peakKb = PeakResidentKb();
    figures.growthKb = after.residentKb - before.residentKb;
    figures.anonGrowthKb = after.anonymousKb - before.anonymousKb;
    return figures;
}

// --- Configuration and output -----------------------------------------------------------------------
int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);  // what nproc reports
}

std::string CpuModel() {
    FILE* file = std::fopen("/proc/cpuinfo", "r");
    if (file == nullptr) return "unknown";
    char line[256];
    std::string model = "unknown";
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "model name", 10) == 0) {
            const char* colon = std::strchr(line, ':');
            if (colon != nullptr) model = colon + 2;
            if (!model.empty() && model.back() == '\n') model.pop_back();
            break;
        }
    }
    std::fclose(file);
    return model;
}

struct Options {
    int32_t messages = 200000;
    int32_t delivers = 100000;
    int32_t window = 0;  // 0: every one of kWindows
};

bool ParseCount(const char* text, int32_t low, int32_t high, int32_t* value) {
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

int Usage(const char* program) {
    std::fprintf(
        stderr,
        "usage: %s [--messages N] [--window W] [--delivers M] [--quick]\n"
        "  --messages N  submissions per window size (default 200000)\n"
        "  --window W    only this window size, 1 to 65536 (default: 1, 16 and 64)\n"
        "  --delivers M  CMPP_DELIVER packets per inbound run (default 100000)\n"
        "  --quick       20000 submissions and 10000 deliveries, for smoke runs\n"
        "  --link-group HOST:PORT[:ACCOUNT:SECRET]  instead: the C++ LinkGroup of 1, 2 and 4 links\n"
        "                against that gateway (brenvik-sim), --messages per group, --window per link\n"
        "  --link-rate N each link of the groups sends at most N per second (the operator's rate)\n",
        program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // --quick only changes the defaults, so explicit counts win wherever they stand.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            options.messages = 20000;
            options.delivers = 10000;
        }
    }
    constexpr int32_t kMaxCount = 100000000;
    brenvik::bench::LinkGroupTarget linkGroup;
    bool linkGroupRows = false;
    int32_t linkRate = 0;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        bool hasValue = i + 1 < argc;
        if (flag == "--quick") continue;
        if (flag == "--messages" && hasValue && ParseCount(argv[i + 1], 1, kMaxCount, &options.messages)) {
            ++i;
        } else if (flag == "--delivers" && hasValue &&
                   ParseCount(argv[i + 1], 1, kMaxCount, &options.delivers)) {
            ++i;
        } else if (flag == "--window" && hasValue && ParseCount(argv[i + 1], 1, 65536, &options.window)) {
            ++i;
        } else if (flag == "--link-group" && hasValue &&
                   brenvik::bench::ParseLinkGroupTarget(argv[i + 1], &linkGroup)) {
            linkGroupRows = true;
            ++i;
        } else if (flag == "--link-rate" && hasValue && ParseCount(argv[i + 1], 1, kMaxCount, &linkRate)) {
            linkGroup.maxPerSecond = static_cast<uint32_t>(linkRate);
            ++i;
        } else {
            return Usage(argv[0]);
        }
    }
    if (linkGroupRows) {
        return brenvik::bench::RunLinkGroupRows(linkGroup, options.messages,
                                                options.window != 0 ? options.window : 64);
    }
    std::vector<int32_t> windows = {1, 16, 64};
    if (options.window != 0) windows = {options.window};
    int32_t submitWarmUp = std::min<int32_t>(2000, std::max<int32_t>(options.messages / 10, 100));
    int32_t deliverWarmUp = std::min<int32_t>(1000, std::max<int32_t>(options.delivers / 10, 100));

    BenchGateway gateway;
    if (!gateway.Start()) {
        std::perror("bench gateway");
        return 1;
    }
    std::printf("brenvik-bench: libbrenvik against a single-threaded gateway on 127.0.0.1:%u\n",
                gateway.port());
    std::printf("cores (nproc) %d, cpu %s\n", UsableCores(), CpuModel().c_str());
    std::printf("outbound: %d CMPP_SUBMIT of %zu content bytes per window, after %d warm-up\n",
                options.messages, kContentLength, submitWarmUp);
    std::printf(
        "inbound: %d CMPP_DELIVER of %zu content bytes, at most %u unacknowledged, after %d warm-up\n",
        options.delivers, kContentLength, kDeliverWindow, deliverWarmUp);
    std::printf(
        "cpu: user+sys of the whole process per message; peer: the gateway thread's share;\n"
        "client = cpu - peer. rss+: resident growth across the measured run, anon+: its part not\n"
        "backed by files (code paged in for the first time shows in rss+ only)\n\n");
    std::fflush(stdout);

    bool allComplete = true;
    std::printf("%-8s %10s %9s %9s %9s %8s %8s %8s %7s %6s %9s %6s %6s\n", "window", "msg/s", "mean us",
                "p50 us", "p99 us", "cpu us", "peer us", "client", "retries", "failed", "maxrss KB", "rss+",
                "anon+");
    for (int32_t window : windows) {
        SubmitFigures f = RunSubmit(gateway, window, options.messages, submitWarmUp);
        if (!f.complete) {
            std::printf("%-8d did not complete\n", window);
            allComplete = false;
            continue;
        }
        allComplete = allComplete && f.failed == 0;
        std::printf("%-8d %10.0f %9.1f %9.1f %9.1f %8.2f %8.2f %8.2f %7ld %6ld %9ld %6ld %6ld\n", window,
                    f.perSecond, f.meanUs, f.p50Us, f.p99Us, f.cpuUs, f.peerCpuUs, f.cpuUs - f.peerCpuUs,
                    f.retries, f.failed, f.peakKb, f.growthKb, f.anonGrowthKb);
        std::fflush(stdout);
    }

    std::printf("\n%-19s %10s %8s %8s %8s %6s %9s %6s %6s\n", "inbound", "events/s", "cpu us", "peer us",
                "client", "bad", "maxrss KB", "rss+", "anon+");
    for (bool polling : {false, true}) {
        const char* name = polling ? "CMPP_Deliver poll" : "DeliverCallback";
        InboundFigures f = RunInbound(gateway, polling, options.delivers, deliverWarmUp);
        if (!f.complete) {
            std::printf("%-19s did not complete\n", name);
            allComplete = false;
            continue;
        }
        allComplete = allComplete && f.bad == 0;
        std::printf("%-19s %10.0f %8.2f %8.2f %8.2f %6ld %9ld %6ld %6ld\n", name, f.perSecond, f.cpuUs,
                    f.peerCpuUs, f.cpuUs - f.peerCpuUs, f.bad, f.peakKb, f.growthKb, f.anonGrowthKb);
        std::fflush(stdout);
    }
    gateway.Stop();
    return allComplete ? 0 : 1;
}
