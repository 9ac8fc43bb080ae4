// Processes, folders and HTTP for the relay's tests.
#include "relay_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

// Starts programs as child processes, gathers what they print and gives tests HTTP access to the
// relay. ChildProcess is the base: its reader thread appends the pipe's bytes to output_ under
// mutex_, while the test's thread polls that text through WaitFor. Sim and Relay each wrap such a
// child and learn its port from the line it prints when listening. A Relay built from accounts has
// its configuration, secrets and store in the caller's TempDir, which has to outlive it. A failed
// request becomes null JSON, so polling helpers can simply ask again.
extern char** environ;

namespace brenvik::relay::test {

// The predicate runs on the caller's thread, at least once even with a timeout of 0, and once more
// past the deadline, as it may have come true during the last sleep.
bool WaitFor(const std::function<bool()>& predicate, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's in place. When it fails, path_ stays empty and
    // the destructor removes nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-relay-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// The stream is a temporary, closed before chmod and before the path is returned, so a child can
// read the whole file at once. chmod sets the mode exactly, whatever the umask.
std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const {
    std::string file = path_ + "/" + name;
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << content; }
    ::chmod(file.c_str(), static_cast<mode_t>(mode));
    return file;
}

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    // These pointers lead into argv's own strings, which therefore have to stay unchanged until
    // the spawn.
    for (std::string& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    int input[2], output[2];
    // Close-on-exec keeps these descriptors out of other children, which could otherwise hold a
    // pipe open after its owner ended. The copies made by dup2 below lack the flag, so the child
    // keeps just those.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    // The child's ends are closed here as well: with output[1] still open in this process, the
    // reader would never meet the end of the pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    stdinFd_ = input[1];
    stdoutFd_ = output[0];
    // Reading goes on all the time, so a talkative child does not block on a full pipe. The lock
    // covers the append alone, not the blocking read.
    reader_ = std::thread([this] {
        char chunk[4096];
        for (ssize_t got; (got = ::read(stdoutFd_, chunk, sizeof chunk)) > 0;) {
            std::lock_guard<std::mutex> hold(mutex_);
            output_.append(chunk, static_cast<size_t>(got));
        }
        // Set after the last append, so whoever sees true also finds the complete output.
        outputEnded_ = true;
    });
}

// The child is ended first, because the reader stops only at the pipe's end, and stdoutFd_ is
// closed after the join because the reader uses it until then.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        Signal(SIGTERM);
        if (Wait(15000) == -1) {
            Signal(SIGKILL);
            Wait(5000);
        }
    }
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (reader_.joinable()) reader_.join();
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMs) {
    // A child that closed its output (it exited) writes nothing more: no use waiting.
    WaitFor([&] { return Output().find(text) != std::string::npos || outputEnded_.load(); }, timeoutMs);
    // Searched again rather than using the wait's result, which is also true when the output ended
    // without the text.
    return Output().find(text) != std::string::npos;
}

std::string ChildProcess::Output() {
    std::lock_guard<std::mutex> hold(mutex_);
    return output_;
}

void ChildProcess::Type(const std::string& line) {
    std::string text = line + "\n";
    [[maybe_unused]] ssize_t written = ::write(stdinFd_, text.data(), text.size());
}

void ChildProcess::Signal(int signal) {
    // After Wait has reaped the child pid_ is -1, and kill with -1 would signal every process this
    // user may signal.
    if (pid_ > 0) ::kill(pid_, signal);
}

// Succeeds once for each child: the status is collected and pid_ reset, so a later call returns -1
// at once and no signal can reach a reused process id.
int ChildProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs)) return -1;
    pid_ = -1;
    // What it wrote last may still be in the pipe: read to its end (bounded, should a child of
    // its own still hold the pipe open) before its output is looked at.
    WaitFor([&] { return outputEnded_.load(); }, 2000);
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {
uint16_t ListeningPort(ChildProcess& process) {
    if (!process.WaitForOutput("listening on ", 20000)) return 0;
    std::string output = process.Output();
    size_t at = output.find("listening on ");
    size_t colon = output.find(':', at);
    return static_cast<uint16_t>(std::atoi(output.c_str() + colon + 1));
}
}  // namespace

Sim::Sim(std::vector<std::string> arguments, std::vector<std::string> accounts) {
    // Port 0 lets the system pick a free one, so several can run side by side.
    std::vector<std::string> argv = {BRENVIK_SIM_PATH, "--listen", "127.0.0.1:0", "--active-test", "3600"};
    for (const std::string& account : accounts) argv.push_back("--account"), argv.push_back(account);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process_ = std::make_unique<ChildProcess>(argv);
    port_ = ListeningPort(*process_);
}

// Counts the answers already printed, then waits for one more after typing the command, so that an
// earlier answer is not taken for the new one.
long Sim::Total(const std::string& name) {
    // Each stats answer is one line; the newest one counts.
    std::string before = process_->Output();
    size_t seen = 0;
    for (size_t at = before.find(", logins "); at != std::string::npos; at = before.find(", logins ", at + 1))
        ++seen;
    process_->Type("stats");
    std::string output;
    WaitFor(
        [&] {
            output = process_->Output();
            size_t count = 0;
            for (size_t at = output.find(", logins "); at != std::string::npos;
                 at = output.find(", logins ", at + 1))
                ++count;
            return count > seen;
        },
        5000);
    size_t line = output.rfind(", logins ");
    // Back to the start of the newest answer's line, or of the whole output when no line break
    // comes before it.
    line = output.rfind('\n', line);
    line = line == std::string::npos ? 0 : line;
    size_t at = output.find(" " + name + " ", line);
    if (at == std::string::npos) return -1;
    // For "reports" in " reports 300", at is the first space; adding 7 for the name and 2 for the
    // spaces around it lands on the 3.
    return std::atol(output.c_str() + at + name.size() + 2);
}

std::string Relay::ConfigText(const TempDir& dir, const std::vector<AccountSpec>& accounts,
                              const std::string& extra) {
    std::string tokens = dir.Write("tokens", std::string(kToken) + "\n");
    // The extra text stands before the account tables, since in TOML a key after a table's header
    // belongs to that table.
    std::string text = "listen = \"127.0.0.1:0\"\ntokens_file = \"" + tokens + "\"\nstore = \"" + dir.path() +
                       "/relay.db\"\n" + extra + "\n";
    for (const AccountSpec& account : accounts) {
        // The file is named after the account, so names must differ within one folder or the later
        // secret replaces the earlier.
        std::string secret = dir.Write(account.name + ".secret", account.secret + "\n");
        text +=
            "[accounts." + account.name + "]\nhost = \"127.0.0.1\"\nport = " + std::to_string(account.port) +
            "\naccount = \"" + account.account + "\"\nsecret_file = \"" + secret +
            "\"\nlinks = " + std::to_string(account.links) + "\nwindow = " + std::to_string(account.window) +
            "\nsrc_id = \"10690000\"\nretry_delay = \"200ms\"\n" + account.extra + "\n";
    }
    return text;
}

Relay::Relay(const TempDir& dir, const std::vector<AccountSpec>& accounts, const std::string& extra) {
    configPath_ = dir.Write("relay.toml", ConfigText(dir, accounts, extra));
    // The result is not kept here; callers ask started().
    Launch();
}

void (*Relay::uncleanExit)(int, const std::string&) = [](int status, const std::string& output) {
    std::fprintf(stderr, "brenvik-relay exited with %d:\n%s\n", status, output.c_str());
};

// A relay already ended and reaped by Kill or Stop is not reported. One that outlasts Stop's wait
// gives -1, which is, and process_'s own destructor then ends it.
Relay::~Relay() {
    if (!process_ || !process_->running()) return;
    int status = Stop();
    if (status != 0) uncleanExit(status, process_->Output());
}

Relay::Relay(std::string configPath) : configPath_(std::move(configPath)) { Launch(); }

bool Relay::Launch() {
    // The new child is started before the assignment destroys the old one, so call Kill or Stop
    // before Restart, or both run on one store for a while.
    process_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{BRENVIK_RELAY_PATH, "--config", configPath_});
    port_ = ListeningPort(*process_);
    return port_ != 0;
}

// The client keeps the port of this moment. With port 0 in the configuration a restarted relay may
// get another, so make a new client after Restart.
std::unique_ptr<httplib::Client> Relay::Client(const std::string& token) const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_read_timeout(90);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    if (!token.empty()) client->set_default_headers({{"Authorization", "Bearer " + token}});
    return client;
}

void Relay::Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(10000);
}

int Relay::Stop() {
    process_->Signal(SIGTERM);
    return process_->Wait(30000);
}

bool Relay::Restart() {
    port_ = 0;
    return Launch();
}

json Body(const httplib::Result& result) {
    if (!result) return nullptr;
    // Without exceptions, bad JSON parses to a discarded value, which is turned into plain null
    // here.
    json body = json::parse(result->body, nullptr, false);
    return body.is_discarded() ? json(nullptr) : body;
}

// Adds up each state over the accounts: 5 delivered on one and 2 on another give 7. Without a
// usable answer the map is empty.
std::map<std::string, long> StateCounts(httplib::Client& client) {
    std::map<std::string, long> counts;
    json status = Body(client.Get("/v1/status"));
    if (!status.is_object()) return counts;
    for (const json& account : status["accounts"])
        for (auto it = account["messages"].begin(); it != account["messages"].end(); ++it)
            counts[it.key()] += it.value().get<long>();
    return counts;
}

}  // namespace brenvik::relay::test

namespace brenvik::relay::test {

Answer Post(httplib::Client& client, const json& body, const httplib::Headers& headers) {
    auto result = client.Post("/v1/messages", headers, body.dump(), "application/json");
    return {result ? result->status : 0, Body(result)};
}

Answer Get(httplib::Client& client, const std::string& path) {
    auto result = client.Get(path);
    return {result ? result->status : 0, Body(result)};
}

bool WaitForState(httplib::Client& client, const std::string& id, const std::string& state, int timeoutMs,
                  json* last) {
    json seen;
    bool reached = WaitFor(
        [&] {
            seen = Get(client, "/v1/messages/" + id).body;
            // is_object comes first because value() throws on anything but an object, such as the
            // null of a failed request.
            return seen.is_object() && seen.value("state", "") == state;
        },
        timeoutMs);
    if (last) *last = seen;
    return reached;
}

}  // namespace brenvik::relay::test
