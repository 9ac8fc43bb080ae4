// The listening socket, the registry of links, and what reaches every link: mobile-originated
// messages, routed status reports and the final CMPP_TERMINATE.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "link.h"

namespace brenvik::sim {

class Server {
public:
    explicit Server(Context& context) : c_(context) {}
    ~Server() { Stop(); }

    // Binds and listens; false with a reason.
    bool Listen(std::string& error);
    uint16_t Port() const { return port_; }
    void Start();
    // Ends every link with a CMPP_TERMINATE and waits for their threads.
    void Stop();

    // Sends one mobile-originated message to every logged-in link; the number of links reached.
    int SendMo(const std::string& from, const std::string& utf8Text);
    // A report for the link that submitted, or else another logged-in link of the account.
    bool RouteReport(uint64_t linkId, int account, const DeliverItem& item);

private:
    void AcceptLoop();
    void MoEveryLoop();
    void Reap();

    Context& c_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::thread moThread_;
    std::mutex moMutex_;
    std::condition_variable moWake_;
    std::mutex linksMutex_;
    std::vector<std::shared_ptr<Link>> links_;
    uint64_t nextLinkId_ = 1;
};

}  // namespace brenvik::sim
