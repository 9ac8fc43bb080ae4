// The configuration file: what it accepts, and a table of what it refuses with the key named.
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "relay_fixture.h"
#include "secret_file.h"

namespace brenvik::relay::test {

namespace {

std::string Base(const TempDir& dir) {
    AccountSpec account;
    account.port = 7890;
    return Relay::ConfigText(dir, {account}, "");
}

TEST(RelayConfig, ReadsAValidFileWithItsSecretsFromFiles) {
    TempDir dir;
    ConfigResult result = LoadConfig(dir.Write("relay.toml", Base(dir)));
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.config.accounts.size(), 1u);
    const AccountConfig& account = result.config.accounts[0];
    EXPECT_EQ(account.name, "main");
    EXPECT_EQ(account.secret, "secret1");
    EXPECT_EQ(account.links, 2);
    EXPECT_EQ(account.version, "2.0");
    EXPECT_EQ(account.retryDelay, std::chrono::milliseconds(200));
    EXPECT_EQ(account.reportWait, std::chrono::hours(72));
    EXPECT_EQ(result.config.tokens, std::vector<std::string>{Relay::kToken});
    EXPECT_EQ(result.config.listenPort, 0);
}

struct BadConfig {
    const char* name;
    std::string replace;  // a line of the base to change
    std::string with;
    std::string expected;  // in the error
};

TEST(RelayConfig, RefusesBadFilesNamingTheKey) {
    const BadConfig cases[] = {
        {"version 2.5", "links = 2", "links = 2\nversion = \"2.5\"", "version: must be \"2.0\" or \"3.0\""},
        {"version other", "links = 2", "links = 2\nversion = \"2.5\"", "version: must be \"2.0\""},
        {"unknown key", "links = 2", "links = 2\nlinkz = 3", "accounts.main.linkz: unknown key"},
        {"links range", "links = 2", "links = 0", "accounts.main.links: must be from 1"},
        {"window type", "window = 16", "window = \"16\"", "accounts.main.window: must be an integer"},
        {"account too long", "account = \"901234\"", "account = \"1234567\"", "account: must be 1 to 6"},
        {"duration", "retry_delay = \"200ms\"", "retry_delay = \"soon\"", "retry_delay: must be a duration"},
        {"webhook scheme", "links = 2", "links = 2\nwebhook = \"ftp://x\"", "webhook: must be an http://"},
        {"listen", "listen = \"127.0.0.1:0\"", "listen = \"127.0.0.1:99999\"", "listen: the port"},
        {"no accounts", "[accounts.main]", "[other]", "unknown key"},
        {"syntax", "links = 2", "links = = 2", "links"},
    };
    for (const BadConfig& bad : cases) {
        SCOPED_TRACE(bad.name);
        TempDir dir;
        std::string text = Base(dir);
        size_t at = text.find(bad.replace);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, bad.replace.size(), bad.with);
        ConfigResult result = LoadConfig(dir.Write("relay.toml", text));
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(bad.expected), std::string::npos) << result.error;
        EXPECT_EQ(result.error.find("secret1"), std::string::npos) << "a secret in the error";
    }
}

TEST(RelayConfig, RefusesSecretFilesOthersCanReadWithoutShowingThem) {
    TempDir dir;
    std::string text = Base(dir);
    dir.Write("main.secret", "secret1\n", 0640);
    ConfigResult result = LoadConfig(dir.Write("relay.toml", text));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("main.secret: group or others may access it"), std::string::npos)
        << result.error;
    EXPECT_EQ(result.error.find("secret1\n"), std::string::npos);

    dir.Write("main.secret", "secret1\n", 0600);
    dir.Write("tokens", "t\n", 0604);
    result = LoadConfig(dir.Write("relay.toml", text));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("tokens_file: "), std::string::npos) << result.error;
}

// A one-character token was accepted: anything under 128 bits is refused at start.
TEST(RelayConfig, RefusesTokensShorterThan128Bits) {
    struct Tokens {
        std::string lines;
        bool ok;
    };
    const Tokens cases[] = {
        {"t\n", false},
        {std::string(31, 'a') + "\n", false},  // hex: 124 bits
        {"0123456789abcdefABCDEF0123456789\n", true},
        {"Zm9vYmFyYmF6cXV4cXV1eA\n", true},  // 22 base64 characters: 132 bits
        {"Zm9vYmFyYmF6cXV4cXV1e\n", false},
        {"Zm9vYmFyYmF6cXV4cXV1eA\nshort\n", false},
    };
    for (const Tokens& tokens : cases) {
        SCOPED_TRACE(tokens.lines);
        TempDir dir;
        std::string text = Base(dir);
        dir.Write("tokens", tokens.lines);
        ConfigResult result = LoadConfig(dir.Write("relay.toml", text));
        EXPECT_EQ(result.ok, tokens.ok) << result.error;
        if (tokens.ok) continue;
        EXPECT_NE(result.error.find("tokens_file: the token on line "), std::string::npos) << result.error;
        EXPECT_NE(result.error.find("shorter than 128 bits"), std::string::npos) << result.error;
        std::string first = tokens.lines.substr(0, tokens.lines.find('\n'));
        EXPECT_TRUE(first.size() <= 8 || result.error.find(first) == std::string::npos)
            << "a token in the error";
    }
}

TEST(RelayConfig, RefusesAFileOthersCanWrite) {
    for (int mode : {0666, 0622, 0620, 0602}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        ConfigResult result = LoadConfig(dir.Write("relay.toml", Base(dir), mode));
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find("relay.toml: group or others may write it"), std::string::npos)
            << result.error;
    }
    TempDir dir;
    EXPECT_TRUE(LoadConfig(dir.Write("relay.toml", Base(dir), 0644)).ok);
}

// --check-config reads the file as a start would, secret files and their modes included, and
// stops there: no store is opened, nothing listens.
TEST(RelayCheckConfig, SaysOkOrWhatIsWrongAndStartsNothing) {
    struct Case {
        const char* name;
        const char* file;  // written with mode, after the base
        const char* content;
        int mode;
        int status;
        const char* expected;
    };
    const Case cases[] = {
        {"valid", "main.secret", "secret1\n", 0600, 0, "configuration OK\n"},
        {"secret readable by the group", "main.secret", "secret1\n", 0640, 2,
         "main.secret: group or others may access it"},
        {"tokens readable by others", "tokens", "t\n", 0604, 2, "tokens_file: "},
        {"bad key", "relay.toml", "listen = \"127.0.0.1:0\"\nlinkz = 1\n", 0644, 2, "linkz: unknown key"},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.name);
        TempDir dir;
        std::string config = dir.Write("relay.toml", Base(dir), 0644);
        dir.Write(check.file, check.content, check.mode);
        ChildProcess relay({BRENVIK_RELAY_PATH, "--check-config", config});
        EXPECT_EQ(relay.Wait(), check.status);
        std::string output = relay.Output();
        EXPECT_NE(output.find(check.expected), std::string::npos) << output;
        EXPECT_EQ(output.find("listening on"), std::string::npos) << output;
        EXPECT_EQ(output.find("secret1"), std::string::npos) << "a secret in the output";
        struct stat info {};
        EXPECT_NE(::stat((dir.path() + "/relay.db").c_str(), &info), 0) << "the store was opened";
    }
}

TEST(RelayTokens, AcceptOnlyAWholeKnownToken) {
    TokenSet tokens({"alpha-token", "beta"});
    EXPECT_TRUE(tokens.Accepts("alpha-token"));
    EXPECT_TRUE(tokens.Accepts("beta"));
    for (const char* wrong : {"", "alpha", "alpha-token2", "beta ", "BETA", "alpha-tokeN"})
        EXPECT_FALSE(tokens.Accepts(wrong)) << wrong;
}

}  // namespace
}  // namespace brenvik::relay::test
