// Cuts whole CMPP packets out of the byte stream a TCP connection delivers. It does no I/O: the
// receiver reads whatever the socket has into FreeSpace(), commits it, and takes packets out
// with Next() until it says it needs more. A packet split anywhere, header included, comes out
// whole; a packet too long for the 452-byte packet buffer is skipped without being buffered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/wire.h"

namespace brenvik {

class FrameReader {
public:
    // Longest Total_Length accepted at all. Longer, or shorter than a header, means the stream
    // has lost its framing and the link must be rebuilt.
    static constexpr uint32_t kMaxTotalLength = 4096;
    static constexpr size_t kCapacity = 4096;

    enum class Status {
        Packet,       // a whole packet is in the caller's buffer
        NeedMore,     // every buffered byte belongs to a packet not yet complete
        Skipped,      // a packet longer than the packet buffer was read whole and dropped
        FramingLost,  // Total_Length below 12 or above kMaxTotalLength
    };

    uint8_t* FreeSpace() { return buffer_ + end_; }
    size_t FreeSpaceSize() const { return kCapacity - end_; }
    void Commit(size_t received) { end_ += received; }

    // Takes the next packet out. On Packet, packet holds it (and zeros after it, up to the
    // buffer's 452 bytes) and *length its Total_Length.
    Status Next(uint8_t (&packet)[wire::kPacketBufferSize], size_t* length);

    // True when the next packet's Command_Id is buffered and is commandId (its body may not be).
    bool NextIs(uint32_t commandId) const {
        return skipRemaining_ == 0 && end_ - begin_ >= wire::kCommandIdOffset + 4 &&
               wire::ReadU32(buffer_ + begin_ + wire::kCommandIdOffset) == commandId;
    }

    // True while a packet has begun but is not complete (or is being skipped).
    bool InPacket() const { return end_ > begin_ || skipRemaining_ > 0; }

    void Clear() { begin_ = end_ = skipRemaining_ = 0; }

private:
    void Compact();

    uint8_t buffer_[kCapacity];
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t skipRemaining_ = 0;
};

}  // namespace brenvik
