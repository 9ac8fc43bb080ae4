// The gateway both clients of the benchmark talk to: a single-threaded CMPP peer in a child
// process (so its CPU and context switches never mix with the client's), on 127.0.0.1 and an
// ephemeral port. It answers logins and every CMPP_SUBMIT (after a set delay, if asked), sends
// CMPP_DELIVER on request, and keeps a copy of the first CMPP_SUBMIT it sees.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace bench {

class GatewayProcess {
public:
    GatewayProcess() = default;
    ~GatewayProcess() { Stop(); }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    // Forks the gateway; call before the process starts any thread. cpu < 0: no pinning.
    bool Start(int cpu);
    void Stop();
    uint16_t port() const { return port_; }

    // Each CMPP_SUBMIT_RESP is sent this long after its CMPP_SUBMIT arrived.
    bool SetAnswerDelayUs(uint32_t delayUs);
    // The peer sends count more CMPP_DELIVER on the current connection, at most 64 unanswered.
    bool SendDelivers(uint32_t count);
    // The first CMPP_SUBMIT received since the start, byte for byte; empty if none came yet.
    std::vector<uint8_t> SubmitTemplate();

private:
    bool Command(uint32_t op, uint64_t argument, std::vector<uint8_t>* reply);

    pid_t child_ = -1;
    int control_ = -1;
    uint16_t port_ = 0;
};

}  // namespace bench
