// brenvik-sim-load: measures how many CMPP_SUBMIT answers per second a gateway (brenvik-sim)
// gives to several links together. Each link logs in, then keeps a window of submissions in
// flight, sending them in batches and counting the CMPP_SUBMIT_RESP that come back.
//
//   brenvik-sim-load PORT [LINKS [SECONDS [WINDOW]]]    account 901234 / brenvik-demo
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "protocol/wire.h"

namespace {

using namespace brenvik;
constexpr size_t kBatch = 64;
constexpr size_t kSubmitLength = 159 + 5;  // a 5-byte text

std::vector<uint8_t> MakeConnect() {
    std::vector<uint8_t> packet(wire::kConnectLength, 0);
    wire::WriteHeader(packet.data(), wire::kConnectLength, wire::kConnect, 1);
    std::memcpy(packet.data() + 12, "901234", 6);
    sim::ComputeAuthenticatorSource("901234", "brenvik-demo", 1222000000u, packet.data() + 18);
    packet[34] = 0x20;
    wire::WriteU32(packet.data() + 35, 1222000000u);
    return packet;
}

void MakeSubmit(uint8_t* out, uint32_t sequence) {
    std::memset(out, 0, kSubmitLength);
    wire::WriteHeader(out, kSubmitLength, wire::kSubmit, sequence);
    out[20] = out[21] = 1;
    std::memcpy(out + 107, "10690000", 8);
    out[128] = 1;
    std::memcpy(out + 129, "13900000000", 11);
    out[150] = 5;
    std::memcpy(out + 151, "hello", 5);
}

bool ReadExactly(int fd, uint8_t* buffer, size_t length) {
    for (size_t at = 0; at < length;) {
        ssize_t got = ::recv(fd, buffer + at, length - at, 0);
        if (got <= 0) return false;
        at += static_cast<size_t>(got);
    }
    return true;
}

void RunLink(uint16_t port, size_t window, std::atomic<bool>& stop, std::atomic<uint64_t>& answers) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<uint8_t> connect = MakeConnect();
    uint8_t answer[wire::kConnectRespLength];
    if (::send(fd, connect.data(), connect.size(), 0) != static_cast<ssize_t>(connect.size()) ||
        !ReadExactly(fd, answer, sizeof answer) || answer[12] != 0) {
        std::fprintf(stderr, "login failed\n");
        ::close(fd);
        return;
    }
    std::vector<uint8_t> batch(kBatch * kSubmitLength);
    for (size_t i = 0; i < kBatch; ++i)
        MakeSubmit(batch.data() + i * kSubmitLength, static_cast<uint32_t>(i + 2));
    std::vector<uint8_t> in(65536);
    size_t inFlight = 0, partial = 0;
    uint64_t local = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        while (inFlight + kBatch <= window) {
            if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size()))
                goto done;
            inFlight += kBatch;
        }
        ssize_t got = ::recv(fd, in.data(), in.size(), 0);
        if (got <= 0) break;
        // Every answer is a 21-byte CMPP_SUBMIT_RESP; count whole ones.
        size_t bytes = partial + static_cast<size_t>(got);
        size_t whole = bytes / 21;
        partial = bytes % 21;
        inFlight -= whole;
        local += whole;
        if (local >= 4096) answers.fetch_add(local, std::memory_order_relaxed), local = 0;
    }
done:
    answers.fetch_add(local);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: brenvik-sim-load PORT [LINKS [SECONDS [WINDOW]]]\n");
        return 2;
    }
    uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
    int links = argc > 2 ? std::atoi(argv[2]) : 4;
    int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    size_t window = argc > 4 ? static_cast<size_t>(std::atoi(argv[4])) : 1024;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < links; ++i) threads.emplace_back([&] { RunLink(port, window, stop, answers); });
    // Skip the first second (logins, slow start), then count.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint64_t before = answers.load();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    uint64_t after = answers.load();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    for (auto& thread : threads) thread.join();
    std::printf("%d links, window %zu: %.0f answers/s over %.1f s\n", links, window,
                static_cast<double>(after - before) / elapsed, elapsed);
    return 0;
}
