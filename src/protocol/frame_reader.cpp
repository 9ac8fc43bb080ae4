#include "protocol/frame_reader.h"

#include <cstring>

namespace brenvik {

FrameReader::Status FrameReader::Next(uint8_t (&packet)[wire::kPacketBufferSize], size_t* length) {
    if (skipRemaining_ > 0) {
        size_t dropped = end_ - begin_ < skipRemaining_ ? end_ - begin_ : skipRemaining_;
        begin_ += dropped;
        skipRemaining_ -= dropped;
        if (skipRemaining_ > 0) {
            Compact();
            return Status::NeedMore;
        }
        return Status::Skipped;
    }
    size_t available = end_ - begin_;
    if (available < wire::kHeaderSize) {
        Compact();
        return Status::NeedMore;
    }
    uint32_t totalLength = wire::ReadU32(buffer_ + begin_);
    if (totalLength < wire::kHeaderSize || totalLength > kMaxTotalLength) return Status::FramingLost;
    if (totalLength > wire::kPacketBufferSize) {
        skipRemaining_ = totalLength;
        return Next(packet, length);
    }
    if (available < totalLength) {
        Compact();
        return Status::NeedMore;
    }
    std::memset(packet, 0, sizeof packet);
    std::memcpy(packet, buffer_ + begin_, totalLength);
    begin_ += totalLength;
    *length = totalLength;
    return Status::Packet;
}

void FrameReader::Compact() {
    if (begin_ == 0) return;
    std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

}  // namespace brenvik
