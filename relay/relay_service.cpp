// Starting and stopping the relay's parts in order.
#include "relay_service.h"

#include <cstdio>

#include "redis_service.h"
#include "sqlite_store.h"

namespace brenvik::relay {

RelayService::~RelayService() { Stop(); }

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
            std::fprintf(
                stderr, "brenvik-relay: account %s: %lld messages were sending when the last run ended: %s\n",
                account.name.c_str(), static_cast<long long>(left),
                account.resendUnknown ? "queued again (resend_unknown)" : "marked unknown");
    }
    for (const AccountConfig& account : config_.accounts) {
        if (redis)
            redisSenders_.push_back(std::make_unique<RedisSender>(account, *redis, status_));
        else
            senders_.push_back(std::make_unique<Sender>(account, *store_, status_));
    }
    std::vector<const AccountConfig*> hooked;
    for (const AccountConfig& account : config_.accounts)
        if (!account.webhook.empty()) hooked.push_back(&account);
    if (!hooked.empty()) webhooks_ = std::make_unique<WebhookDelivery>(std::move(hooked), *store_, status_);
    api_ = std::make_unique<HttpApi>(config_, *store_, status_, [this, redis](const std::string& account) {
        for (size_t i = 0; i < config_.accounts.size(); ++i)
            if (config_.accounts[i].name == account) (redis ? redisSenders_[i]->Nudge() : senders_[i]->Nudge());
    });
    port_ = api_->Bind();
    if (port_ < 0) {
        error = "cannot listen on " + config_.listenHost + ":" + std::to_string(config_.listenPort);
        return false;
    }
    if (redis) redis->SetListen(config_.listenHost + ":" + std::to_string(port_));
    for (auto& sender : senders_) sender->Start();
    for (auto& sender : redisSenders_) sender->Start();
    if (webhooks_) webhooks_->Start();
    serving_ = std::thread([this] { api_->Serve(); });
    return true;
}

void RelayService::Stop() {
    if (api_) api_->Stop();
    if (serving_.joinable()) serving_.join();
    if (webhooks_) webhooks_->Stop();
    for (auto& sender : senders_) sender->Stop();
    for (auto& sender : redisSenders_) sender->Stop();
    if (store_) store_->Close();
    webhooks_.reset();
    senders_.clear();
    redisSenders_.clear();
}

}  // namespace brenvik::relay
