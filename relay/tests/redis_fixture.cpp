// Starting redis-server for a test, and relays on it.
#include "redis_fixture.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik::relay::test {

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. Closing
// the socket frees the port again, so another process may take it before redis-server does.
// Returns 0 if either call fails.
uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

RedisServer::RedisServer(std::string appendfsync) : appendfsync_(std::move(appendfsync)) {
    // A port lost to another process makes Launch fail, so each try picks a new one. port_ stays
    // nonzero only after a successful launch, which is what started() reports.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        port_ = FreePort();
        if (!Launch()) port_ = 0;
    }
}

RedisServer::~RedisServer() {
    connection_.reset();
    process_.reset();  // SIGTERM, then SIGKILL if it lingers
}

bool RedisServer::Launch() {
    // The empty --save turns snapshots off, so the append-only file alone carries data across a
    // restart. Without daemonizing, the server stays the direct child that Signal and Wait act on.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{BRENVIK_REDIS_SERVER_PATH, "--port", std::to_string(port_), "--bind",
                                 "127.0.0.1", "--dir", dir_.path(), "--appendonly", "yes", "--appendfsync",
                                 appendfsync_, "--save", "", "--daemonize", "no", "--protected-mode", "no"});
    if (!process_->WaitForOutput("Ready to accept connections", 10000)) {
        process_->Signal(SIGKILL);
        process_->Wait(5000);
        return false;
    }
    RedisAddress address;
    address.port = port_;
    connection_ = std::make_unique<RedisConnection>(address);
    return true;
}

void RedisServer::Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(10000);
}

bool RedisServer::Restart() { return Launch(); }

// Returns null at once if no launch ever succeeded. Otherwise a failed command is repeated for up
// to three seconds, so a call to a killed server blocks that long first.
RedisReply RedisServer::Run(const Command& command) {
    if (!connection_) return nullptr;
    RedisReply reply = connection_->Run(command);
    // After a restart the old socket fails once; the next connect waits out a short back-off.
    if (!reply) WaitFor([&] { return (reply = connection_->Run(command)) != nullptr; }, 3000);
    return reply;
}

// SCAN starts at cursor 0 and is complete when the server returns 0 again; a page may be empty
// before that, and a key may appear twice. A failed call ends the loop with the keys read so far.
std::vector<std::string> RedisServer::Keys() {
    std::vector<std::string> keys;
    std::string cursor = "0";
    do {
        RedisReply reply = Run({"SCAN", cursor, "COUNT", "1000"});
        if (!reply || reply->type != REDIS_REPLY_ARRAY) break;
        cursor = ReplyText(reply->element[0]);
        for (size_t i = 0; i < reply->element[1]->elements; ++i)
            keys.push_back(ReplyText(reply->element[1]->element[i]));
    } while (cursor != "0");
    return keys;
}

std::string RedisRelayConfig(const TempDir& dir, const RedisServer& redis,
                             const std::vector<AccountSpec>& accounts, const std::string& name,
                             const std::string& extra) {
    std::string text = Relay::ConfigText(dir, accounts, "claim_after = \"2s\"\nlease_ttl = \"2s\"\n" + extra);
    std::string sqlite = "store = \"" + dir.path() + "/relay.db\"";
    // The SQLite line must occur exactly as built above: if find returns npos, replace throws
    // std::out_of_range.
    text.replace(text.find(sqlite), sqlite.size(), "store = \"" + redis.Url() + "\"");
    return dir.Write(name + ".toml", text);
}

std::string InstanceOf(Relay& relay) {
    std::string output = relay.process().Output();
    const std::string mark = "<6>instance ";
    // The last match counts, so output with several start lines yields the newest id.
    size_t at = output.rfind(mark);
    if (at == std::string::npos) return "";
    size_t end = output.find(' ', at + mark.size());
    // With "<6>instance ab12 up" at 0, the mark is 12 long and end is 16, giving 4 characters,
    // "ab12".
    return output.substr(at + mark.size(), end - at - mark.size());
}

}  // namespace brenvik::relay::test
