// The HTTP server under clients that do not play along: thousands of idle, trickling and waiting
// connections, bodies too large or without a token, headers sent a byte at a time, a stop with
// all of it open. Raw sockets on 127.0.0.1 play the bad clients; httplib the good one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "relay_fixture.h"

namespace brenvik::relay::test {
namespace {

using Clock = std::chrono::steady_clock;

// One raw TCP connection to the relay.
class Raw {
public:
    explicit Raw(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
    }
    ~Raw() { Close(); }
    Raw(Raw&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Raw(const Raw&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool Send(const std::string& data) {
        return fd_ >= 0 &&
               ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Reads until the peer closes or the time is up; what came.
    std::string ReadAll(int timeoutMs) {
        std::string got;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (fd_ >= 0 && Clock::now() < deadline) {
            pollfd one{fd_, POLLIN, 0};
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (::poll(&one, 1, std::max(left, 1)) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                break;
            }
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }
    bool closedByPeer() const { return closedByPeer_; }
    // True when the peer has closed (or reset) within the time, draining what it sent.
    bool ClosedWithin(int timeoutMs) {
        ReadAll(timeoutMs);
        return closedByPeer_;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool closedByPeer_ = false;
};

int StatusOf(const std::string& response) {
    if (response.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(response.c_str() + 9);
}

// Sends a body as chunks until an answer arrives or `total` bytes went out; the answer.
struct Streamed {
    std::string answer;
    size_t sent = 0;
};
Streamed StreamChunked(uint16_t port, const std::string& headers, size_t total) {
    Raw raw(port);
    Streamed out;
    if (!raw.Send(headers)) return out;
    ::fcntl(raw.fd(), F_SETFL, ::fcntl(raw.fd(), F_GETFL) | O_NONBLOCK);
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    size_t offset = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        pollfd one{raw.fd(), static_cast<short>(POLLIN | (out.sent < total ? POLLOUT : 0)), 0};
        if (::poll(&one, 1, 1000) <= 0) continue;
        if (one.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            ssize_t n = ::recv(raw.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.answer.append(buffer, static_cast<size_t>(n));
            if (out.answer.find("\r\n\r\n") != std::string::npos &&
                out.answer.find('}', out.answer.find("\r\n\r\n")) != std::string::npos)
                break;
            continue;
        }
        ssize_t n = ::send(raw.fd(), chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN) continue;
            // Reset: take whatever answer came before it.
            char buffer[4096];
            for (ssize_t got; (got = ::recv(raw.fd(), buffer, sizeof buffer, 0)) > 0;)
                out.answer.append(buffer, static_cast<size_t>(got));
            break;
        }
        out.sent += static_cast<size_t>(n);
        offset = (offset + static_cast<size_t>(n)) % chunk.size();
    }
    return out;
}

// The relay's peak resident memory, in kB.
long PeakKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void RaiseFileLimit() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

class RelayHttp : public ::testing::Test {
protected:
    void Start(const std::string& extra) {
        AccountSpec main;
        main.port = sim_.port();
        main.links = 1;
        AccountSpec quiet = main;
        quiet.name = "quiet";
        relay_ = std::make_unique<Relay>(dir_, std::vector<AccountSpec>{main, quiet}, extra);
        ASSERT_TRUE(relay_->started()) << relay_->process().Output();
        client_ = relay_->Client();
        // Long enough for any answer on a loaded machine; a refused API never answers at all.
        client_->set_read_timeout(20);
        client_->set_connection_timeout(20);
    }
    std::string Authorized(const std::string& requestLine, const std::string& more = "") const {
        return requestLine + " HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer " + Relay::kToken + "\r\n" +
               more + "\r\n";
    }
    Sim sim_{{}, {"901234:secret1"}};
    TempDir dir_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<httplib::Client> client_;
};

// 32 trickling or 64 idle connections, or 32 long polls, used to leave the API unanswered.
TEST_F(RelayHttp, AnswersWithThousandsOfIdleTricklingAndWaitingConnections) {
    RaiseFileLimit();
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const int idleCount = static_cast<int>(std::min<rlim_t>(6000, files.rlim_cur / 2 - 1000));
    ASSERT_GT(idleCount, 1000) << "ulimit -n is too small for this test";
    Start("http_connections = 20000\nhttp_connections_per_address = 20000\nhttp_threads = 4");
    const int trickleCount = 500, pollCount = 1000;

    std::vector<Raw> idle, trickling, polls;
    for (int i = 0; i < idleCount; ++i) idle.emplace_back(relay_->port());
    std::string pollRequest = Authorized("GET /v1/events?wait=30&account=quiet");
    for (int i = 0; i < pollCount; ++i) {
        polls.emplace_back(relay_->port());
        polls.back().Send(pollRequest);
    }
    const std::string slowHeader = Authorized("GET /v1/status");
    for (int i = 0; i < trickleCount; ++i) trickling.emplace_back(relay_->port());
    std::atomic<bool> done{false};
    std::atomic<size_t> trickled{0};
    std::thread trickler([&] {
        for (size_t at = 0; !done && at < slowHeader.size() - 1; ++at) {
            for (Raw& raw : trickling) raw.Send(slowHeader.substr(at, 1));
            trickled = at + 1;
            for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (const Raw& raw : idle) ASSERT_TRUE(raw.ok());

    // Calls go on while the trickling headers arrive, a byte every 200 ms.
    int calls = 0, posted = 0, healthy = 0;
    auto until = Clock::now() + std::chrono::seconds(3);
    while (calls < 40 || Clock::now() < until) {
        ++calls;
        Answer answer = Post(
            *client_,
            {{"account", "main"}, {"to", {"13900000000"}}, {"text", "under load " + std::to_string(calls)}});
        posted += answer.status == 202;
        auto health = client_->Get("/healthz");
        healthy += health && (health->status == 200 || health->status == 503);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A fresh connection is taken too, not only the one kept alive.
    auto fresh = relay_->Client();
    fresh->set_read_timeout(20);
    Answer status = Get(*fresh, "/v1/status");
    done = true;
    trickler.join();
    EXPECT_EQ(posted, calls);
    EXPECT_EQ(healthy, calls);
    EXPECT_EQ(status.status, 200);
    EXPECT_GT(trickled.load(), 2u);
    // The long polls were waiting, not refused: each is still open with nothing answered.
    int answeredPolls = 0;
    for (Raw& raw : polls) {
        pollfd one{raw.fd(), POLLIN, 0};
        answeredPolls += ::poll(&one, 1, 0) > 0;
    }
    EXPECT_EQ(answeredPolls, 0);
}

// A stop used to wait for every slow connection and long poll: the relay had not exited 15 s on.
TEST_F(RelayHttp, StopsPromptlyWithSlowConnectionsAndLongPollsOpen) {
    RaiseFileLimit();
    Start("http_connections_per_address = 5000");
    std::vector<Raw> open;
    for (int i = 0; i < 300; ++i) {
        open.emplace_back(relay_->port());
        open.back().Send(i % 2 ? Authorized("GET /v1/events?wait=60&account=quiet") : "GET /v1/sta");
    }
    Answer status = Get(*client_, "/v1/status");
    ASSERT_EQ(status.status, 200);
    relay_->process().Signal(SIGTERM);
    EXPECT_EQ(relay_->process().Wait(5000), 0) << relay_->process().Output();
    int closed = 0;
    for (Raw& raw : open) closed += raw.ClosedWithin(1000);
    EXPECT_EQ(closed, 300);
}

// The token was checked only after the whole body was read, and a chunked body had no limit: a
// 1 GB body without a token took the relay from 76 MB to 1.2 GB.
TEST_F(RelayHttp, RefusesBodiesOnTheHeadersAndAsTheyStreamWithoutGrowing) {
    Start("");
    constexpr size_t kHuge = 256u << 20;
    struct Case {
        const char* name;
        std::string headers;
        int status;
        std::string error;
    };
    const std::string chunked = "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n";
    const Case cases[] = {
        {"chunked, no token", "POST /v1/messages HTTP/1.1\r\nHost: relay\r\n" + chunked + "\r\n", 401,
         "Authorization:"},
        {"chunked, wrong token",
         "POST /v1/messages HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer " + std::string(32, 'f') +
             "\r\n" + chunked + "\r\n",
         401, "Authorization:"},
        {"chunked over the limit", Authorized("POST /v1/messages", chunked), 413, "body: larger than"},
        {"declared over the limit",
         Authorized("POST /v1/messages", "Content-Length: " + std::to_string(kHuge) + "\r\n"), 413,
         "body: larger than"},
    };
    long before = PeakKb(relay_->process().pid());
    ASSERT_GT(before, 0);
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        Streamed streamed = StreamChunked(relay_->port(), one.headers, kHuge);
        EXPECT_EQ(StatusOf(streamed.answer), one.status) << streamed.answer.substr(0, 200);
        size_t body = streamed.answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        json error = json::parse(streamed.answer.substr(body + 4), nullptr, false);
        EXPECT_EQ(error.value("error", "").rfind(one.error, 0), 0u) << streamed.answer;
        EXPECT_LT(streamed.sent, kHuge) << "the whole body was taken";
    }
    // None was held past the limit (1 MiB), with the string's spare room: what the server held of
    // bodies, at its most.
    auto metrics = client_->Get("/metrics");
    ASSERT_TRUE(metrics);
    const std::string gauge = "\nbrenvik_relay_http_body_bytes_max ";
    size_t at = metrics->body.find(gauge);
    ASSERT_NE(at, std::string::npos) << metrics->body;
    EXPECT_LE(std::stoull(metrics->body.substr(at + gauge.size())), 2u << 20);
#if !defined(__SANITIZE_THREAD__)
    // The process as a whole, far less than one body. (Not under ThreadSanitizer, whose shadow of
    // each byte touched makes a few MB of buffers look like tens.)
    EXPECT_LT(PeakKb(relay_->process().pid()) - before, 32 * 1024);
#else
    (void)before;
#endif
    EXPECT_EQ(Get(*client_, "/v1/status").status, 200);
}

TEST_F(RelayHttp, ClosesRequestsPastTheirDeadlinesAndConnectionsPastTheCaps) {
    Start("http_header_timeout = \"1s\"\nhttp_body_timeout = \"1s\"\nhttp_connections_per_address = 20");
    struct Slow {
        const char* name;
        std::string start;  // sent at once, then one byte every 200 ms of `rest`
        std::string rest;
    };
    const Slow cases[] = {
        {"header a byte at a time", "GET /v1/sta", "tus HTTP/1.1\r\nHost: relay\r\n" + std::string(200, ' ')},
        {"body a byte at a time", Authorized("POST /v1/messages", "Content-Length: 100\r\n"),
         std::string(100, ' ')},
    };
    for (const Slow& slow : cases) {
        SCOPED_TRACE(slow.name);
        Raw raw(relay_->port());
        ASSERT_TRUE(raw.Send(slow.start));
        auto deadline = Clock::now() + std::chrono::seconds(10);
        bool closed = false;
        for (size_t at = 0; at < slow.rest.size() && !closed && Clock::now() < deadline; ++at) {
            raw.Send(slow.rest.substr(at, 1));
            closed = raw.ClosedWithin(200);
        }
        EXPECT_TRUE(closed) << "still open after the deadline";
    }

    std::vector<Raw> held;
    for (int i = 0; i < 20; ++i) held.emplace_back(relay_->port());
    Raw over(relay_->port());
    std::string refused = over.ReadAll(3000);
    EXPECT_EQ(StatusOf(refused), 503) << refused;
    EXPECT_NE(refused.find("{\"error\":\"connections: "), std::string::npos) << refused;
    held.clear();
    EXPECT_TRUE(WaitFor([&] { return Get(*client_, "/v1/status").status == 200; }, 5000));
}

// The scheme is case-insensitive; the page may not be framed.
TEST_F(RelayHttp, TakesAnyCaseOfBearerAndKeepsThePageOutOfFrames) {
    Start("");
    for (const char* scheme : {"Bearer", "bearer", "BEARER"}) {
        SCOPED_TRACE(scheme);
        auto client = relay_->Client("");
        client->set_default_headers({{"Authorization", std::string(scheme) + " " + Relay::kToken}});
        EXPECT_EQ(Get(*client, "/v1/status").status, 200);
    }
    auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
}

// Long polls were counted as answers, each adding its whole wait.
TEST_F(RelayHttp, AnswerTimesLeaveOutLongPolls) {
    Start("");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(*client_, "/v1/events?wait=1&account=quiet").status, 200);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Get(*client_, "/v1/status").status, 200);
    auto metrics = client_->Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("brenvik_relay_http_request_duration_seconds_count 2\n"), std::string::npos)
        << metrics->body;
}

}  // namespace
}  // namespace brenvik::relay::test
