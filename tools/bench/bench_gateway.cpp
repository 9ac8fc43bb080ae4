// The benchmark's gateway: one poll loop in a child process, one connection at a time (a new one
// replaces the old), every answer of one read gathered into a single send. Commands from the
// parent arrive on a socket pair and are answered there.
#include "bench_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "bench_common.h"

namespace bench {

namespace {

enum Op : uint32_t { kOpDelay = 1, kOpDelivers = 2, kOpTemplate = 3, kOpQuit = 4 };

struct CommandRecord {
    uint32_t op;
    uint32_t pad;
    uint64_t argument;
};

bool ReadAll(int fd, void* data, size_t length) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (length > 0) {
        ssize_t got = ::read(fd, bytes, length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t put = ::write(fd, bytes, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The peer proper, run by the child.
class Peer {
public:
    Peer(int listener, int control) : listener_(listener), control_(control) {
        in_ = new uint8_t[kInCapacity];
        out_ = new uint8_t[kOutCapacity];
        pending_ = new Pending[kPendingCapacity];
    }

    void Run() {
        for (;;) {
            pollfd fds[3] = {{control_, POLLIN, 0}, {listener_, POLLIN, 0}, {connection_, 0, 0}};
            nfds_t count = 2;
            if (connection_ >= 0) {
                // Reading stops while the answers of another full read might not fit.
                if (outEnd_ + kInCapacity + kDeliverReserve <= kOutCapacity &&
                    pendingCount_ + kInCapacity / kHeaderSize < kPendingCapacity) {
                    fds[2].events |= POLLIN;
                }
                if (outEnd_ > 0) fds[2].events |= POLLOUT;
                count = 3;
            }
            timespec timeout{};
            timespec* wait = nullptr;
            if (pendingCount_ > 0) {
                int64_t left = pending_[pendingHead_].dueNs - MonotonicNs();
                if (left < 0) left = 0;
                timeout.tv_sec = left / 1000000000;
                timeout.tv_nsec = left % 1000000000;
                wait = &timeout;
            }
            if (::ppoll(fds, count, wait, nullptr) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0 && !HandleCommand()) return;
            if (fds[1].revents != 0) Accept();
            bool alive = connection_ >= 0;
            if (alive && count == 3 && fds[2].revents != 0 &&
                (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
                alive = ReadAndAnswer();
            }
            if (alive) {
                ReleaseDue();
                alive = Flush();
            }
            if (!alive && connection_ >= 0) DropConnection();
        }
    }

private:
    static constexpr size_t kInCapacity = 64 * 1024;
    static constexpr uint32_t kDeliverWindow = 64;
    static constexpr size_t kDeliverReserve = kDeliverWindow * kDeliverLength;
    static constexpr size_t kOutCapacity = 1024 * 1024;
    static constexpr uint32_t kPendingCapacity = 1u << 18;

    struct Pending {
        int64_t dueNs;
        uint32_t sequence;
    };

    bool HandleCommand() {
        CommandRecord command{};
        if (!ReadAll(control_, &command, sizeof command)) return false;
        uint32_t replyLength = 0;
        const uint8_t* reply = nullptr;
        switch (command.op) {
            case kOpDelay:
                delayNs_ = static_cast<int64_t>(command.argument) * 1000;
                break;
            case kOpDelivers:
                deliversLeft_ += static_cast<uint32_t>(command.argument);
                TopUpDelivers();
                if (!Flush()) DropConnection();
                break;
            case kOpTemplate:
                replyLength = templateLength_;
                reply = template_;
                break;
            case kOpQuit:
                return false;
        }
        return WriteAll(control_, &replyLength, sizeof replyLength) &&
               (replyLength == 0 || WriteAll(control_, reply, replyLength));
    }

    void Accept() {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        DropConnection();
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connection_ = fd;
    }

    void DropConnection() {
        if (connection_ >= 0) ::close(connection_);
        connection_ = -1;
        inEnd_ = outEnd_ = 0;
        deliversLeft_ = inFlight_ = 0;
        pendingHead_ = pendingCount_ = 0;
    }

    bool ReadAndAnswer() {
        ssize_t got = ::recv(connection_, in_ + inEnd_, kInCapacity - inEnd_, 0);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        inEnd_ += static_cast<size_t>(got);
        size_t at = 0;
        int64_t now = delayNs_ > 0 ? MonotonicNs() : 0;
        while (inEnd_ - at >= kHeaderSize) {
            uint32_t length = ReadU32(in_ + at);
            if (length < kHeaderSize || length > kMaxTotalLength) return false;
            if (inEnd_ - at < length) break;
            Answer(in_ + at, length, now);
            at += length;
        }
        std::memmove(in_, in_ + at, inEnd_ - at);
        inEnd_ -= at;
        TopUpDelivers();
        return true;
    }

    void Answer(const uint8_t* packet, uint32_t length, int64_t now) {
        uint32_t command = ReadU32(packet + 4);
        uint32_t sequence = ReadU32(packet + 8);
        if (command == kConnect) {
            // Status 0, an all-zero AuthenticatorISMG, Version 2.0.
            uint8_t* at = out_ + outEnd_;
            std::memset(at, 0, kConnectRespLength);
            WriteHeader(at, kConnectRespLength, kConnectResp, sequence);
            at[kConnectRespLength - 1] = 0x20;
            outEnd_ += kConnectRespLength;
        } else if (command == kSubmit) {
            if (templateLength_ == 0 && length <= sizeof template_) {
                std::memcpy(template_, packet, length);
                templateLength_ = length;
            }
            if (delayNs_ == 0) {
                AppendSubmitResp(sequence);
            } else {
                uint32_t tail = (pendingHead_ + pendingCount_) % kPendingCapacity;
                pending_[tail] = Pending{now + delayNs_, sequence};
                ++pendingCount_;
            }
        } else if (command == kDeliverResp) {
            if (inFlight_ > 0) --inFlight_;
        }
    }

    void AppendSubmitResp(uint32_t sequence) {
        uint8_t* at = out_ + outEnd_;
        WriteHeader(at, kSubmitRespLength, kSubmitResp, sequence);
        uint64_t msgId = nextMsgId_++;
        WriteU32(at + 12, static_cast<uint32_t>(msgId >> 32));
        WriteU32(at + 16, static_cast<uint32_t>(msgId));
        at[20] = 0;  // Result: accepted
        outEnd_ += kSubmitRespLength;
    }

    void ReleaseDue() {
        if (pendingCount_ == 0) return;
        int64_t now = MonotonicNs();
        while (pendingCount_ > 0 && pending_[pendingHead_].dueNs <= now &&
               outEnd_ + kSubmitRespLength <= kOutCapacity) {
            AppendSubmitResp(pending_[pendingHead_].sequence);
            pendingHead_ = (pendingHead_ + 1) % kPendingCapacity;
            --pendingCount_;
        }
    }

    void TopUpDelivers() {
        while (deliversLeft_ > 0 && inFlight_ < kDeliverWindow && outEnd_ + kDeliverLength <= kOutCapacity) {
            uint8_t* at = out_ + outEnd_;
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
        ssize_t sent = ::send(connection_, out_, outEnd_, MSG_NOSIGNAL);
        if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        std::memmove(out_, out_ + sent, outEnd_ - static_cast<size_t>(sent));
        outEnd_ -= static_cast<size_t>(sent);
        return true;
    }

    int listener_;
    int control_;
    int connection_ = -1;
    uint8_t* in_;
    uint8_t* out_;
    Pending* pending_;
    size_t inEnd_ = 0;
    size_t outEnd_ = 0;
    uint32_t pendingHead_ = 0;
    uint32_t pendingCount_ = 0;
    int64_t delayNs_ = 0;
    uint64_t nextMsgId_ = 1;
    uint32_t nextSequence_ = 1;
    uint32_t deliversLeft_ = 0;
    uint32_t inFlight_ = 0;
    uint8_t template_[kMaxTotalLength] = {};
    uint32_t templateLength_ = 0;
};

}  // namespace

bool GatewayProcess::Start(int cpu) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int pair[2];
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(listener);
        return false;
    }
    port_ = ntohs(address.sin_port);
    child_ = ::fork();
    if (child_ < 0) return false;
    if (child_ == 0) {
        ::close(pair[0]);
        // Answers held back for a delay go out when due, not up to the default 50 us later.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        prctl(PR_SET_NAME, "bench-gateway", 0UL, 0UL, 0UL);  // told apart in profiles
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        Peer peer(listener, pair[1]);
        peer.Run();
        ::_exit(0);
    }
    ::close(pair[1]);
    ::close(listener);
    control_ = pair[0];
    return true;
}

void GatewayProcess::Stop() {
    if (child_ <= 0) return;
    Command(kOpQuit, 0, nullptr);
    ::close(control_);
    control_ = -1;
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
}

bool GatewayProcess::Command(uint32_t op, uint64_t argument, std::vector<uint8_t>* reply) {
    CommandRecord command{op, 0, argument};
    if (!WriteAll(control_, &command, sizeof command)) return false;
    if (op == kOpQuit) return true;
    uint32_t length = 0;
    if (!ReadAll(control_, &length, sizeof length)) return false;
    std::vector<uint8_t> bytes(length);
    if (length > 0 && !ReadAll(control_, bytes.data(), length)) return false;
    if (reply != nullptr) *reply = std::move(bytes);
    return true;
}

bool GatewayProcess::SetAnswerDelayUs(uint32_t delayUs) { return Command(kOpDelay, delayUs, nullptr); }

bool GatewayProcess::SendDelivers(uint32_t count) { return Command(kOpDelivers, count, nullptr); }

std::vector<uint8_t> GatewayProcess::SubmitTemplate() {
    std::vector<uint8_t> bytes;
    Command(kOpTemplate, 0, &bytes);
    return bytes;
}

}  // namespace bench
