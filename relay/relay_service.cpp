// Starting and stopping the relay's parts in order.
#include "relay_service.h"

#include <cstdio>

#include "log.h"
#include "store/redis/redis_link_ownership.h"
#include "store/redis/redis_open.h"
#include "store/sqlite/sqlite_store.h"

namespace brenvik::relay {

RelayService::~RelayService() { Stop(); }

void RelayService::LogSummary(bool redis) {
    // Addresses, names and numbers only: no secret, and of a webhook's URL only where it goes (its
    // path or user part may be the receiver's secret).
    std::string store = "SQLite " + config_.storePath;
    RedisAddress address;
    std::string error;
    if (redis && ParseRedisUrl(config_.storePath, address, error))
        store = "Redis " + address.host + ":" + std::to_string(address.port) + " db " +
                std::to_string(address.db);
    Logf(LogLevel::Info, "serving HTTP on %s:%d; store %s; %zu account(s), %zu API token(s)",
         config_.listenHost.c_str(), port_, store.c_str(), config_.accounts.size(), config_.tokens.size());
    for (const AccountConfig& account : config_.accounts) {
        std::string webhook = "no webhook";
        if (WebhookUrl url; !account.webhook.empty() && ParseWebhookUrl(account.webhook, url))
            webhook = "webhook to " + url.host + ":" + std::to_string(url.port) + " (set aside after " +
                      std::to_string(account.webhookTries) + " refusals)";
        std::string rate =
            account.ratePerLink == 0 ? "no rate limit" : std::to_string(account.ratePerLink) + "/s a link";
        Logf(LogLevel::Info,
             "account %s: gateway %s:%u as %s, CMPP %s, %d link(s) numbered 1 to %d, window %d, %s, %s",
             account.name.c_str(), account.host.c_str(), static_cast<unsigned>(account.port),
             account.account.c_str(), account.version.c_str(), account.links, account.links, account.window,
             rate.c_str(), webhook.c_str());
    }
}

bool RelayService::Start(std::string& error) {
    RedisStore* redis = nullptr;
    if (IsRedisStore(config_)) {
        std::unique_ptr<RedisStore> store = OpenRedisStore(config_, error);
        if (!store) return false;
        redis = store.get();
        store_ = std::move(store);
    } else {
        std::unique_ptr<SqliteStore> store = SqliteStore::Open(config_.storePath, error);
        if (!store) return false;
        store_ = std::move(store);
    }
    for (const AccountConfig& account : config_.accounts) {
        int64_t left = store_->RecoverSending(account.name, account.resendUnknown);
        if (left < 0) {
            error = "store: could not recover what a previous run left sending";
            return false;
        }
        if (left > 0)
            Logf(LogLevel::Warning, "account %s: %lld messages were sending when the last run ended: %s",
                 account.name.c_str(), static_cast<long long>(left),
                 account.resendUnknown ? "queued again (resend_unknown)" : "marked unknown");
    }
    // Links from an ownership: on Redis the leases this instance holds, else every one.
    for (const AccountConfig& account : config_.accounts)
        senders_.push_back(std::make_unique<Sender>(
            account, *store_, status_,
            redis ? std::make_unique<LeasedLinks>(*redis, account.name, account.maxLinks) : nullptr));
    std::vector<const AccountConfig*> hooked;
    for (const AccountConfig& account : config_.accounts)
        if (!account.webhook.empty()) hooked.push_back(&account);
    if (!hooked.empty()) webhooks_ = std::make_unique<WebhookDelivery>(std::move(hooked), *store_, status_);
    api_ = std::make_unique<HttpApi>(config_, *store_, status_, [this](const std::string& account) {
        for (size_t i = 0; i < config_.accounts.size(); ++i)
            if (config_.accounts[i].name == account) senders_[i]->Nudge();
    });
    port_ = api_->Bind();
    if (port_ < 0) {
        error = "cannot listen on " + config_.listenHost + ":" + std::to_string(config_.listenPort);
        return false;
    }
    if (redis) redis->SetListen(config_.listenHost + ":" + std::to_string(port_));
    for (auto& sender : senders_) sender->Start();
    if (webhooks_) webhooks_->Start();
    LogSummary(redis != nullptr);
    return true;
}

void RelayService::Stop() {
    if (api_) api_->Stop();
    if (webhooks_) webhooks_->Stop();
    for (auto& sender : senders_) sender->Stop();
    if (store_) store_->Close();
    webhooks_.reset();
    senders_.clear();
}

}  // namespace brenvik::relay
