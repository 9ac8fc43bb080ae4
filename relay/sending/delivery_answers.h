// The answers to the gateway's CMPP_DELIVERs, sent once the store has kept what they carried.
// The store calls back on its writer thread; the answers are written here, on a thread of their
// own, so the writer never waits on a socket, and gathered: every answer due at a wake-up goes
// out together, one write per link and connection.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "brenvik/client.hpp"

namespace brenvik::relay {

class DeliveryAnswers {
public:
    // answer writes a batch (sorted by link), for example through LinkGroup::Acknowledge.
    explicit DeliveryAnswers(std::function<void(std::span<const DeliveryAck>)> answer);
    ~DeliveryAnswers();
    DeliveryAnswers(const DeliveryAnswers&) = delete;
    DeliveryAnswers& operator=(const DeliveryAnswers&) = delete;

    // What to give the store with a delivery: answers these once called. It may outlive this
    // object; called after Stop, it does nothing.
    std::function<void()> WhenStored(std::span<const DeliveryAck> acks);
    // Ends the thread; answers not yet written are dropped (the gateway sends those DELIVERs
    // again). Call before whatever answer uses goes away.
    void Stop();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::vector<DeliveryAck> due;
        bool stopping = false;
    };
    void Run();

    std::function<void(std::span<const DeliveryAck>)> answer_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread thread_;
};

}  // namespace brenvik::relay
