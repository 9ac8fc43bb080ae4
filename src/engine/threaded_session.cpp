// The link session as the threads share it.
#include "engine/threaded_session.h"

#include <cstring>

namespace brenvik {

bool ThreadedSession::Configure(const SessionSettings& settings) {
    platform::LockGuard hold(sessionLock_);
    readRoom_.Set();
    return session_.Configure(settings);
}

bool ThreadedSession::WriteOutput(Link& link, int64_t (*nowMs)(), uint64_t connection) {
    platform::LockGuard writing(writeLock_);
    size_t length = 0;
    uint64_t on = 0;
    uint64_t from = 0;
    {
        // Copied out: the session's buffer may move while the socket takes its time.
        platform::LockGuard hold(sessionLock_);
        if (connection != 0 && (connection != session_.Connection() || !session_.LoggedIn())) return false;
        length = session_.PendingOutputLength();
        if (length == 0) return true;
        if (copy_.size() < length) copy_.resize(length);
        std::memcpy(copy_.data(), session_.PendingOutput(), length);
        on = session_.Connection();
        from = session_.OutputPosition();
    }
    // Written only on the connection the bytes were queued for: the receiver may have replaced
    // it since the copy.
    const size_t accepted = link.SendSessionOutput(on, copy_.data(), length);
    {
        platform::LockGuard hold(sessionLock_);
        // Unless the session dropped the output meanwhile (its link lost, by the receiver): what
        // waits now is another's, none of it written.
        if (session_.OutputPosition() == from) session_.Consume(accepted, nowMs());
    }
    return accepted == length;
}

}  // namespace brenvik
