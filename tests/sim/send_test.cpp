// brenvik-send run as a user would run it, against brenvik-sim (or the fake gateway where a test
// reads the packets byte for byte): arguments, the secret's sources, long texts, rates, links,
// logins that fail, the run's time-out, JSON output and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "support/fake_gateway.h"

extern char** environ;

namespace brenvik::test {
namespace {

struct SendRun {
    int status = -1;  // -1: killed at the deadline
    std::string out, err;
    double seconds = 0;
};

// Runs brenvik-send with these arguments; BRENVIK_SECRET is taken out of the environment and
// put back only as given. Killed when it runs past the deadline.
SendRun RunSend(const std::vector<std::string>& arguments, const std::string& secret = kSimSecret,
                int deadlineMs = 60000) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "BRENVIK_SECRET=", 15) != 0) environment.push_back(*variable);
    if (!secret.empty()) environment.push_back("BRENVIK_SECRET=" + secret);
    std::vector<std::string> all = {BRENVIK_SEND_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& a : all) argv.push_back(a.data());
    for (std::string& e : environment) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    SendRun run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    const auto deadline = start + std::chrono::milliseconds(deadlineMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    bool killed = false;
    while (pid > 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && !killed && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

std::vector<std::string> Split(const std::string& words) {
    std::vector<std::string> out;
    for (size_t at = 0; at < words.size();) {
        const size_t end = words.find(' ', at);
        const size_t stop = end == std::string::npos ? words.size() : end;
        if (stop > at) out.push_back(words.substr(at, stop - at));
        at = stop + 1;
    }
    return out;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

size_t Lines(const std::string& text) { return Count(text, "\n"); }

std::vector<std::string> To(uint16_t port, const std::string& host = "127.0.0.1") {
    return {"--gateway", host + ":" + std::to_string(port), "--account", kSimAccount, "--to", "13900000000"};
}

// The keys of one JSON object line, in order ("event" first), nested objects' keys included.
std::vector<std::string> Keys(const std::string& object) {
    std::vector<std::string> keys;
    for (size_t at = 0; at + 1 < object.size(); ++at) {
        if ((object[at] != '{' && object[at] != ',') || object[at + 1] != '"') continue;
        const size_t end = object.find('"', at + 2);
        if (end == std::string::npos || end + 1 >= object.size() || object[end + 1] != ':') continue;
        keys.push_back(object.substr(at + 2, end - at - 2));
        at = end;
    }
    return keys;
}

std::string LineWith(const std::string& output, const std::string& what) {
    const size_t at = output.find(what);
    if (at == std::string::npos) return "";
    const size_t begin = output.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return output.substr(from, output.find('\n', at) - from);
}

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(SendTool, BadArgumentsAreOneLineOnStandardErrorAndExitTwo) {
    FakeGateway gateway;  // listening, so a tool that connected anyway would be seen
    const std::vector<std::string> base = To(gateway.port());
    const std::string longText(255 * 134 + 1, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string secret;
        const char* says;
    } cases[] = {
        {"nothing", {}, kSimSecret, "--gateway HOST:PORT is missing"},
        {"no text", base, kSimSecret, "--text TEXT is missing"},
        {"unknown option", Join(base, {"--text", "hi", "--bogus"}), kSimSecret, "unknown argument --bogus"},
        {"secret on the command line", Join(base, {"--text", "hi", "--secret", "s"}), kSimSecret,
         "never taken from the command line"},
        {"gateway without a port",
         {"--gateway", "localhost", "--account", "1", "--to", "2", "--text", "hi"},
         kSimSecret,
         "bad value for --gateway: localhost"},
        {"gateway with a space",
         {"--gateway", "a b:1", "--account", "1", "--to", "2", "--text", "hi"},
         kSimSecret,
         "bad value for --gateway: a b:1"},
        {"count 0", Join(base, {"--text", "hi", "--count", "0"}), kSimSecret, "bad value for --count: 0"},
        {"rate 0", Join(base, {"--text", "hi", "--rate", "0"}), kSimSecret, "bad value for --rate: 0"},
        {"65 links", Join(base, {"--text", "hi", "--links", "65"}), kSimSecret, "bad value for --links: 65"},
        {"value missing", Join(base, {"--text"}), kSimSecret, "--text needs a value"},
        {"no secret at all", Join(base, {"--text", "hi"}), "", "no secret"},
        {"missing secret file", Join(base, {"--text", "hi", "--secret-file", "/nonexistent/secret"}), "",
         "cannot read the secret file"},
        {"text not UTF-8", Join(base, {"--text", "caf\xC3"}), kSimSecret, "--text is not valid UTF-8"},
        {"text beyond 255 parts", Join(base, {"--text", longText}), kSimSecret, "more than 255 parts"},
        {"account beyond the login's 6 characters",
         {"--gateway", "127.0.0.1:" + std::to_string(gateway.port()), "--account", "9012345", "--to", "1",
          "--text", "hi"},
         kSimSecret,
         "--account 9012345 is longer than the 6 characters the login carries"},
    };
    for (const Case& c : cases) {
        const SendRun run = RunSend(c.arguments, c.secret);
        EXPECT_EQ(run.status, 2) << c.name << "\n" << run.err;
        EXPECT_EQ(Lines(run.err), 1u) << c.name << "\n" << run.err;
        EXPECT_EQ(run.err.rfind("brenvik-send: ", 0), 0u) << c.name << "\n" << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.name;
    }
    EXPECT_EQ(gateway.Connections(), 0) << "a bad argument opened a connection";
}

TEST(SendTool, HelpListsTheExitStatuses) {
    const SendRun run = RunSend({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char* line : {"  3  the gateway refused the login", "  5  --timeout ran out", "--rate N",
                             "--links N", "--timeout S"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
}

TEST(SendTool, SecretFromAFileSendsToEveryDestinationAndWaitsForTheReports) {
    SimProcess sim({"--report-delay", "50"});
    char path[] = "/tmp/brenvik-send-secret-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string line = std::string(kSimSecret) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
    const SendRun run = RunSend(
        {"--gateway", "127.0.0.1:" + std::to_string(sim.port()), "--account", kSimAccount, "--secret-file",
         path, "--to", "13900000000", "--to", "13900000001", "--text", "你好", "--report", "--json"},
        "");
    ::unlink(path);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "{\"event\":\"result\""), 2u) << run.out;
    EXPECT_EQ(Count(run.out, "\"stat\":\"DELIVRD\""), 2u) << run.out;
    EXPECT_NE(run.out.find("\"to\":\"13900000001\""), std::string::npos);
    EXPECT_EQ(run.out.find(kSimSecret), std::string::npos) << "the secret was printed";
    EXPECT_EQ(run.err.find(kSimSecret), std::string::npos) << "the secret was printed";
    EXPECT_EQ(sim.Output().find(kSimSecret), std::string::npos);
}

// 95 Chinese characters: 190 bytes as UCS-2, two parts of at most 67 characters.
TEST(SendTool, ALongChineseTextIsOneOutcomeWithItsPartsAndTheirReports) {
    SimProcess sim({"--report-delay", "0"});
    std::string text;
    for (int i = 0; i < 19; ++i) text += "长短信测试";
    const SendRun run = RunSend(Join(To(sim.port()), {"--text", text, "--report", "--json"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "{\"event\":\"result\""), 1u) << run.out;
    const std::string result = LineWith(run.out, "{\"event\":\"result\"");
    EXPECT_EQ(Count(result, "{\"error_code\":0,\"msg_id\":\""), 2u) << result;
    EXPECT_EQ(Count(run.out, "{\"event\":\"report\""), 2u) << run.out;
    EXPECT_NE(run.out.find("\"part\":2,\"parts\":2,\"stat\":\"DELIVRD\""), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
}

// The JSON summary says what the text summary says, under the same names.
TEST(SendTool, JsonFieldsAreTheTextSummarysAndReportsCountOnlyWhenAskedFor) {
    SimProcess sim({"--report-delay", "0"});
    const std::vector<std::string> plain = {"submitted", "accepted", "refused", "timed_out",
                                            "not_sent",  "seconds",  "rate"};
    const std::vector<std::string> reports = {"reports_delivered", "reports_other", "reports_missing"};
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> keys;
    } cases[] = {
        {"plain", {}, plain},
        {"with reports", {"--report"}, Join(plain, reports)},
    };
    for (const Case& c : cases) {
        const SendRun json = RunSend(Join(Join(To(sim.port()), {"--text", "hi", "--json"}), c.extra));
        EXPECT_EQ(json.status, 0) << c.name << json.out << json.err;
        const std::vector<std::string> keys = Keys(LineWith(json.out, "{\"event\":\"summary\""));
        EXPECT_EQ(keys, Join({"event"}, c.keys)) << c.name << "\n" << json.out;
        EXPECT_EQ(Keys(LineWith(json.out, "{\"event\":\"result\"")),
                  (std::vector<std::string>{"event", "n", "to", "error_code", "accepted", "msg_id", "parts",
                                            "error_code", "msg_id"}))
            << c.name << "\n"
            << json.out;

        const SendRun text = RunSend(Join(Join(To(sim.port()), {"--text", "hi"}), c.extra));
        EXPECT_NE(text.out.find("summary: 1 submitted, 1 accepted, 0 refused, 0 timed out, 0 not sent in"),
                  std::string::npos)
            << c.name << "\n"
            << text.out;
        EXPECT_EQ(text.out.find("reports:") != std::string::npos, !c.extra.empty()) << c.name << text.out;
    }
}

TEST(SendTool, ExitStatusSaysWhetherEverythingWasAcceptedAndDelivered) {
    struct Case {
        const char* name;
        std::vector<std::string> simArguments;
        std::string host;
        std::string sendArguments;
        int status;
        const char* says;
    } cases[] = {
        {"a burst", {}, "127.0.0.1", "--count 500 --window 32 --quiet", 0, "500 submitted, 500 accepted"},
        {"a host name", {}, "localhost", "--count 3", 0, "3 submitted, 3 accepted"},
        {"four links", {}, "127.0.0.1", "--count 400 --links 4 --quiet", 0, "400 submitted, 400 accepted"},
        {"undelivered report",
         {"--report-delay", "0", "--fail-ratio", "1"},
         "127.0.0.1",
         "--report",
         1,
         "report UNDELIV"},
        {"a burst beyond the gateway's rate", {"--tps", "10"}, "127.0.0.1", "--count 25", 1, "flow control"},
        {"--rate keeps to the gateway's rate",
         {"--tps", "10"},
         "127.0.0.1",
         "--count 25 --rate 10 --quiet",
         0,
         "25 submitted, 25 accepted, 0 refused"},
    };
    for (const Case& c : cases) {
        SimProcess sim(c.simArguments);
        const SendRun run =
            RunSend(Join(Join(To(sim.port(), c.host), {"--text", "hello"}), Split(c.sendArguments)));
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << c.name << "\n" << run.out;
        EXPECT_EQ(run.err, "") << c.name;
        if (std::string(c.name) == "four links") {
            EXPECT_EQ(sim.CountInOutput("login of account 901234 accepted"), 4u) << sim.Output();
        }
    }
}

TEST(SendTool, AFailedLoginIsOneLineOnStandardErrorWithTheStatusAsSent) {
    const uint16_t closed = ClosedPort();
    struct Case {
        const char* name;
        std::vector<std::string> simArguments;  // empty: no simulator, the closed port
        std::string extra;
        int status;
        const char* says;
    } cases[] = {
        {"Status 3", {"--refuse", "3"}, "", 3, "refused: Status 3 (authentication failed)"},
        // A byte above 127: shown as sent, not as a signed number.
        {"Status 200", {"--refuse", "200"}, "", 3, "refused: Status 200 (other error)"},
        {"one of two links refused",
         {"--max-links", "1"},
         "--links 2",
         3,
         "link 2 of 2: login to 127.0.0.1:PORT as 901234 refused: Status 5"},
        {"nothing listening", {}, "", 4, "failed: the host is unknown or nothing answers on that port"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SimProcess> sim;
        if (!c.simArguments.empty()) sim = std::make_unique<SimProcess>(c.simArguments);
        const uint16_t port = sim ? sim->port() : closed;
        const SendRun run = RunSend(Join(Join(To(port), {"--text", "hello"}), Split(c.extra)));
        std::string says = c.says;
        if (const size_t at = says.find("PORT"); at != std::string::npos)
            says.replace(at, 4, std::to_string(port));
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
        EXPECT_EQ(Lines(run.err), 1u) << c.name << "\n" << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << c.name << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

TEST(SendTool, TimeoutEndsTheWholeRunAndCountsWhatHadNoAnswer) {
    SimProcess sim({"--no-answer-ratio", "1"});
    const SendRun run = RunSend(Join(To(sim.port()), {"--text", "hello", "--count", "5", "--timeout", "2"}));
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    EXPECT_LT(run.seconds, 8.0) << "the run went on past its time-out and the response time-out";
    EXPECT_NE(run.out.find("5 submitted, 0 accepted, 0 refused, 5 timed out"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "brenvik-send: --timeout 2 s ran out\n");
}

// Offsets in CMPP_SUBMIT: the 12-byte header, Msg_Id (8), then Pk_total and Pk_number.
TEST(SendTool, ASingleMessageSaysItIsPartOneOfOne) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    const SendRun run = RunSend(Join(To(gateway.port()), {"--text", "hello", "--quiet"}));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<ReceivedPacket> submits = gateway.PacketsOf(0x00000004);
    ASSERT_EQ(submits.size(), 1u);
    ASSERT_GT(submits[0].bytes.size(), 21u);
    EXPECT_EQ(submits[0].bytes[20], 1) << "Pk_total";
    EXPECT_EQ(submits[0].bytes[21], 1) << "Pk_number";
}

}  // namespace
}  // namespace brenvik::test

namespace brenvik::test {
namespace {

// --log shows what the links do, --metrics their counters after the run.
TEST(SendTool, LogShowsTheLinksAndMetricsTheirCounters) {
    SimProcess sim({"--report-delay", "0"});
    const SendRun run = RunSend(Join(To(sim.port()), {"--text", "hi", "--count", "3", "--links", "2", "--log",
                                                      "--metrics", "-", "--quiet"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.err, ": logged in as 901234"), 2u) << run.err;
    EXPECT_NE(run.out.find("# TYPE brenvik_accepted_total counter"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("brenvik_link_up{link=\"1\"} 0"), std::string::npos) << run.out;  // after Close

    SimProcess refusing({"--refuse", "3"});
    const SendRun refused = RunSend(Join(To(refusing.port()), {"--text", "hi", "--log"}));
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("error: link 0 127.0.0.1:" + std::to_string(refusing.port()) +
                               ": login of 901234 refused with Status 3 (authentication failed)"),
              std::string::npos)
        << refused.err;
}

}  // namespace
}  // namespace brenvik::test

namespace brenvik::test {
namespace {

// --version picks the link's CMPP version; a gateway of the other version answers the login in
// its own shape, and the tool says which version to try (exit 3, as for a refused login).
TEST(SendTool, VersionChoosesTheProtocolAndAMismatchSaysWhichToTry) {
    SimProcess sim30({"--version", "3.0", "--report-delay", "0"});
    const SendRun v30 = RunSend(Join(To(sim30.port()), {"--text", "hi", "--version", "3.0", "--report"}));
    EXPECT_EQ(v30.status, 0) << v30.out << v30.err;
    EXPECT_EQ(RunSend(Join(To(sim30.port()), {"--text", "hi", "--version", "2.5"})).status, 2);
    SimProcess sim20({"--version", "2.0"});
    const struct {
        uint16_t port;
        std::vector<std::string> version;
        const char* says;
    } mismatches[] = {
        {sim30.port(), {}, "the gateway answered in CMPP 3.0's shape: try --version 3.0 (Status 4)"},
        {sim20.port(),
         {"--version", "3.0"},
         "the gateway answered in CMPP 2.0's shape: try --version 2.0 (Status 4)"},
    };
    for (const auto& m : mismatches) {
        const SendRun run = RunSend(Join(Join(To(m.port), {"--text", "hi"}), m.version));
        EXPECT_EQ(run.status, 3) << run.out << run.err;
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(m.says), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace brenvik::test
