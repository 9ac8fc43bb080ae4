// The bytes a LinkSession wants written: every packet queued since the last write, end to end in
// one buffer allocated once, so the driver writes them with one send. Positions are counted in
// bytes queued since the buffer was made (never reused), so what the session tracks in the
// buffer (a submission's packet, a delivery's answer) is found again after compaction and told
// apart from what an earlier connection left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace brenvik {

class SessionOutput {
public:
    // Room for capacity bytes; false when it cannot be had.
    bool Allocate(size_t capacity);

    // The packet laid behind what waits: the position of its end, or 0 when it does not fit.
    uint64_t Append(const uint8_t* packet, size_t length);
    // How many bytes could be appended now.
    size_t Room() const { return capacity_ - (end_ - begin_); }

    const uint8_t* Pending() const { return buffer_.get() + begin_; }
    size_t PendingLength() const { return end_ - begin_; }
    // The driver wrote n of the pending bytes (at most PendingLength()).
    void Consume(size_t n);
    // Everything queued up to this position has been written.
    uint64_t Written() const { return written_; }
    uint64_t Queued() const { return written_ + (end_ - begin_); }
    // A connection ends: nothing of it is written any more.
    void Drop();

private:
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    uint64_t written_ = 0;
};

}  // namespace brenvik
