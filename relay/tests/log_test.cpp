// The relay's log on stderr: a level prefix journald reads on every line, one line per change of a
// link's state (links numbered from 1), a refused login said once and not at every retry, and never
// a secret, a token or a message's text.
#include "log.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "relay_fixture.h"

namespace brenvik::relay::test {
namespace {

std::vector<std::string> Lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t Count(const std::string& output, const std::string& text) {
    size_t count = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
    return count;
}

TEST(RelayLog, SaysEachLinkChangeOnceWithItsLevelAndNoSecret) {
    // Every link is reset a second after it opens, so links go down and log in again.
    Sim sim({"--reset-every", "1"});
    TempDir dir;
    AccountSpec main;
    main.port = sim.port();
    AccountSpec backup;
    backup.name = "backup";
    backup.port = sim.port();
    backup.links = 1;
    backup.secret = "wrong-secret-42";
    Relay relay(dir, {main, backup});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    ASSERT_EQ(
        Post(*client,
             {{"id", "m1"}, {"account", "main"}, {"to", {"13900000000"}}, {"text", "PRIVATE-TEXT-8842"}})
            .status,
        202);
    ASSERT_TRUE(WaitFor(
        [&] {
            std::string output = relay.process().Output();
            return Count(output, "account main link 1: logged in") >= 2 &&
                   Count(output, "account main link 2: logged in") >= 2 &&
                   Count(output, "account backup link 1: login refused") >= 1;
        },
        30000))
        << relay.process().Output();
    ASSERT_TRUE(WaitForState(*client, "m1", "accepted", 20000));
    ASSERT_EQ(relay.Stop(), 0);
    std::string output = relay.process().Output();

    for (const char* hidden : {"secret1", "wrong-secret-42", Relay::kToken, "PRIVATE-TEXT-8842"})
        EXPECT_EQ(output.find(hidden), std::string::npos) << hidden << " in\n" << output;

    // Each link's state lines alternate, up first: one line per change, never the same twice.
    std::map<std::string, std::vector<std::string>> changes;
    for (const std::string& line : Lines(output)) {
        if (line.rfind("listening on ", 0) == 0) continue;  // stdout, for the tools that wait for it
        ASSERT_GE(line.size(), 3u) << line;
        EXPECT_TRUE(line[0] == '<' && line[1] >= '3' && line[1] <= '7' && line[2] == '>') << line;
        size_t link = line.find(" link ");
        size_t colon = line.find(": ", link);
        if (line.rfind("<", 0) != 0 || link == std::string::npos || colon == std::string::npos) continue;
        std::string what = line.substr(colon + 2);
        std::string name = line.substr(3, colon - 3);
        if (what.rfind("logged in", 0) == 0) changes[name].push_back("up");
        if (what.rfind("down", 0) == 0) changes[name].push_back("down");
    }
    for (const char* name : {"account main link 1", "account main link 2"}) {
        const std::vector<std::string>& seen = changes[name];
        ASSERT_GE(seen.size(), 3u) << name << "\n" << output;
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i], i % 2 == 0 ? "up" : "down") << name << " #" << i;
    }
    EXPECT_EQ(Count(output, "account main link 3"), 0u) << "links are numbered from 1";
    // A link lost says why, on the same line; a refused login is an error, said once.
    EXPECT_NE(output.find("<4>account main link 1: down: link lost: "), std::string::npos) << output;
    EXPECT_EQ(Count(output, "<3>account backup link 1: login refused with Status "), 1u) << output;
    EXPECT_NE(output.find("<6>serving HTTP on 127.0.0.1:"), std::string::npos) << output;
    EXPECT_NE(output.find("<6>account main: gateway 127.0.0.1:"), std::string::npos) << output;
    EXPECT_NE(output.find("<6>stopped\n"), std::string::npos) << output;
}

TEST(RelayLog, PlainFormatNamesTheLevelAndEveryLineStaysOne) {
    EXPECT_EQ(FormatLogLine(LogFormat::Journal, LogLevel::Error, "store: a write failed"),
              "<3>store: a write failed\n");
    EXPECT_EQ(FormatLogLine(LogFormat::Journal, LogLevel::Warning, "a\nb\rc"), "<4>a\\x0ab\\x0dc\n");
    std::string plain = FormatLogLine(LogFormat::Plain, LogLevel::Info, "x\n");
    // "2025-01-31 23:59:59.123 info: x\x0a"
    ASSERT_EQ(plain.size(), 36u) << plain;
    EXPECT_EQ(plain.substr(23), " info: x\\x0a\n");
    EXPECT_EQ(plain.substr(4, 1) + plain.substr(10, 1) + plain.substr(19, 1), "- .");

    Sim sim;
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    std::string config = dir.Write("relay.toml", Relay::ConfigText(dir, {account}, ""));
    ChildProcess relay({BRENVIK_RELAY_PATH, "--log-format=plain", "--config", config});
    ASSERT_TRUE(relay.WaitForOutput("account main link 2: logged in", 20000)) << relay.Output();
    relay.Signal(SIGTERM);
    ASSERT_EQ(relay.Wait(), 0);
    std::string output = relay.Output();
    EXPECT_NE(output.find(" info: serving HTTP on 127.0.0.1:"), std::string::npos) << output;
    for (const std::string& line : Lines(output)) EXPECT_NE(line[0], '<') << line;
}

}  // namespace
}  // namespace brenvik::relay::test
