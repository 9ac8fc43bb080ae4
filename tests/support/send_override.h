// Installs a replacement for the platform's send call for one test's lifetime, for the failures
// a real socket cannot be made to produce on demand (short writes, a peer that never drains).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/socket.h"
#include "support/packets.h"

namespace brenvik::test {

enum class SendMode {
    Forward,          // every call goes through
    FivePerCall,      // at most 5 bytes per call: short writes
    WouldBlock,       // a peer that never reads
    FailSubmits,      // CMPP_SUBMIT packets fail, everything else goes through
    FailAll,          // every send fails
    FailDeliverResp,  // CMPP_DELIVER_RESP packets fail, everything else goes through
    CutSubmits,       // one write with CMPP_SUBMIT is cut after SetCut's bytes and fails
    Trickle,          // a peer that takes one byte every 200 ms and nothing in between
    LateReturn,       // CMPP_SUBMIT writes go through, and the call returns 300 ms later
    LateAckReturn,    // writes that begin with a CMPP_DELIVER_RESP go through, and return 20 ms later
};

class ScopedSendOverride {
public:
    explicit ScopedSendOverride(SendMode mode) {
        Mode() = mode;
        for (auto& c : Counts()) c = 0;
        SubmitCallCount() = 0;
        Cut() = 0;
        CutFailsNext() = false;
        platform::SetSendOverrideForTesting(&Send);
    }
    ~ScopedSendOverride() { platform::SetSendOverrideForTesting(nullptr); }
    static void Set(SendMode mode) { Mode() = mode; }
    // Packets of this Command_Id handed over whole in one call (a gathered write counts each of
    // its packets); the first call of a packet written in pieces does not count.
    static int Count(uint32_t commandId) { return Counts()[Slot(commandId)].load(); }
    // Calls carrying at least one CMPP_SUBMIT.
    static int SubmitCalls() { return SubmitCallCount().load(); }
    // In CutSubmits mode: the bytes of the first such call accepted before the link fails.
    static void SetCut(size_t bytes) { Cut() = bytes; }

private:
    static std::atomic<SendMode>& Mode() {
        static std::atomic<SendMode> mode{SendMode::Forward};
        return mode;
    }
    static std::atomic<int>& SubmitCallCount() {
        static std::atomic<int> count{0};
        return count;
    }
    static std::atomic<bool>& CutFailsNext() {
        static std::atomic<bool> failsNext{false};
        return failsNext;
    }
    static std::atomic<size_t>& Cut() {
        static std::atomic<size_t> cut{0};
        return cut;
    }
    static std::atomic<int> (&Counts())[16] {
        static std::atomic<int> counts[16];
        return counts;
    }
    // Requests and their responses (high bit set) count apart.
    static int Slot(uint32_t commandId) {
        return static_cast<int>((commandId & 7u) | (commandId >> 28 & 8u));
    }
    static long Send(platform::SocketHandle socket, const void* data, size_t length) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        uint32_t command = length >= 12 ? ReadBe32(bytes + 4) : 0;
        // Counted only when the call is a run of whole packets, so bytes in the middle of a
        // packet are never read as a header.
        size_t at = 0;
        int packets[16] = {};
        while (length - at >= 12) {
            uint32_t total = ReadBe32(bytes + at);
            if (total < 12 || total > length - at) break;
            ++packets[Slot(ReadBe32(bytes + at + 4))];
            at += total;
        }
        if (at == length) {
            for (int i = 0; i < 16; ++i) Counts()[i] += packets[i];
        }
        if (command == kSubmit) ++SubmitCallCount();
        switch (Mode().load()) {
            case SendMode::Forward:
                break;
            case SendMode::FivePerCall:
                return platform::SocketSendDirect(socket, data, length < 5 ? length : 5);
            case SendMode::WouldBlock:
                return platform::kWouldBlock;
            case SendMode::FailAll:
                return platform::kSocketError;
            case SendMode::FailSubmits:
                if (command == kSubmit) return platform::kSocketError;
                break;
            case SendMode::FailDeliverResp:
                if (command == kDeliverResp) return platform::kSocketError;
                break;
            case SendMode::Trickle:
                return TrickleSend(socket, data);
            case SendMode::LateReturn:
                if (command == kSubmit) {
                    const long sent = platform::SocketSendDirect(socket, data, length);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    return sent;
                }
                break;
            case SendMode::LateAckReturn:
                if (command == kDeliverResp) {
                    const long sent = platform::SocketSendDirect(socket, data, length);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return sent;
                }
                break;
            case SendMode::CutSubmits:
                // Once: the first call with a CMPP_SUBMIT takes only the first bytes, the call
                // for the rest of that write fails, and everything after goes through.
                if (CutFailsNext().exchange(false)) return platform::kSocketError;
                if (command == kSubmit && Cut().load() > 0) {
                    size_t cut = Cut().exchange(0);
                    CutFailsNext() = true;
                    return platform::SocketSendDirect(socket, data, length < cut ? length : cut);
                }
                break;
        }
        return platform::SocketSendDirect(socket, data, length);
    }
    static long TrickleSend(platform::SocketHandle socket, const void* data) {
        static std::atomic<int64_t> last{0};
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        if (now - last.load() >= 200) {
            last = now;
            return platform::SocketSendDirect(socket, data, 1);
        }
        // The real socket has room, so the writer's wait for it returns at once: keep it from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return platform::kWouldBlock;
    }
};

}  // namespace brenvik::test
