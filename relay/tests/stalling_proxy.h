// A TCP proxy on 127.0.0.1 in front of a redis-server, for one relay's connections. It passes
// bytes both ways and, while holding, keeps back what the marked connections send (those whose
// commands carried the marker, a script's SHA), so that one of a relay's connections cannot
// write while its others go on. What was held is sent on when the hold ends, or dropped with
// its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvik::relay::test {

class StallingProxy {
public:
    StallingProxy(uint16_t target, std::string marker);
    ~StallingProxy();
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;

    uint16_t port() const { return port_; }
    std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
    void Hold(bool on);
    // Bytes held back now.
    size_t Held();

private:
    struct Pipe {
        int client = -1;
        int server = -1;
        bool marked = false;
        std::string tail;  // the last bytes seen, for a marker split between two reads
        std::string held;
    };
    void Run();
    void Wake();

    uint16_t target_;
    std::string marker_;
    uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    bool holding_ = false;
    bool stopping_ = false;
    std::vector<Pipe> pipes_;  // the proxy's thread's alone, Held() under mutex_
    std::thread thread_;
};

}  // namespace brenvik::relay::test
