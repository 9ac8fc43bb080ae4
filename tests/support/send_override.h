// Installs a replacement for the platform's send call for one test's lifetime, for the failures
// a real socket cannot be made to produce on demand (short writes, a peer that never drains).
#pragma once

#include <atomic>
#include <cstdint>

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
};

class ScopedSendOverride {
public:
    explicit ScopedSendOverride(SendMode mode) {
        Mode() = mode;
        for (auto& c : Counts()) c = 0;
        platform::SetSendOverrideForTesting(&Send);
    }
    ~ScopedSendOverride() { platform::SetSendOverrideForTesting(nullptr); }
    static void Set(SendMode mode) { Mode() = mode; }
    // Calls whose data began with a header of this Command_Id (a whole packet's first call).
    static int Count(uint32_t commandId) { return Counts()[Slot(commandId)].load(); }

private:
    static std::atomic<SendMode>& Mode() {
        static std::atomic<SendMode> mode{SendMode::Forward};
        return mode;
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
        if (length >= 12 && ReadBe32(bytes) == length) ++Counts()[Slot(command)];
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
        }
        return platform::SocketSendDirect(socket, data, length);
    }
};

}  // namespace brenvik::test
