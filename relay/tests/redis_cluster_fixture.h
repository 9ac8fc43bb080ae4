// A real Redis Cluster for tests and benches: three masters (each with replicas when asked) on
// free ports of 127.0.0.1, each in a folder of its own under a temporary one, made a cluster with
// redis-cli --cluster create, and stopped with the object.
#pragma once

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "redis_fixture.h"

namespace brenvik::relay::test {

// Three masters, each with replicas of its own (none by default); each node a redis-server of
// its own with its cluster bus on another free port, in a folder of its own.
class RedisCluster {
public:
    // appendfsync as the nodes run it ("always" unless told); the node time-out, short for the
    // failover tests (a bench on a loaded machine wants Redis's own 15 s: a node held up for a
    // second must not count as failed).
    explicit RedisCluster(int replicas = 0, std::string appendfsync = "always", int nodeTimeoutMs = 1000)
        : appendfsync_(std::move(appendfsync)), nodeTimeoutMs_(nodeTimeoutMs) {
        for (int i = 0; i < 3 * (1 + replicas); ++i) {
            std::string dir = dir_.path() + "/" + std::to_string(i);
            ::mkdir(dir.c_str(), 0700);
            dirs_.push_back(dir);
            ports_.push_back(0);
            buses_.push_back(0);
            nodes_.emplace_back();
            for (int attempt = 0; attempt < 5 && !nodes_.back(); ++attempt) {
                ports_.back() = FreePort();
                buses_.back() = FreePort();
                Launch(nodes_.size() - 1);
            }
            if (!nodes_.back()) return;
        }
        std::vector<std::string> create = {BRENVIK_REDIS_CLI_PATH, "--cluster", "create"};
        for (uint16_t port : ports_) create.push_back("127.0.0.1:" + std::to_string(port));
        create.insert(create.end(), {"--cluster-replicas", std::to_string(replicas), "--cluster-yes"});
        ChildProcess cli(create);
        if (cli.Wait(30000) != 0) return;
        ok_ = Whole(20000);
    }
    bool started() const { return ok_; }
    // The masters' ports (and the replicas' after them).
    const std::vector<uint16_t>& ports() const { return ports_; }
    std::string Url() const { return "redis://127.0.0.1:" + std::to_string(ports_.front()) + "/0"; }
    // The node's process, -1 while it is down.
    pid_t Pid(uint16_t port) const {
        for (size_t i = 0; i < ports_.size(); ++i)
            if (ports_[i] == port && nodes_[i]) return nodes_[i]->pid();
        return -1;
    }
    // Every live node agrees the cluster is whole, and every replica is in sync with its master.
    bool Whole(int timeoutMs) {
        return WaitFor(
            [&] {
                for (size_t i = 0; i < ports_.size(); ++i) {
                    if (!nodes_[i]) continue;
                    RedisReply info = Run(ports_[i], {"CLUSTER", "INFO"});
                    if (!info || ReplyText(info.get()).find("cluster_state:ok") == std::string::npos)
                        return false;
                    RedisReply replication = Run(ports_[i], {"INFO", "replication"});
                    std::string text = replication ? ReplyText(replication.get()) : "";
                    if (text.find("role:slave") != std::string::npos &&
                        text.find("master_link_status:up") == std::string::npos)
                        return false;
                }
                return true;
            },
            timeoutMs);
    }
    // SIGKILL of a node, as in a crash.
    void Kill(uint16_t port) {
        for (size_t i = 0; i < ports_.size(); ++i)
            if (ports_[i] == port && nodes_[i]) {
                nodes_[i]->Signal(SIGKILL);
                nodes_[i]->Wait(10000);
                nodes_[i].reset();
            }
    }
    // Again on its port and folder: it rejoins with the identity its nodes.conf keeps.
    bool Restart(uint16_t port) {
        for (size_t i = 0; i < ports_.size(); ++i)
            if (ports_[i] == port && !nodes_[i]) return Launch(i);
        return false;
    }
    // One command to one node, not redirected.
    RedisReply Run(uint16_t port, const Command& command) {
        // A plain connection to that node: its own view, where RedisConnection would follow MOVED.
        redisContext* context = redisConnect("127.0.0.1", port);
        if (context == nullptr || context->err) {
            if (context) redisFree(context);
            return nullptr;
        }
        std::vector<const char*> argv;
        std::vector<size_t> lengths;
        for (const std::string& part : command) argv.push_back(part.data()), lengths.push_back(part.size());
        RedisReply reply(static_cast<redisReply*>(
            redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
        redisFree(context);
        return reply;
    }
    // The port of the master that serves the key's slot, as a live node says.
    uint16_t MasterOf(const std::string& key) {
        for (size_t n = 0; n < ports_.size(); ++n) {
            if (!nodes_[n]) continue;
            RedisReply slot = Run(ports_[n], {"CLUSTER", "KEYSLOT", key});
            RedisReply slots = Run(ports_[n], {"CLUSTER", "SLOTS"});
            if (!slot || !slots || slots->type != REDIS_REPLY_ARRAY) continue;
            for (size_t i = 0; i < slots->elements; ++i) {
                const redisReply* range = slots->element[i];
                if (range->element[0]->integer <= slot->integer &&
                    slot->integer <= range->element[1]->integer)
                    return static_cast<uint16_t>(range->element[2]->element[1]->integer);
            }
        }
        return 0;
    }

private:
    bool Launch(size_t i) {
        // A short node time-out (by default): a dead master's replica takes over within a few seconds.
        nodes_[i] = std::make_unique<ChildProcess>(std::vector<std::string>{BRENVIK_REDIS_SERVER_PATH,
                                                                            "--port",
                                                                            std::to_string(ports_[i]),
                                                                            "--bind",
                                                                            "127.0.0.1",
                                                                            "--dir",
                                                                            dirs_[i],
                                                                            "--cluster-enabled",
                                                                            "yes",
                                                                            "--cluster-port",
                                                                            std::to_string(buses_[i]),
                                                                            "--cluster-config-file",
                                                                            dirs_[i] + "/nodes.conf",
                                                                            "--cluster-node-timeout",
                                                                            std::to_string(nodeTimeoutMs_),
                                                                            "--appendonly",
                                                                            "yes",
                                                                            "--appendfsync",
                                                                            appendfsync_,
                                                                            "--save",
                                                                            "",
                                                                            "--daemonize",
                                                                            "no",
                                                                            "--protected-mode",
                                                                            "no"});
        if (nodes_[i]->WaitForOutput("Ready to accept connections", 10000)) return true;
        nodes_[i]->Signal(SIGKILL);
        nodes_[i]->Wait(5000);
        nodes_[i].reset();
        return false;
    }

    std::string appendfsync_;
    int nodeTimeoutMs_;
    TempDir dir_;
    std::vector<std::string> dirs_;
    std::vector<uint16_t> ports_, buses_;
    std::vector<std::unique_ptr<ChildProcess>> nodes_;
    bool ok_ = false;
};

}  // namespace brenvik::relay::test
