// Webhooks: each account's events POSTed to its URL in store order, at least once. A receiver
// drops repeats by event_id; a failed POST is retried with a growing pause, and where the
// receiver got to is kept in the store, so a restart resumes there. An event the receiver keeps
// refusing with a 4xx is set aside after webhook_tries refusals (counted, logged, left in the
// event log) so that one bad event does not hold back the account's others; a receiver that is
// down or answers 5xx is waited for, however long.
//
// One thread serves every account's webhook through libcurl's multi interface: each account has
// one connection, kept alive between POSTs, with TCP_NODELAY, so a POST costs a round trip and
// not a delayed ACK.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "sending/link_status.h"
#include "store/store.h"

namespace brenvik::relay {

struct WebhookUrl {
    std::string host;
    int port = 80;
    std::string path = "/";
};
// http://[USER@]HOST[:PORT][/PATH]; false when it is not one. Only host and port are fit for a
// log: a path or user part may hold the receiver's secret.
bool ParseWebhookUrl(const std::string& url, WebhookUrl& out);

// An answer that says the receiver will not take this event: a 4xx, but for 408 and 429.
bool IsWebhookRefusal(int status);
// What becomes of an event after the receiver's answer, refusals counting this one.
enum class WebhookVerdict { Taken, Retry, SetAside };
WebhookVerdict JudgeWebhookAnswer(int status, int refusals, int maxRefusals);

class WebhookDelivery {
public:
    // The accounts with a webhook; they must outlive this.
    WebhookDelivery(std::vector<const AccountConfig*> accounts, Store& store, LinkStatus& status);
    ~WebhookDelivery();
    WebhookDelivery(const WebhookDelivery&) = delete;
    WebhookDelivery& operator=(const WebhookDelivery&) = delete;

    void Start();
    // Ends the thread promptly; a POST in flight is dropped and sent again by the next run.
    void Stop();

private:
    struct Hook;
    void Run();
    void Fetch(Hook& hook);
    void Post(Hook& hook);
    void Finish(Hook& hook, bool answered, long status, const char* failure);

    Store& store_;
    LinkStatus& status_;
    std::vector<std::unique_ptr<Hook>> hooks_;
    void* multi_ = nullptr;  // CURLM, kept out of this header
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace brenvik::relay
