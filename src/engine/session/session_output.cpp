// The session's gathered write.
#include "engine/session/session_output.h"

#include <cstring>
#include <new>

namespace brenvik {

bool SessionOutput::Allocate(size_t capacity) {
    buffer_.reset(new (std::nothrow) uint8_t[capacity]);
    capacity_ = buffer_ ? capacity : 0;
    begin_ = end_ = 0;
    written_ = 0;
    return buffer_ != nullptr;
}

uint64_t SessionOutput::Append(const uint8_t* packet, size_t length) {
    if (length > Room()) return 0;
    if (capacity_ - end_ < length) {
        // Room only at the front: what waits moves there once, so the pending bytes stay one run.
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    std::memcpy(buffer_.get() + end_, packet, length);
    end_ += length;
    return Queued();
}

void SessionOutput::Consume(size_t n) {
    if (n > end_ - begin_) n = end_ - begin_;
    begin_ += n;
    written_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

void SessionOutput::Drop() {
    // Counted as if written, so positions stay increasing; whoever tracked a packet in the
    // buffer settles it as not written before this.
    written_ += end_ - begin_;
    begin_ = end_ = 0;
}

}  // namespace brenvik
