// brenvik-send run as a user would run it, against brenvik-sim: arguments, the secret's sources,
// outcomes, reports and exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim_fixture.h"

namespace brenvik::test {
namespace {

struct SendRun {
    int status = -1;
    std::string output;
};

// Runs brenvik-send with a clean environment for the secret; environment is prepended as is.
SendRun RunSend(const std::string& environment, const std::string& arguments) {
    std::string command = "env -u BRENVIK_SECRET " + environment + " " + BRENVIK_SEND_PATH + " " + arguments +
                          " 2>&1 </dev/null";
    SendRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, got);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

std::string Gateway(const SimProcess& sim) { return "--gateway 127.0.0.1:" + std::to_string(sim.port()); }

TEST(SendTool, BadArgumentsSayWhatIsWrongAndExitTwo) {
    const std::string secret = "BRENVIK_SECRET=s";
    const std::string base = "--gateway 127.0.0.1:7890 --account 901234 --to 13900000000";
    struct Case {
        const char* name;
        std::string environment;
        std::string arguments;
        const char* says;
    } cases[] = {
        {"nothing", secret, "", "--gateway ADDR:PORT is missing"},
        {"no text", secret, base, "--text TEXT is missing"},
        {"unknown option", secret, base + " --text hi --bogus", "unknown argument --bogus"},
        {"secret on the command line", secret, base + " --text hi --secret s",
         "never taken from the command line"},
        {"host name", secret, "--gateway localhost:7890 --account 1 --to 2 --text hi",
         "bad value for --gateway"},
        {"count 0", secret, base + " --text hi --count 0", "bad value for --count"},
        {"value missing", secret, base + " --text", "--text needs a value"},
        {"no secret at all", "", base + " --text hi", "no secret"},
        {"missing secret file", "", base + " --text hi --secret-file /nonexistent/secret",
         "cannot read the secret file"},
        {"text beyond one message", secret, base + " --text " + std::string(141, 'a'),
         "one message holds 140"},
    };
    for (const Case& c : cases) {
        SendRun run = RunSend(c.environment, c.arguments);
        EXPECT_EQ(run.status, 2) << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find("usage: brenvik-send"), std::string::npos) << c.name;
    }
}

TEST(SendTool, SecretFromAFileSendsToEveryDestinationAndWaitsForTheReports) {
    SimProcess sim({"--report-delay", "50"});
    char path[] = "/tmp/brenvik-send-secret-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string line = std::string(kSimSecret) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
    SendRun run = RunSend("", Gateway(sim) + " --account 901234 --secret-file " + path +
                                  " --to 13900000000 --to 13900000001 --text '你好' --report --json");
    ::unlink(path);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Count(run.output, "{\"event\":\"result\""), 2u) << run.output;
    EXPECT_EQ(Count(run.output, "\"accepted\":true"), 2u) << run.output;
    EXPECT_EQ(Count(run.output, "\"stat\":\"DELIVRD\""), 2u) << run.output;
    EXPECT_NE(run.output.find("\"to\":\"13900000001\""), std::string::npos);
    EXPECT_NE(run.output.find("{\"event\":\"summary\",\"submitted\":2,\"accepted\":2"), std::string::npos);
    EXPECT_EQ(run.output.find(kSimSecret), std::string::npos) << "the secret was printed";
    EXPECT_EQ(sim.Output().find(kSimSecret), std::string::npos);
}

TEST(SendTool, ExitStatusIsOneUnlessEverythingWasAcceptedAndDelivered) {
    const std::string account = " --account 901234 --to 13900000000 --text hello";
    const std::string environment = std::string("BRENVIK_SECRET=") + kSimSecret;
    struct Case {
        const char* name;
        std::vector<std::string> simArguments;
        std::string sendArguments;
        int status;
        const char* says;
    } cases[] = {
        {"a burst", {}, "--count 500 --window 32 --quiet", 0, "500 submitted, 500 accepted"},
        {"undelivered report", {"--report-delay", "0", "--fail-ratio", "1"}, "--report", 1, "report UNDELIV"},
        {"flow control", {"--tps", "1"}, "--count 3", 1, "flow control"},
        {"refused login", {"--refuse", "3"}, "", 1, "failed: 3 (wrong secret)"},
    };
    for (const Case& c : cases) {
        SimProcess sim(c.simArguments);
        SendRun run = RunSend(environment, Gateway(sim) + account + " " + c.sendArguments);
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << "\n" << run.output;
    }
}

}  // namespace
}  // namespace brenvik::test
