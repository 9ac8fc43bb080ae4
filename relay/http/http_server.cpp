// The HTTP server on libmicrohttpd's epoll thread, with the limits it lacks added around it.
//
// What libmicrohttpd gives: the event loop, HTTP/1.1 parsing (chunked bodies decoded), an idle
// time-out, suspended connections. What is added here, and why:
// - Connection caps answered with a 503: libmicrohttpd's own cap stops accepting, so a client
//   past it hangs in the listen backlog. Ours refuses at once; libmicrohttpd's is set a little
//   higher as a backstop while refused connections close.
// - Deadlines for headers and body: libmicrohttpd only times out inactivity, so a client that
//   sends a byte every few seconds would hold its connection for ever. A sweeper shuts down the
//   socket of a request past its deadline; libmicrohttpd then sees the end and closes it.
// - A 413 in the middle of a body: libmicrohttpd takes a response only before the body or after
//   all of it, so the refusal is written to the socket directly, the sending side shut, and the
//   rest of the body read and dropped until the client stops or a short linger ends.
#include "http/http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace brenvik::relay {

namespace {

using Clock = std::chrono::steady_clock;

// A refused connection, or one that overran the body limit, gets this long to read its answer.
constexpr std::chrono::milliseconds kLinger{1500};
// A request refused on its headers (the token, the path) has its body drained up to this, when
// its length is declared; a larger or chunked one is refused unread.
constexpr size_t kDrainRefused = 64 * 1024;
// A body over the limit is drained up to this before the refusal is forced out.
size_t DrainOversized(const HttpLimits& limits) { return 4 * limits.maxBodyBytes; }

const std::string kEmpty;

// One TCP connection, from accept to close; guarded by State::connectionsMutex.
struct Tracked {
    int fd = -1;
    std::string address;
    bool refused = false;
    bool timed = true;  // a deadline applies (not while a handler works or a long poll waits)
    Clock::time_point deadline;
};

std::string AddressKey(const sockaddr* address) {
    if (address == nullptr) return "";
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
    }
    if (address->sa_family == AF_INET6) {
        auto* in = reinterpret_cast<const sockaddr_in6*>(address);
        return std::string(reinterpret_cast<const char*>(&in->sin6_addr), sizeof in->sin6_addr);
    }
    return "";
}

// A whole HTTP/1.1 answer for writing past libmicrohttpd; the connection closes after it.
std::string RawResponse(const HttpResponse& response) {
    const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(response.status));
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + (reason ? reason : "") +
                      "\r\nContent-Type: " + response.contentType +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) +
                      "\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    return out + "\r\n" + response.body;
}

void WriteAndShut(int fd, const HttpResponse& response) {
    std::string raw = RawResponse(response);
    // The socket is non-blocking and empty of our data: a small answer fits its buffer whole.
    [[maybe_unused]] ssize_t sent = ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
}

MHD_Result CollectValue(void* into, MHD_ValueKind, const char* key, const char* value) {
    auto& map = *static_cast<std::map<std::string, std::string>*>(into);
    map.emplace(key, value ? value : "");
    return MHD_YES;
}

MHD_Result CollectHeader(void* into, MHD_ValueKind, const char* key, const char* value) {
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    static_cast<std::map<std::string, std::string>*>(into)->emplace(std::move(name), value ? value : "");
    return MHD_YES;
}

}  // namespace

const std::string& HttpRequest::Header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    return found == headers.end() ? kEmpty : found->second;
}

const std::string& HttpRequest::Param(const std::string& name) const {
    auto found = query.find(name);
    return found == query.end() ? kEmpty : found->second;
}

HttpResponse JsonError(int status, const std::string& error) {
    return {status, nlohmann::json{{"error", error}}.dump() + "\n", "application/json", {}};
}

struct HttpServer::State {
    HttpLimits limits;
    Screen screen;
    Handler handler;
    MHD_Daemon* daemon = nullptr;
    int listenFd = -1;
    // Handed back by MHD_quiesce_daemon; closed only once the daemon has stopped, as its event
    // thread may still have it in its epoll set for a moment.
    int quiescedFd = -1;

    std::mutex connectionsMutex;
    std::unordered_set<Tracked*> connections;
    std::unordered_map<std::string, int> perAddress;
    int open = 0;  // connections not refused

    std::mutex jobsMutex;
    std::condition_variable jobsReady;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> workers;
    std::thread sweeper;
    std::condition_variable sweeperStop;
    // The sweeper sleeps until the earliest deadline it found (none: until one is set), so a
    // relay whose clients are idle is woken only when one of them runs out of time. A deadline
    // set earlier than that wakes it. sweepAt is written under connectionsMutex, read without it;
    // sweeperWanted is guarded by jobsMutex.
    std::atomic<Clock::rep> sweepAt{Clock::time_point::max().time_since_epoch().count()};
    bool sweeperWanted = false;

    // Resumes are allowed only while the daemon runs; suspended connections are tracked so a
    // stop can answer them first (libmicrohttpd aborts on a stop with any still suspended).
    std::mutex exchangesMutex;
    bool alive = false;
    std::unordered_set<Answer::Exchange*> waiting;
    std::atomic<int> suspended{0};

    std::atomic<size_t> bodyBytes{0};
    std::atomic<size_t> bodyBytesPeak{0};

    // Under connectionsMutex; the caller calls DeadlineSet once it has let go of it.
    void Refuse(Tracked& tracked, const std::string& error) {
        tracked.refused = true;
        tracked.deadline = Clock::now() + kLinger;
        WriteAndShut(tracked.fd, JsonError(503, error));
    }

    void SetDeadline(MHD_Connection* connection, std::optional<std::chrono::milliseconds> after) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info == nullptr || info->socket_context == nullptr) return;
        auto* tracked = static_cast<Tracked*>(info->socket_context);
        Clock::time_point deadline;
        {
            std::lock_guard<std::mutex> hold(connectionsMutex);
            if (tracked->refused) return;
            tracked->timed = after.has_value();
            if (after) tracked->deadline = deadline = Clock::now() + *after;
        }
        if (after) DeadlineSet(deadline);
    }

    // A deadline was set (under connectionsMutex, now let go): the sweeper is woken when it
    // would otherwise sleep past it.
    void DeadlineSet(Clock::time_point deadline) {
        if (deadline.time_since_epoch().count() >= sweepAt.load()) return;
        {
            std::lock_guard<std::mutex> hold(jobsMutex);
            sweeperWanted = true;
        }
        sweeperStop.notify_all();
    }

    void Run(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> hold(jobsMutex);
            jobs.push_back(std::move(job));
        }
        jobsReady.notify_one();
    }

    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> hold(jobsMutex);
                jobsReady.wait(hold, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) return;  // stopping, and all that was handed in is done
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    void Sweep() {
        std::unique_lock<std::mutex> hold(jobsMutex);
        while (!stopping) {
            // Cleared before the connections are looked at: a deadline set from here on is
            // either seen by this pass or compared with the time this pass stores.
            sweeperWanted = false;
            hold.unlock();
            Clock::time_point next = Clock::time_point::max();
            {
                std::lock_guard<std::mutex> connectionsHold(connectionsMutex);
                Clock::time_point now = Clock::now();
                // The descriptor stays open until libmicrohttpd's close notice, which takes this
                // mutex: a socket shut here is always still this connection's.
                for (Tracked* tracked : connections) {
                    if (tracked->timed && now >= tracked->deadline) {
                        ::shutdown(tracked->fd, SHUT_RDWR);
                        tracked->timed = false;
                    }
                    if (tracked->timed) next = std::min(next, tracked->deadline);
                }
                sweepAt.store(next.time_since_epoch().count());
            }
            hold.lock();
            auto woken = [&] { return stopping || sweeperWanted; };
            if (next == Clock::time_point::max())
                sweeperStop.wait(hold, woken);
            else
                sweeperStop.wait_until(hold, next, woken);
        }
    }
};

struct HttpServer::Answer::Exchange {
    HttpServer::State* state = nullptr;
    MHD_Connection* connection = nullptr;
    HttpRequest request;
    bool refusedEarly = false;            // answered on its headers, its body unread
    std::optional<HttpResponse> refusal;  // the answer once its body is drained
    size_t drainCap = 0;
    size_t drained = 0;
    bool written = false;  // the refusal went out past libmicrohttpd
    bool dispatched = false;
    size_t counted = 0;  // of its body, in State::bodyBytes
    std::mutex mutex;
    bool answered = false;
    std::optional<HttpResponse> response;
};

void HttpServer::Answer::operator()(HttpResponse response) const {
    Exchange& exchange = *exchange_;
    {
        std::lock_guard<std::mutex> hold(exchange.mutex);
        if (exchange.answered) return;
        exchange.answered = true;
        exchange.response = std::move(response);
    }
    State& state = *exchange.state;
    std::lock_guard<std::mutex> hold(state.exchangesMutex);
    state.waiting.erase(&exchange);
    if (state.alive) MHD_resume_connection(exchange.connection);
}

namespace {

using Exchange = HttpServer::Answer::Exchange;

// The exchange now holds this much of its body.
void CountBody(Exchange& exchange, size_t held) {
    HttpServer::State& state = *exchange.state;
    size_t now = state.bodyBytes.fetch_add(held, std::memory_order_relaxed) + held;
    state.bodyBytes.fetch_sub(exchange.counted, std::memory_order_relaxed);
    now -= exchange.counted;
    exchange.counted = held;
    size_t peak = state.bodyBytesPeak.load(std::memory_order_relaxed);
    while (now > peak && !state.bodyBytesPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

MHD_Result Queue(MHD_Connection* connection, const HttpResponse& response) {
    MHD_Response* out = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    if (out == nullptr) return MHD_NO;
    MHD_add_response_header(out, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(out, name.c_str(), value.c_str());
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), out);
    MHD_destroy_response(out);
    return queued;
}

HttpResponse TooLarge(const HttpLimits& limits) {
    return JsonError(413, "body: larger than " + std::to_string(limits.maxBodyBytes) + " bytes");
}

// Content-Length, 0 when absent; a length too long to parse counts as too large.
uint64_t DeclaredLength(const HttpRequest& request) {
    const std::string& length = request.Header("content-length");
    if (length.size() > 18) return UINT64_MAX;
    uint64_t value = 0;
    for (char c : length) {
        if (c < '0' || c > '9') return 0;  // libmicrohttpd refuses such a request itself
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

void NotifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                      MHD_ConnectionNotificationCode code) {
    auto& state = *static_cast<HttpServer::State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* tracked = new Tracked;
        const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* peer =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        tracked->fd = fd ? fd->connect_fd : -1;
        tracked->address = AddressKey(peer ? peer->client_addr : nullptr);
        tracked->deadline = Clock::now() + state.limits.headerTimeout;
        Clock::time_point deadline;
        {
            std::lock_guard<std::mutex> hold(state.connectionsMutex);
            state.connections.insert(tracked);
            int& fromAddress = state.perAddress[tracked->address];
            if (state.open >= state.limits.maxConnections)
                state.Refuse(*tracked, "connections: the relay's limit of " +
                                           std::to_string(state.limits.maxConnections) +
                                           " open connections is reached");
            else if (fromAddress >= state.limits.maxPerAddress)
                state.Refuse(*tracked, "connections: the limit of " +
                                           std::to_string(state.limits.maxPerAddress) +
                                           " open connections from one address is reached");
            else
                ++state.open, ++fromAddress;
            deadline = tracked->deadline;
        }
        *socketContext = tracked;
        state.DeadlineSet(deadline);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto* tracked = static_cast<Tracked*>(*socketContext);
        if (tracked == nullptr) return;
        std::lock_guard<std::mutex> hold(state.connectionsMutex);
        state.connections.erase(tracked);
        if (!tracked->refused) {
            --state.open;
            if (--state.perAddress[tracked->address] == 0) state.perAddress.erase(tracked->address);
        } else if (state.perAddress[tracked->address] == 0) {
            state.perAddress.erase(tracked->address);
        }
        delete tracked;
        *socketContext = nullptr;
    }
}

void Completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto& state = *static_cast<HttpServer::State*>(cls);
    auto* holder = static_cast<std::shared_ptr<Exchange>*>(*context);
    if (holder == nullptr) return;
    CountBody(**holder, 0);
    delete holder;
    *context = nullptr;
    // Keep-alive: the next request's headers are due within the idle time.
    state.SetDeadline(connection, state.limits.idleTimeout);
}

MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char* upload, size_t* uploadSize, void** context) {
    auto& state = *static_cast<HttpServer::State*>(cls);
    if (*context == nullptr) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto* tracked = info ? static_cast<Tracked*>(info->socket_context) : nullptr;
        if (tracked != nullptr) {
            std::lock_guard<std::mutex> hold(state.connectionsMutex);
            if (tracked->refused) return MHD_NO;
        }
        auto exchange = std::make_shared<Exchange>();
        exchange->state = &state;
        exchange->connection = connection;
        HttpRequest& request = exchange->request;
        request.started = Clock::now();
        request.method = method;
        request.path = url;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &request.headers);
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, CollectValue, &request.query);
        *context = new std::shared_ptr<Exchange>(exchange);
        state.SetDeadline(connection, state.limits.bodyTimeout);
        std::optional<HttpResponse> refusal = state.screen(request);
        uint64_t declared = DeclaredLength(request);
        size_t drainCap = kDrainRefused;
        if (!refusal && declared > state.limits.maxBodyBytes) {
            refusal = TooLarge(state.limits);
            drainCap = DrainOversized(state.limits);
        }
        if (!refusal) return MHD_YES;
        // A small body is read and dropped, so that a client that sends it before reading gets the
        // refusal on a connection it can go on using; anything else is refused unread.
        if (declared != 0 && declared <= drainCap) {
            exchange->refusal = std::move(refusal);
            exchange->drainCap = drainCap;
            return MHD_YES;
        }
        exchange->refusedEarly = true;
        return Queue(connection, *refusal);
    }
    Exchange& exchange = **static_cast<std::shared_ptr<Exchange>*>(*context);
    if (exchange.refusedEarly) {
        *uploadSize = 0;
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        size_t size = *uploadSize;
        *uploadSize = 0;
        if (!exchange.refusal && exchange.request.body.size() + size > state.limits.maxBodyBytes) {
            exchange.refusal = TooLarge(state.limits);
            exchange.drainCap = DrainOversized(state.limits);
            exchange.drained = exchange.request.body.size();
            exchange.request.body.clear();
            exchange.request.body.shrink_to_fit();
            CountBody(exchange, 0);
        }
        if (!exchange.refusal) {
            exchange.request.body.append(upload, size);
            CountBody(exchange, exchange.request.body.capacity());
            return MHD_YES;
        }
        exchange.drained += size;
        if (exchange.drained <= exchange.drainCap || exchange.written) return MHD_YES;
        // Too much to drain: the refusal goes out now, past libmicrohttpd, which takes no answer
        // in the middle of a body; what more arrives is dropped until the linger ends.
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info == nullptr || info->socket_context == nullptr) return MHD_NO;
        auto* tracked = static_cast<Tracked*>(info->socket_context);
        Clock::time_point deadline;
        {
            std::lock_guard<std::mutex> hold(state.connectionsMutex);
            WriteAndShut(tracked->fd, *exchange.refusal);
            exchange.written = true;
            tracked->timed = true;
            tracked->deadline = deadline = Clock::now() + kLinger;
        }
        state.DeadlineSet(deadline);
        return MHD_YES;
    }
    if (exchange.written) return MHD_NO;
    if (exchange.refusal) return Queue(connection, *exchange.refusal);
    if (exchange.dispatched) {
        std::optional<HttpResponse> response;
        {
            std::lock_guard<std::mutex> hold(exchange.mutex);
            response = std::move(exchange.response);
        }
        if (!response) {
            // Not answered yet: nothing wakes a suspended connection but its answer.
            MHD_suspend_connection(connection);
            return MHD_YES;
        }
        state.suspended.fetch_sub(1);
        return Queue(connection, *response);
    }
    exchange.dispatched = true;
    CountBody(exchange, 0);  // the handler's from here on
    state.SetDeadline(connection, std::nullopt);
    {
        std::lock_guard<std::mutex> hold(state.exchangesMutex);
        state.waiting.insert(&exchange);
    }
    state.suspended.fetch_add(1);
    MHD_suspend_connection(connection);
    std::shared_ptr<Exchange> shared = *static_cast<std::shared_ptr<Exchange>*>(*context);
    state.Run([&state, shared] {
        HttpServer::Answer answer(shared);
        try {
            state.handler(std::move(shared->request), answer);
        } catch (const std::exception&) {
            answer(JsonError(500, "relay: the request could not be handled"));
        }
    });
    return MHD_YES;
}

}  // namespace

HttpServer::HttpServer(HttpLimits limits, Screen screen, Handler handler)
    : state_(std::make_shared<State>()) {
    state_->limits = limits;
    state_->screen = std::move(screen);
    state_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Start(const std::string& host, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int failed = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); failed != 0) {
        error = host + ": " + gai_strerror(failed);
        return -1;
    }
    int fd = -1;
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
            error = std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return -1;
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    int gotPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    State& state = *state_;
    HttpLimits& limits = state.limits;
    // The caps must leave descriptors for the store, the links and the refused connections.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        int room = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 24)) - 256;
        int fits = std::max(16, room - std::max(64, room / 11));
        if (limits.maxConnections > fits) {
            std::fprintf(
                stderr,
                "brenvik-relay: warning: http_connections lowered from %d to %d: the process may open "
                "%llu files (ulimit -n)\n",
                limits.maxConnections, fits, static_cast<unsigned long long>(files.rlim_cur));
            limits.maxConnections = fits;
        }
    }
    // Above our own cap, so that refused connections have room to read their 503 and go.
    unsigned hardCap =
        static_cast<unsigned>(limits.maxConnections + std::max(64, limits.maxConnections / 10));
    unsigned idleSeconds =
        static_cast<unsigned>(std::max<int64_t>(1, (limits.idleTimeout.count() + 999) / 1000));
    state.alive = true;
    state.daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Access, &state,
        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, hardCap, MHD_OPTION_CONNECTION_TIMEOUT,
        idleSeconds, MHD_OPTION_NOTIFY_CONNECTION, &NotifyConnection, &state, MHD_OPTION_NOTIFY_COMPLETED,
        &Completed, &state, MHD_OPTION_LISTEN_BACKLOG_SIZE, 4096u, MHD_OPTION_END);
    if (state.daemon == nullptr) {
        state.alive = false;
        ::close(fd);
        error = "the HTTP server did not start";
        return -1;
    }
    state.listenFd = fd;
    for (int i = 0; i < std::max(1, limits.workers); ++i)
        state.workers.emplace_back([&state] { state.Work(); });
    state.sweeper = std::thread([&state] { state.Sweep(); });
    return gotPort;
}

size_t HttpServer::BodyBytesPeak() const { return state_->bodyBytesPeak.load(std::memory_order_relaxed); }

void HttpServer::StopAccepting() {
    State& state = *state_;
    if (state.daemon == nullptr || state.listenFd < 0) return;
    MHD_socket listening = MHD_quiesce_daemon(state.daemon);
    if (listening != MHD_INVALID_SOCKET) state.quiescedFd = listening;
    state.listenFd = -1;
}

void HttpServer::Stop() {
    State& state = *state_;
    if (state.daemon == nullptr) return;
    StopAccepting();
    {
        std::lock_guard<std::mutex> hold(state.jobsMutex);
        state.stopping = true;
    }
    state.jobsReady.notify_all();
    state.sweeperStop.notify_all();
    for (std::thread& worker : state.workers) worker.join();
    state.workers.clear();
    if (state.sweeper.joinable()) state.sweeper.join();
    // Whatever is still unanswered (a handler that handed its answer on) is answered now.
    {
        std::lock_guard<std::mutex> hold(state.exchangesMutex);
        for (Exchange* exchange : state.waiting) {
            std::lock_guard<std::mutex> exchangeHold(exchange->mutex);
            if (!exchange->answered) {
                exchange->answered = true;
                exchange->response = JsonError(503, "relay: stopping");
                MHD_resume_connection(exchange->connection);
            }
        }
        state.waiting.clear();
    }
    // The event thread takes each resumed connection back before the daemon may stop.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (state.suspended.load() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        std::lock_guard<std::mutex> hold(state.exchangesMutex);
        state.alive = false;
    }
    // Left running rather than aborted if a connection is somehow still suspended: the process is
    // on its way out.
    if (state.suspended.load() == 0) {
        MHD_stop_daemon(state.daemon);
        if (state.quiescedFd >= 0) ::close(state.quiescedFd);
        state.quiescedFd = -1;
    } else {
        // Its event thread still runs and calls back with this state: kept for the process's life,
        // never destroyed, not even by the exit's destructors.
        static std::mutex keptMutex;
        static auto* kept = new std::vector<std::shared_ptr<State>>;
        std::lock_guard<std::mutex> hold(keptMutex);
        kept->push_back(state_);
    }
    state.daemon = nullptr;
}

}  // namespace brenvik::relay
