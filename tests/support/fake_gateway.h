// A scriptable stand-in for a CMPP gateway on 127.0.0.1 and an ephemeral port. It accepts every
// connection, records each packet it receives (cut by Total_Length), answers logins (and, when
// asked, submissions) by itself, and sends whatever bytes a test scripts: whole packets, pieces,
// nothing at all, a close or a reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/packets.h"
#include "support/peer_socket.h"

namespace brenvik::test {

struct ReceivedPacket {
    int connection;  // 0 for the first accepted connection, then 1, 2 ...
    uint32_t commandId;
    uint32_t sequenceId;
    Bytes bytes;   // the whole packet, header included
    int64_t atMs;  // steady-clock time of arrival
};

class FakeGateway {
public:
    FakeGateway();
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    uint16_t port() const { return port_; }

    // Answers each CMPP_CONNECT with this Status; nullopt: never answers. Default 0.
    void SetLoginStatus(std::optional<uint8_t> status);
    // Answers each CMPP_SUBMIT with a CMPP_SUBMIT_RESP of this Result and Msg_Id 1000, 1001 ...
    void SetAnswerSubmits(bool answer, uint8_t result = 0);
    // Called on the gateway's thread for each packet, after the automatic answers.
    void SetOnPacket(std::function<void(const ReceivedPacket&)> onPacket);

    // Scripted output on the newest connection. False when there is none.
    bool Send(const Bytes& bytes);
    // On the connection of that index (ReceivedPacket::connection), while it is open.
    bool SendOn(int connection, const Bytes& bytes);
    bool SendInPieces(const Bytes& bytes, const std::vector<size_t>& pieceSizes, int gapMs);
    void CloseConnection();  // an orderly close of the newest connection
    void ResetConnection();  // an abortive close (RST)
    void StopListening();    // connections are refused from now on
    void StartListening();   // on the same port again

    std::vector<ReceivedPacket> Packets();
    std::vector<ReceivedPacket> PacketsOf(uint32_t commandId);
    size_t CountOf(uint32_t commandId);
    int Connections();
    // Waits until at least count packets of the command have arrived.
    bool WaitForCount(uint32_t commandId, size_t count, int timeoutMs = 5000);
    bool WaitForConnections(int count, int timeoutMs = 5000);

private:
    enum class Closing { No, Orderly, Abortive };
    struct Connection {
        peer::Handle fd;
        int index;
        Bytes pending;
        Closing closing = Closing::No;
    };
    void Run();
    void Listen();
    void ReadFrom(Connection& connection);
    void Answer(Connection& connection, const ReceivedPacket& packet);
    Connection* Newest();
    // Sockets are closed only by the gateway's thread between two waits: a socket closed while
    // another thread waits on it may stay open under Wine. Other threads ask and wait for it.
    void CloseNow(Connection& connection, Closing how);
    void ClosePending();
    void WaitForPendingCloses();
    bool OnGatewayThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    std::recursive_mutex mutex_;  // recursive: an OnPacket hook may script sends
    peer::Handle listener_ = peer::kNone;
    bool closeListener_ = false;
    int pendingCloses_ = 0;
    uint16_t port_ = 0;
    std::vector<Connection> connections_;
    int accepted_ = 0;
    std::vector<ReceivedPacket> packets_;
    std::optional<uint8_t> loginStatus_ = 0;
    bool answerSubmits_ = false;
    uint8_t submitResult_ = 0;
    uint64_t nextMsgId_ = 1000;
    std::function<void(const ReceivedPacket&)> onPacket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace brenvik::test
