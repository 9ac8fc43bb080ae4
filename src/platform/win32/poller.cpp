// select, not WSAPoll: WSAPoll does not report a refused non-blocking connect on Windows
// versions before 10 2004 (the connect just never completes), where select puts the socket in
// the except set. Windows' fd_set is a count and a list of handles, not a bitmap, and select
// reads as many as the count says, so the sets here are sized to the registered sockets rather
// than capped at FD_SETSIZE. Level-triggered, as select is.
#include "platform/poller.h"

#include <winsock2.h>  // brings in windows.h after itself, as Winsock 2 requires

#include <cstddef>

namespace brenvik::platform::native {

namespace {

constexpr uintptr_t kNoSocket = ~uintptr_t{0};

// A dynamic set has fd_set's layout: the count in the first word, the handles after it.
static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET));
static_assert(sizeof(SOCKET) == sizeof(uintptr_t));

fd_set* AsFdSet(std::vector<uintptr_t>& set) { return reinterpret_cast<fd_set*>(set.data()); }

void StartSet(std::vector<uintptr_t>& set) {
    set.resize(1);
    set[0] = 0;
}

void AddToSet(std::vector<uintptr_t>& set, uintptr_t socket) {
    set.push_back(socket);
    AsFdSet(set)->fd_count = static_cast<u_int>(set.size() - 1);
}

void CloseSocket(uintptr_t& socket) {
    if (socket != kNoSocket) closesocket(static_cast<SOCKET>(socket));
    socket = kNoSocket;
}

bool MakeNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

// The wake-up pair: a listener on an ephemeral loopback port, one connect and one accept, and
// the listener closed again.
bool Poller::Open() {
    if (wakeReader_ != kNoSocket) return true;
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    SOCKET writer = INVALID_SOCKET;
    SOCKET reader = INVALID_SOCKET;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::listen(listener, 1) == 0) {
        writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (writer != INVALID_SOCKET &&
            ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            reader = ::accept(listener, nullptr, nullptr);
    }
    closesocket(listener);
    if (reader == INVALID_SOCKET || !MakeNonBlocking(reader) || !MakeNonBlocking(writer)) {
        if (reader != INVALID_SOCKET) closesocket(reader);
        if (writer != INVALID_SOCKET) closesocket(writer);
        return false;
    }
    BOOL one = TRUE;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    SetHandleInformation(reinterpret_cast<HANDLE>(reader), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(reinterpret_cast<HANDLE>(writer), HANDLE_FLAG_INHERIT, 0);
    wakeReader_ = static_cast<uintptr_t>(reader);
    wakeWriter_ = static_cast<uintptr_t>(writer);
    return true;
}

void Poller::Close() {
    CloseSocket(wakeReader_);
    CloseSocket(wakeWriter_);
    entries_.clear();
    index_.clear();
}

bool Poller::Add(intptr_t socket, uint32_t interest, void* token) {
    auto key = static_cast<uintptr_t>(socket);
    if (index_.count(key) != 0) return false;
    index_.emplace(key, entries_.size());
    entries_.push_back(Entry{key, interest, token, 0});
    return true;
}

bool Poller::Modify(intptr_t socket, uint32_t interest, void* token) {
    auto found = index_.find(static_cast<uintptr_t>(socket));
    if (found == index_.end()) return false;
    entries_[found->second].interest = interest;
    entries_[found->second].token = token;
    return true;
}

void Poller::Remove(intptr_t socket) {
    auto found = index_.find(static_cast<uintptr_t>(socket));
    if (found == index_.end()) return;
    size_t place = found->second;
    index_.erase(found);
    // The last entry takes the freed place.
    if (place + 1 != entries_.size()) {
        entries_[place] = entries_.back();
        index_[entries_[place].socket] = place;
    }
    entries_.pop_back();
}

int Poller::Wait(PollEvent* events, int capacity, int64_t timeoutUs) {
    StartSet(readSet_);
    StartSet(writeSet_);
    StartSet(exceptSet_);
    AddToSet(readSet_, wakeReader_);  // never empty: select refuses three empty sets
    for (const Entry& entry : entries_) {
        // Without read interest a socket stays out of the read set, or bytes nobody asked for
        // yet would be reported on every wait.
        if (entry.interest & kPollRead) AddToSet(readSet_, entry.socket);
        // A refused connect shows only in the except set; write interest covers a connect.
        if (entry.interest & kPollWrite) {
            AddToSet(writeSet_, entry.socket);
            AddToSet(exceptSet_, entry.socket);
        }
    }
    timeval limit{};
    timeval* wait = nullptr;
    if (timeoutUs >= 0) {
        // Windows waits in whole milliseconds (and may return at once for less): rounded up,
        // so a deadline is not spun on. timeval's fields are 32-bit longs here.
        int64_t ms = (timeoutUs + 999) / 1000;
        int64_t seconds = ms / 1000;
        limit.tv_sec = seconds > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<long>(seconds);
        limit.tv_usec = static_cast<long>(ms % 1000) * 1000;
        wait = &limit;
    }
    int rc = ::select(0, AsFdSet(readSet_), AsFdSet(writeSet_), AsFdSet(exceptSet_), wait);
    if (rc == SOCKET_ERROR) return -1;
    if (rc == 0) return 0;

    // select leaves in each set only the sockets that are ready, at its front.
    touched_.clear();
    auto mark = [this](std::vector<uintptr_t>& set, uint32_t flag) {
        u_int count = AsFdSet(set)->fd_count;
        for (u_int i = 0; i < count; ++i) {
            uintptr_t socket = set[1 + i];
            if (socket == wakeReader_) {
                char drain[64];
                while (::recv(static_cast<SOCKET>(wakeReader_), drain, sizeof drain, 0) > 0) {
                }
                continue;
            }
            auto found = index_.find(socket);
            if (found == index_.end()) continue;
            Entry& entry = entries_[found->second];
            if (entry.ready == 0) touched_.push_back(found->second);
            entry.ready |= flag;
        }
    };
    mark(readSet_, kPollRead);
    mark(writeSet_, kPollWrite);
    mark(exceptSet_, kPollError);

    int count = 0;
    for (size_t place : touched_) {
        Entry& entry = entries_[place];
        uint32_t ready = entry.ready;
        entry.ready = 0;
        if (count < capacity) events[count++] = PollEvent{entry.token, ready};
    }
    return count;
}

void Poller::Wake() {
    // A full buffer means wake-ups are already pending; one byte is enough.
    char one = 1;
    ::send(static_cast<SOCKET>(wakeWriter_), &one, 1, 0);
}

}  // namespace brenvik::platform::native
