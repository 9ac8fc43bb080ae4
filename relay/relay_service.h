// The relay put together: the store opened and recovered, a sender (and a webhook delivery) per
// account, and the HTTP interface; stopped in the reverse order.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "http/http_api.h"
#include "http/webhooks.h"
#include "sending/link_status.h"
#include "sending/sender.h"
#include "store/store.h"

namespace brenvik::relay {

class RelayService {
public:
    explicit RelayService(Config config) : config_(std::move(config)) {}
    ~RelayService();

    // Opens the store, marks what a crash left sending, starts the links and binds the HTTP
    // address; false with the reason when any of it fails.
    bool Start(std::string& error);
    int Port() const { return port_; }
    void Stop();

private:
    // One line for the relay and one for each account, once it serves.
    void LogSummary(bool redis);

    Config config_;
    std::unique_ptr<Store> store_;
    LinkStatus status_;
    std::vector<std::unique_ptr<Sender>> senders_;  // by account, as configured
    std::unique_ptr<WebhookDelivery> webhooks_;     // every account's webhook, on one thread
    std::unique_ptr<HttpApi> api_;
    int port_ = -1;
};

}  // namespace brenvik::relay
