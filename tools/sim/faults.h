// Fault modes that applications are tested against: the chance draws and the ways of writing and
// ending a link that a healthy gateway never uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace brenvik::sim {

// A draw with probability p, per link (each link thread owns its own).
class Dice {
public:
    explicit Dice(uint64_t seed) : engine_(seed) {}
    bool Roll(double p) {
        if (p <= 0) return false;
        if (p >= 1) return true;
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine_) < p;
    }

private:
    std::mt19937_64 engine_;
};

// Writes all of data: in one send normally; with fragment, in pieces of 1 to 7 bytes with a
// pause of a millisecond between them, so the client sees packets split anywhere. False when
// the link failed.
bool WriteAll(int fd, const uint8_t* data, size_t length, bool fragment);

// Ends the connection with a TCP reset instead of an orderly close.
void ResetConnection(int fd);

}  // namespace brenvik::sim
