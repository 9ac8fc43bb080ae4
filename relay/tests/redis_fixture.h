// What the Redis tests add to the relay's fixture: a real redis-server on a free port of
// 127.0.0.1 in a temporary folder (append-only file, fsync at every write unless told), a
// command line to it for checks, and relays configured on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "relay_fixture.h"
#include "store/redis/redis_connection.h"

namespace brenvik::relay::test {

// A port nothing listens on now; redis-server binds it a moment later.
uint16_t FreePort();

class RedisServer {
public:
    explicit RedisServer(std::string appendfsync = "always");
    ~RedisServer();
    bool started() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    // SIGKILL: what was not fsynced is gone, as in a crash.
    void Kill();
    // Again on the same port and folder, from its append-only file.
    bool Restart();
    // One command; null when the server is away.
    RedisReply Run(const Command& command);
    // Every key in the database.
    std::vector<std::string> Keys();

private:
    bool Launch();
    TempDir dir_;
    std::string appendfsync_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<RedisConnection> connection_;
};

// The relay's configuration on this Redis: claim_after and lease_ttl short, so that tests see
// take-overs in seconds. Written into dir as NAME.toml; its path.
std::string RedisRelayConfig(const TempDir& dir, const RedisServer& redis,
                             const std::vector<AccountSpec>& accounts, const std::string& name = "relay",
                             const std::string& extra = "");

// The instance id a relay printed at start.
std::string InstanceOf(Relay& relay);

}  // namespace brenvik::relay::test
