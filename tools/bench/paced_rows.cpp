// The paced rows of brenvik-bench: each link offered a fixed rate for a set time, the reference
// first, then the library, with the CPU and context switches of this process per message, the
// latency of each message (the reference's write to its answer; the library's Submit to its
// result) and the resident memory each link added.
#include "paced_rows.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "brenvik.h"
#include "brenvik/client.hpp"
#include "protocol/login_packets.h"
#include "protocol/submit_encoding.h"
#include "protocol/wire.h"

namespace brenvik::bench {

namespace {

constexpr uint32_t kConnect = 0x00000001;
constexpr uint32_t kSubmit = 0x00000004;
constexpr uint32_t kSubmitResp = 0x80000004;
constexpr uint32_t kDeliver = 0x00000005;
constexpr uint32_t kDeliverResp = 0x80000005;
constexpr uint32_t kActiveTest = 0x00000008;
constexpr uint32_t kActiveTestResp = 0x80000008;
constexpr size_t kHeader = 12;
constexpr int64_t kStallNs = 15'000'000'000;
constexpr char kText[] = "paced bench 01234567";

int64_t ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void SleepUntilNs(int64_t at) {
    timespec until{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

struct Usage {
    double cpuSeconds = 0;
    long switches = 0;
    long residentKb = 0;
};

Usage Sample() {
    Usage usage;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    usage.cpuSeconds = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                       static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) * 1e-6;
    usage.switches = self.ru_nvcsw + self.ru_nivcsw;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        long size = 0, resident = 0;
        if (std::fscanf(statm, "%ld %ld", &size, &resident) == 2)
            usage.residentKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
        std::fclose(statm);
    }
    return usage;
}

struct Figures {
    bool ok = false;
    int64_t offered = 0;
    int64_t accepted = 0;
    int64_t rejected = 0;    // answered with a Result other than 0
    int64_t windowFull = 0;  // sends that waited for a full window (reference) or Submit refusals
    int64_t reports = 0;
    double seconds = 0;  // first offer to last answer
    Usage before, started, after;
    std::vector<uint32_t> latencyUs;
    double submitUs = 0;     // the library's Submit call, mean wall time
    double submitCpuUs = 0;  // ... and the feeding thread's CPU per submission
};

double Percentile(std::vector<uint32_t>& values, double share) {
    if (values.empty()) return 0;
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at] / 1000.0;
}

void Print(const char* side, const PacedSetup& setup, Figures& f) {
    const double messages = static_cast<double>(f.accepted + f.rejected);
    const double per = messages > 0 ? 1.0 / messages : 0;
    const double p50 = Percentile(f.latencyUs, 0.50);
    const double p99 = Percentile(f.latencyUs, 0.99);
    const double asked = static_cast<double>(setup.links) * setup.ratePerLink;
    std::printf("  %-10s %9.0f %9.0f %6.1f %8.2f %7.3f %8.3f %8.3f %9.1f %8lld %8lld %9.2f %8.2f\n", side,
                static_cast<double>(f.offered) / setup.seconds, messages / f.seconds,
                messages / f.seconds / asked * 100, (f.after.cpuSeconds - f.started.cpuSeconds) * 1e6 * per,
                static_cast<double>(f.after.switches - f.started.switches) * per, p50, p99,
                static_cast<double>(f.started.residentKb - f.before.residentKb) / setup.links,
                static_cast<long long>(f.rejected), static_cast<long long>(f.windowFull), f.submitUs,
                f.submitCpuUs);
}

void PrintIdle(const char* side, const PacedSetup& setup, const Figures& f) {
    std::printf("  %-10s %11.4f %11.2f %11.3f %9.1f %8lld\n", side,
                (f.after.cpuSeconds - f.started.cpuSeconds) / f.seconds * 100,
                static_cast<double>(f.after.switches - f.started.switches) / f.seconds,
                static_cast<double>(f.after.switches - f.started.switches) / f.seconds / setup.links,
                static_cast<double>(f.started.residentKb - f.before.residentKb) / setup.links,
                static_cast<long long>(f.reports));
}

// --- The reference ------------------------------------------------------------------------------

bool Resolve(const std::string& host, uint16_t port, sockaddr_in* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    *address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    address->sin_port = htons(port);
    freeaddrinfo(found);
    return true;
}

bool WaitFor(int fd, short events, int ms) {
    pollfd entry{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&entry, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (entry.revents & (POLLERR | POLLNVAL)) == 0;
}

bool SendAll(int fd, const uint8_t* bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(fd, POLLOUT, 5000)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// A logged-in connection, or -1.
int Login(const LinkGroupTarget& target, const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, 5000))) {
        ::close(fd);
        return -1;
    }
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char timestamp[11];
    MakeTimestamp(local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, timestamp);
    char source[12] = {};
    std::memcpy(source, target.account.data(), std::min<size_t>(target.account.size(), 6));
    char secret[20] = {};
    std::memcpy(secret, target.secret.data(), std::min<size_t>(target.secret.size(), 19));
    uint8_t connect[39] = {};
    wire::WriteHeader(connect, sizeof connect, kConnect, 1);
    std::memcpy(connect + 12, source, 6);
    uint8_t digest[16];
    MakeAuthenticator(source, secret, timestamp, digest);
    std::memcpy(connect + 18, digest, 16);
    connect[34] = 0x20;
    wire::WriteU32(connect + 35, static_cast<uint32_t>(std::strtoul(timestamp, nullptr, 10)));
    uint8_t answer[30];
    size_t have = 0;
    bool ok = SendAll(fd, connect, sizeof connect);
    while (ok && have < sizeof answer) {
        ok = WaitFor(fd, POLLIN, 5000);
        const ssize_t got = ok ? ::recv(fd, answer + have, sizeof answer - have, 0) : -1;
        if (got > 0)
            have += static_cast<size_t>(got);
        else if (!(got < 0 && (errno == EAGAIN || errno == EINTR)))
            ok = false;
    }
    if (!ok || wire::ReadU32(answer + 4) != 0x80000001 || answer[12] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> SubmitTemplate(const LinkGroupTarget& target, bool reports) {
    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.Dest_terminal_Id, "13900000000", 11);
    std::memcpy(request.Msg_Content, kText, sizeof kText - 1);
    request.Msg_Length = sizeof kText - 1;
    request.Registered_Delivery = reports ? 1 : 0;
    request.Pk_total = request.Pk_number = 1;
    char msgSrc[12] = {};
    std::memcpy(msgSrc, target.account.data(), std::min<size_t>(target.account.size(), 6));
    char srcId[24] = {};
    SubmitDefaults defaults{msgSrc, srcId, [](void*) { return uint32_t{2}; }, nullptr};
    SubmitSlot slot;
    if (EncodeSubmit(slot, request, defaults) != 0) return {};
    return std::vector<uint8_t>(slot.Packet, slot.Packet + SlotPacketLength(slot));
}

struct RefLink {
    int fd = -1;
    uint32_t sequence = 2;
    int32_t outstanding = 0;
    size_t have = 0;
    uint8_t in[16384];
    int64_t sentNs[256];  // by Sequence_Id, the window being at most 256
};

// Reads what the link has, answers DELIVER and ACTIVE_TEST, and counts SUBMIT_RESP.
bool Drain(RefLink& link, Figures& f) {
    for (;;) {
        const ssize_t got = ::recv(link.fd, link.in + link.have, sizeof link.in - link.have, 0);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        link.have += static_cast<size_t>(got);
        const int64_t now = NowNs();
        size_t at = 0;
        uint8_t replies[4096];
        size_t replyLength = 0;
        while (link.have - at >= kHeader) {
            const uint32_t length = wire::ReadU32(link.in + at);
            if (length < kHeader || length > 4096) return false;
            if (link.have - at < length) break;
            const uint8_t* packet = link.in + at;
            const uint32_t command = wire::ReadU32(packet + 4);
            const uint32_t sequence = wire::ReadU32(packet + 8);
            if (command == kSubmitResp && length >= 21) {
                --link.outstanding;
                f.latencyUs.push_back(static_cast<uint32_t>((now - link.sentNs[sequence % 256]) / 1000));
                (packet[20] == 0 ? f.accepted : f.rejected) += 1;
            } else if ((command == kDeliver && length >= 20) || command == kActiveTest) {
                if (replyLength + 21 > sizeof replies) {
                    if (!SendAll(link.fd, replies, replyLength)) return false;
                    replyLength = 0;
                }
                uint8_t* reply = replies + replyLength;
                if (command == kDeliver) {
                    wire::WriteHeader(reply, 21, kDeliverResp, sequence);
                    std::memcpy(reply + 12, packet + 12, 8);  // the Msg_Id
                    reply[20] = 0;
                    replyLength += 21;
                    ++f.reports;
                } else {
                    wire::WriteHeader(reply, 13, kActiveTestResp, sequence);
                    reply[12] = 0;
                    replyLength += 13;
                }
            }
            at += length;
        }
        std::memmove(link.in, link.in + at, link.have - at);
        link.have -= at;
        if (replyLength > 0 && !SendAll(link.fd, replies, replyLength)) return false;
    }
}

Figures RunReference(const LinkGroupTarget& target, const PacedSetup& setup) {
    Figures f;
    sockaddr_in address{};
    std::vector<uint8_t> packet = SubmitTemplate(target, setup.reports);
    if (packet.empty() || !Resolve(target.host, target.port, &address)) return f;
    const int32_t window = std::min<int32_t>(setup.window, 256);
    const int64_t total = setup.idle ? 0 : int64_t{setup.links} * setup.ratePerLink * setup.seconds;
    f.latencyUs.reserve(static_cast<size_t>(total));
    f.before = Sample();
    std::vector<std::unique_ptr<RefLink>> links;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < setup.links; ++i) {
        auto link = std::make_unique<RefLink>();
        link->fd = Login(target, address);
        if (link->fd < 0) {
            std::fprintf(stderr, "paced reference: link %d did not log in\n", i);
            for (auto& l : links) ::close(l->fd);
            ::close(ep);
            return f;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, link->fd, &event);
        links.push_back(std::move(link));
    }
    f.started = Sample();
    const double intervalNs = 1e9 / (static_cast<double>(setup.links) * setup.ratePerLink);
    const int64_t start = NowNs();
    int64_t next = 0, lastProgress = start, lastDone = 0;
    bool ok = true;
    bool waiting = false;  // the next send waits for an answer to make room in its window
    epoll_event events[64];
    if (setup.idle) {
        // Nothing offered: the loop wakes only for what the gateway sends.
        const int64_t end = start + int64_t{setup.seconds} * 1'000'000'000;
        for (int64_t now = NowNs(); ok && now < end; now = NowNs()) {
            const int n = epoll_wait(ep, events, 64, static_cast<int>((end - now + 999'999) / 1'000'000));
            for (int i = 0; i < n && ok; ++i) ok = Drain(*links[events[i].data.u32], f);
        }
    }
    while (ok && !setup.idle) {
        const int64_t now = NowNs();
        // Every send that is due, in turn over the links, each on the grid of its own rate.
        while (next < total && start + static_cast<int64_t>(static_cast<double>(next) * intervalNs) <= now) {
            RefLink& link = *links[static_cast<size_t>(next % setup.links)];
            if (link.outstanding >= window) {
                if (!waiting) ++f.windowFull;
                waiting = true;
                break;  // it goes once an answer made room: the loop sleeps until one comes
            }
            waiting = false;
            const uint32_t sequence = link.sequence++;
            wire::WriteU32(packet.data() + 8, sequence);
            link.sentNs[sequence % 256] = NowNs();
            ++link.outstanding;
            ok = SendAll(link.fd, packet.data(), packet.size());
            ++next;
            ++f.offered;
        }
        const int64_t done = f.accepted + f.rejected;
        if (next >= total && done >= total) break;
        if (done != lastDone) lastDone = done, lastProgress = now;
        if (now - lastProgress > kStallNs) {
            std::fprintf(stderr, "paced reference: stalled at %lld of %lld answers\n",
                         static_cast<long long>(done), static_cast<long long>(total));
            ok = false;
            break;
        }
        int timeoutMs = 100;
        if (next < total && !waiting) {
            const int64_t due = start + static_cast<int64_t>(static_cast<double>(next) * intervalNs);
            timeoutMs = due <= now ? 0 : static_cast<int>((due - now + 999'999) / 1'000'000);
        }
        const int n = epoll_wait(ep, events, 64, timeoutMs);
        for (int i = 0; i < n && ok; ++i) ok = Drain(*links[events[i].data.u32], f);
    }
    f.seconds = static_cast<double>(NowNs() - start) * 1e-9;
    f.after = Sample();
    for (auto& link : links) ::close(link->fd);
    ::close(ep);
    f.ok = ok;
    return f;
}

// --- The library --------------------------------------------------------------------------------

Figures RunLibrary(const LinkGroupTarget& target, const PacedSetup& setup) {
    Figures f;
    const int64_t total = setup.idle ? 0 : int64_t{setup.links} * setup.ratePerLink * setup.seconds;
    std::vector<int64_t> sentNs(static_cast<size_t>(total), 0);
    std::vector<uint32_t> latencies(static_cast<size_t>(total), 0);
    std::atomic<int64_t> accepted{0}, rejected{0}, reports{0}, recorded{0};
    Options options;
    options.host = target.host;
    options.port = target.port;
    options.account = target.account;
    options.secret = target.secret;
    options.window = setup.window;
    options.maxPerSecond = setup.ratePerLink;
    options.sendBurst = setup.sendBurst;
    options.responseTimeout = std::chrono::seconds(30);
    options.onSubmitResult = [&](const SubmitResultView& view) {
        const int64_t at = NowNs();
        if (view.userRef >= 0 && view.userRef < total) {
            const int64_t slot = recorded.fetch_add(1, std::memory_order_relaxed);
            latencies[static_cast<size_t>(slot)] =
                static_cast<uint32_t>((at - sentNs[static_cast<size_t>(view.userRef)]) / 1000);
        }
        (view.error == 0 ? accepted : rejected).fetch_add(1, std::memory_order_relaxed);
    };
    options.onReport = [&](const ReportView&) { reports.fetch_add(1, std::memory_order_relaxed); };
    options.onDeliver = [&](const DeliverView&) {};
    f.before = Sample();
    std::unique_ptr<LinkGroup> group;
    std::vector<std::unique_ptr<Client>> clients;
    bool ok = true;
    if (setup.group) {
        group = std::make_unique<LinkGroup>(options, setup.links);
        for (const StartOutcome& outcome : group->Start()) ok = ok && outcome.result == StartResult::Accepted;
    } else {
        for (int i = 0; i < setup.links && ok; ++i) {
            clients.push_back(std::make_unique<Client>(options));
            ok = clients.back()->Start().result == StartResult::Accepted;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "paced library: a link did not log in\n");
        return f;
    }
    f.started = Sample();
    static const uint8_t kContent[] = "paced bench 01234567";
    Message message;
    message.to = "13900000000";
    message.content = std::span<const uint8_t>(kContent, sizeof kContent - 1);
    message.statusReport = setup.reports;
    const double intervalNs = 1e9 / (static_cast<double>(setup.links) * setup.ratePerLink);
    const int64_t start = NowNs();
    int64_t submitNs = 0;
    const int64_t feederCpu = ThreadCpuNs();
    for (int64_t k = 0; k < total && ok;) {
        const int64_t due = start + static_cast<int64_t>(static_cast<double>(k) * intervalNs);
        if (NowNs() < due) SleepUntilNs(due);
        message.userRef = k;
        const int64_t before = NowNs();
        sentNs[static_cast<size_t>(k)] = before;
        const SubmitError error = setup.group
                                      ? group->Submit(message)
                                      : clients[static_cast<size_t>(k % setup.links)]->Submit(message);
        submitNs += NowNs() - before;
        if (error == SubmitError::None) {
            ++k;
        } else if (error == SubmitError::WindowFull || error == SubmitError::Busy) {
            ++f.windowFull;
        } else {
            std::fprintf(stderr, "paced library: submit failed: %s\n", SubmitErrorText(error));
            ok = false;
        }
    }
    if (setup.idle) SleepUntilNs(start + int64_t{setup.seconds} * 1'000'000'000);
    f.submitCpuUs = static_cast<double>(ThreadCpuNs() - feederCpu) / 1000.0 /
                    static_cast<double>(std::max<int64_t>(1, total));
    f.offered = total;
    int64_t lastDone = -1, lastProgress = NowNs();
    while (ok) {
        const int64_t done = accepted.load() + rejected.load();
        if (done >= total) break;
        const int64_t now = NowNs();
        if (done != lastDone) lastDone = done, lastProgress = now;
        if (now - lastProgress > kStallNs) {
            std::fprintf(stderr, "paced library: stalled at %lld of %lld outcomes\n",
                         static_cast<long long>(done), static_cast<long long>(total));
            ok = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    f.seconds = static_cast<double>(NowNs() - start) * 1e-9;
    f.after = Sample();
    f.submitUs = static_cast<double>(submitNs) / 1000.0 /
                 static_cast<double>(std::max<int64_t>(1, total + f.windowFull));
    if (group) group->Close();
    for (auto& client : clients) client->Close();
    f.accepted = accepted.load();
    f.rejected = rejected.load();
    f.reports = reports.load();
    latencies.resize(static_cast<size_t>(std::min<int64_t>(recorded.load(), total)));
    f.latencyUs = std::move(latencies);
    f.ok = ok;
    return f;
}

int RunIdleRows(const LinkGroupTarget& target, const PacedSetup& setup) {
    std::printf("idle: %d links logged in to %s:%u for %d s, nothing offered; the library's links %s\n",
                setup.links, target.host.c_str(), target.port, setup.seconds,
                setup.group ? "one LinkGroup" : "separate Clients");
    std::printf("  %-10s %11s %11s %11s %9s %8s\n", "", "% of a core", "csw/s", "csw/s/link", "KB/link",
                "reports");
    std::printf(
        "  (%% of a core: user+sys of this process over the wait; csw/s: its context switches per second;\n"
        "  KB/link: resident memory each link added; reports: status reports received meanwhile)\n");
    Figures reference = RunReference(target, setup);
    if (!reference.ok) return 1;
    PrintIdle("reference", setup, reference);
    std::fflush(stdout);
    Figures library = RunLibrary(target, setup);
    if (!library.ok) return 1;
    PrintIdle("library", setup, library);
    return 0;
}

}  // namespace

int RunPacedRows(const LinkGroupTarget& target, const PacedSetup& setup) {
    if (setup.idle) return RunIdleRows(target, setup);
    std::printf(
        "paced: %d links x %u msg/s for %d s to %s:%u, window %d, status reports %s; the library's links "
        "%s,\n"
        "maxPerSecond %u, sendBurst %d, fed by one thread\n",
        setup.links, setup.ratePerLink, setup.seconds, target.host.c_str(), target.port, setup.window,
        setup.reports ? "on" : "off", setup.group ? "one LinkGroup" : "separate Clients", setup.ratePerLink,
        setup.sendBurst);
    std::printf("  %-10s %9s %9s %6s %8s %7s %8s %8s %9s %8s %8s %9s %8s\n", "", "offered/s", "carried/s",
                "% NxR", "cpu us", "csw", "p50 ms", "p99 ms", "KB/link", "result!0", "held", "submit us",
                "feed cpu");
    std::printf(
        "  (%% NxR: carried over links x rate; cpu us: user+sys of this process per message; csw: its\n"
        "  context switches per message; p50, p99: the reference's write to answer, the library's Submit to\n"
        "  result; KB/link: resident memory each link added; result!0: answers with a Result other than 0,\n"
        "  such as 8 from a per-second gateway; held: sends the reference held for a full window, Submits\n"
        "  refused; submit us: one Submit's wall time; feed cpu: the feeding thread's CPU per submission)\n");
    Figures reference = RunReference(target, setup);
    if (!reference.ok) return 1;
    Print("reference", setup, reference);
    std::fflush(stdout);
    Figures library = RunLibrary(target, setup);
    if (!library.ok) return 1;
    Print("library", setup, library);
    const double refCpu = (reference.after.cpuSeconds - reference.started.cpuSeconds) /
                          static_cast<double>(std::max<int64_t>(1, reference.accepted + reference.rejected));
    const double libCpu = (library.after.cpuSeconds - library.started.cpuSeconds) /
                          static_cast<double>(std::max<int64_t>(1, library.accepted + library.rejected));
    std::printf(
        "  cpu per message, library / reference: %.2fx; reports received: reference %lld, library %lld\n",
        refCpu > 0 ? libCpu / refCpu : 0.0, static_cast<long long>(reference.reports),
        static_cast<long long>(library.reports));
    return 0;
}

}  // namespace brenvik::bench
