// Writing whole or in pieces, and the abrupt reset.
#include "faults.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace brenvik::sim {

namespace {

bool SendSome(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

bool WriteAll(int fd, const uint8_t* data, size_t length, bool fragment) {
    if (!fragment) return SendSome(fd, data, length);
    size_t piece = 1;
    while (length > 0) {
        size_t now = piece < length ? piece : length;
        if (!SendSome(fd, data, now)) return false;
        data += now;
        length -= now;
        piece = piece % 7 + 1;
        if (length > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ResetConnection(int fd) {
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

}  // namespace brenvik::sim
