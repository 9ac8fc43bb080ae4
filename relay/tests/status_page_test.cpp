// The status page as an operator's browser shows it: headless Chromium loads it, its script
// reads the status call with the token from the address's fragment, and the rendered DOM is
// checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include "relay_fixture.h"

namespace brenvik::relay::test {
namespace {

std::string RenderedDom(const TempDir& profile, const std::string& url) {
    std::vector<std::string> argv = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile.path(),
                                     // Lets the page's fetch and script finish before the DOM is taken.
                                     "--virtual-time-budget=5000", "--dump-dom"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back(url);
    ChildProcess chromium(argv);
    chromium.Wait(60000);
    return chromium.Output();
}

TEST(RelayStatusPage, ShowsLinksQueueDepthAndTheLastProblemInChromium) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    Sim good;
    Sim refusing({"--refuse", "3"}, {"901235:secret1"});
    TempDir dir;
    AccountSpec main;
    main.port = good.port();
    AccountSpec other;
    other.name = "backup";
    other.account = "901235";
    other.port = refusing.port();
    other.links = 1;
    Relay relay(dir, {main, other});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    ASSERT_EQ(Post(*client, {{"account", "backup"}, {"to", {"139"}}, {"text", "waits"}}).status, 202);
    // Accounts come in name order: backup, then main.
    ASSERT_TRUE(WaitFor(
        [&] {
            json accounts = Get(*client, "/v1/status").body["accounts"];
            return accounts[0]["links"][0]["problem"] != "" && accounts[1]["links"][0]["up"] == true &&
                   accounts[1]["links"][1]["up"] == true;
        },
        10000));

    TempDir profile;
    std::string dom =
        RenderedDom(profile, "http://127.0.0.1:" + std::to_string(relay.port()) + "/#token=" + Relay::kToken);
    ASSERT_NE(dom.find("<h1>brenvik-relay</h1>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("updated "), std::string::npos) << dom;
    // Two logged-in links of main, the refused one of backup with its reason.
    for (const char* row :
         {R"(<tr data-account="main"><td>main</td><td>1</td><td class="up">logged in</td>)",
          R"(<tr data-account="main"><td>main</td><td>2</td><td class="up">logged in</td>)",
          R"(<tr data-account="backup"><td>backup</td><td>1</td><td class="down">down</td>)",
          "<td>login refused with Status 3</td></tr>",
          // Queue depth: backup's message waits queued; backup never sent.
          R"(<tr data-account="backup"><td>backup</td><td>0.0</td><td>1</td>)"})
        EXPECT_NE(dom.find(row), std::string::npos) << row << "\n" << dom;
    EXPECT_NE(dom.find("backup: link 1: login refused with Status 3"), std::string::npos) << dom;

    // Without the token the page asks for one and shows no data.
    TempDir bare;
    std::string locked = RenderedDom(bare, "http://127.0.0.1:" + std::to_string(relay.port()) + "/");
    EXPECT_NE(locked.find("a token is needed"), std::string::npos) << locked;
    EXPECT_EQ(locked.find("class=\"up\">logged in"), std::string::npos);
}

}  // namespace
}  // namespace brenvik::relay::test
