// What the relay's tests and bench run: temporary folders, child processes (brenvik-sim and
// brenvik-relay) whose output is collected, and an HTTP client with the API token.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace brenvik::relay::test {

using nlohmann::json;

// Waits for predicate with a deadline, checking every few milliseconds.
bool WaitFor(const std::function<bool()>& predicate, int timeoutMs);

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    // Writes a file in it with this mode; its full path.
    std::string Write(const std::string& name, const std::string& content, int mode = 0600) const;

private:
    std::string path_;
};

class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool WaitForOutput(const std::string& text, int timeoutMs = 10000);
    std::string Output();
    void Type(const std::string& line);
    void Signal(int signal);
    // The exit status (128 + signal when killed), -1 when it did not end in time.
    int Wait(int timeoutMs = 15000);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::mutex mutex_;
    std::string output_;
    std::atomic<bool> outputEnded_{false};  // the reader met the pipe's end
    std::thread reader_;
};

// brenvik-sim on a free port of 127.0.0.1; extra arguments after --listen and the accounts.
class Sim {
public:
    explicit Sim(std::vector<std::string> arguments = {},
                 std::vector<std::string> accounts = {"901234:secret1"});
    uint16_t port() const { return port_; }
    ChildProcess& process() { return *process_; }
    // A number from the totals of its stats command ("submits", "reports", "answers" ...).
    long Total(const std::string& name);

private:
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
};

struct AccountSpec {
    std::string name = "main";
    std::string account = "901234";
    std::string secret = "secret1";
    uint16_t port = 0;
    int links = 2;
    int window = 16;
    std::string extra;  // more TOML lines for its table
};

// brenvik-relay with a config written into dir; the store is dir/relay.db.
class Relay {
public:
    static constexpr const char* kToken = "test-token-0123456789abcdef";
    Relay(const TempDir& dir, const std::vector<AccountSpec>& accounts, const std::string& extra = "");
    // On a configuration file of the caller's (several relays may share one).
    explicit Relay(std::string configPath);
    ~Relay();
    bool started() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    ChildProcess& process() { return *process_; }
    // A client with the token set (or without, or with another).
    std::unique_ptr<httplib::Client> Client(const std::string& token = kToken) const;
    // SIGKILL, no questions asked.
    void Kill();
    // SIGTERM and wait.
    int Stop();
    // Starts again on the same config and store.
    bool Restart();
    static std::string ConfigText(const TempDir& dir, const std::vector<AccountSpec>& accounts,
                                  const std::string& extra);
    // Called when a relay stopped at the end of its scope did not exit cleanly (a sanitizer's
    // finding, a leak, a crash on the way out); the tests make it a failure.
    static void (*uncleanExit)(int status, const std::string& output);

private:
    bool Launch();
    std::string configPath_;
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
};

// The JSON of an answer, or null when there is none or it is not JSON.
json Body(const httplib::Result& result);
// Recipients by state across accounts, from /v1/status.
std::map<std::string, long> StateCounts(httplib::Client& client);

}  // namespace brenvik::relay::test

namespace brenvik::relay::test {

struct Answer {
    int status = 0;  // 0: no answer
    json body;
};
Answer Post(httplib::Client& client, const json& body, const httplib::Headers& headers = {});
Answer Get(httplib::Client& client, const std::string& path);
// Waits until the message's combined state is this one; the last body seen.
bool WaitForState(httplib::Client& client, const std::string& id, const std::string& state, int timeoutMs,
                  json* last = nullptr);

}  // namespace brenvik::relay::test
