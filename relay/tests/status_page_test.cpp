// The status page as an operator's browser shows it: headless Chromium loads it, its script
// reads the status call with the token from the address's fragment, and the rendered DOM (and a
// screenshot, for the chart) is checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#ifdef BRENVIK_HAVE_PNG
#include <png.h>
#endif

#include "relay_fixture.h"

namespace brenvik::relay::test {
namespace {

std::vector<std::string> Chromium(const TempDir& profile) {
    std::vector<std::string> argv = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile.path(),
                                     // Lets the page's fetch and script finish before the DOM is taken.
                                     "--virtual-time-budget=5000"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    return argv;
}

std::string RenderedDom(const TempDir& profile, const std::string& url) {
    std::vector<std::string> argv = Chromium(profile);
    argv.push_back("--dump-dom");
    argv.push_back(url);
    ChildProcess chromium(argv);
    chromium.Wait(60000);
    return chromium.Output();
}

bool Screenshot(const TempDir& profile, const std::string& url, const std::string& file) {
    std::vector<std::string> argv = Chromium(profile);
    argv.push_back("--window-size=1100,1500");
    argv.push_back("--hide-scrollbars");
    argv.push_back("--screenshot=" + file);
    argv.push_back(url);
    ChildProcess chromium(argv);
    return chromium.Wait(60000) == 0 && std::filesystem::exists(file);
}

// The text of the element with this id, as the page's script left it.
std::string TextOf(const std::string& dom, const std::string& id) {
    size_t at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "";
    size_t start = dom.find('>', at) + 1;
    return dom.substr(start, dom.find('<', start) - start);
}

#ifdef BRENVIK_HAVE_PNG
// How many pixels of the screenshot have exactly this colour (0xRRGGBB); -1 when unreadable.
long PixelsOfColour(const std::string& file, uint32_t rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return -1;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return -1;
    long count = 0;
    for (size_t i = 0; i + 2 < pixels.size(); i += 3)
        count += ((uint32_t{pixels[i]} << 16) | (uint32_t{pixels[i + 1]} << 8) | pixels[i + 2]) == rgb;
    return count;
}
#endif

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
          R"(<tr data-account="backup"><td>backup</td><td class="n">0.0</td><td class="n">1</td>)",
          // The history has the refused link's first state with its reason.
          R"(<td>backup</td><td>1</td><td class="down">down</td><td>login refused with Status 3</td>)"})
        EXPECT_NE(dom.find(row), std::string::npos) << row << "\n" << dom;
    EXPECT_NE(dom.find("backup: link 1: login refused with Status 3"), std::string::npos) << dom;
    EXPECT_NE(dom.find("backup link 1 is down: login refused with Status 3"), std::string::npos) << dom;
    EXPECT_EQ(TextOf(dom, "verdict"), "1 problem now") << dom;

    // Without the token the page asks for one and shows no data.
    TempDir bare;
    std::string locked = RenderedDom(bare, "http://127.0.0.1:" + std::to_string(relay.port()) + "/");
    EXPECT_NE(locked.find("a token is needed"), std::string::npos) << locked;
    EXPECT_EQ(locked.find("class=\"up\">logged in"), std::string::npos);
}

// A fixed hour: 5 messages delivered on main, 3 undelivered on backup, 8 sent into a gateway
// that takes one a second (some accepted, the rest refused for flow control), every link up.
TEST(RelayStatusPage, ShowsTheLastHourAsAChartWithItsNumbersAndLooksMessagesUpByIdNumberOrMsgId) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    Sim good({"--report-delay", "50"});
    Sim failing({"--report-delay", "50", "--report-stat", "UNDELIV"}, {"901235:secret1"});
    Sim slow({"--tps", "1"}, {"901236:secret1"});
    TempDir dir;
    AccountSpec main;
    main.port = good.port();
    AccountSpec backup;
    backup.name = "backup";
    backup.account = "901235";
    backup.port = failing.port();
    backup.links = 1;
    AccountSpec limited;
    limited.name = "limited";
    limited.account = "901236";
    limited.port = slow.port();
    limited.links = 1;
    Relay relay(dir, {main, backup, limited});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    ASSERT_TRUE(WaitFor([&] { return client->Get("/healthz")->status == 200; }, 10000));
    json batch = json::array();
    for (int i = 0; i < 5; ++i)
        batch.push_back({{"id", "good-" + std::to_string(i)},
                         {"account", "main"},
                         {"to", {"13900000001"}},
                         {"text", "hello"},
                         {"report", true}});
    for (int i = 0; i < 3; ++i)
        batch.push_back({{"id", "bad-" + std::to_string(i)},
                         {"account", "backup"},
                         {"to", {"13900000002"}},
                         {"text", "hello"},
                         {"report", true}});
    for (int i = 0; i < 8; ++i)
        batch.push_back({{"id", "slow-" + std::to_string(i)},
                         {"account", "limited"},
                         {"to", {"13900000003"}},
                         {"text", "x"}});
    ASSERT_EQ(Post(*client, batch).status, 202);
    // Every message final: the counts stay as they are.
    json status;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::map<std::string, long> counts = StateCounts(*client);
            return counts["delivered"] == 5 && counts["undelivered"] == 3 &&
                   counts["accepted"] + counts["refused"] == 8 && counts["refused"] > 0;
        },
        60000))
        << Get(*client, "/v1/status").body.dump();
    ASSERT_TRUE(WaitFor(
        [&] {
            status = Get(*client, "/v1/status").body;
            long accepted = 0, refused = 0;
            for (const json& minute : status["last_hour"]["minutes"])
                accepted += minute["accepted"].get<long>(), refused += minute["refused"].get<long>();
            return accepted + refused == 16;
        },
        10000))
        << status.dump();
    long accepted = 0, refused = 0;
    for (const json& minute : status["last_hour"]["minutes"])
        accepted += minute["accepted"].get<long>(), refused += minute["refused"].get<long>();

    const std::string page = "http://127.0.0.1:" + std::to_string(relay.port()) + "/#token=" + Relay::kToken;
    TempDir profile;
    std::string dom = RenderedDom(profile, page + "&lookup=bad-1");
    EXPECT_EQ(TextOf(dom, "total-accepted"), std::to_string(accepted)) << dom;
    EXPECT_EQ(TextOf(dom, "total-refused"), std::to_string(refused)) << dom;
    EXPECT_EQ(TextOf(dom, "total-delivered"), "5") << dom;
    EXPECT_EQ(TextOf(dom, "total-undelivered"), "3") << dom;
    EXPECT_EQ(TextOf(dom, "answer-p50").rfind("≤ ", 0), 0u) << dom;
    EXPECT_NE(TextOf(dom, "answer-p99"), "–") << dom;
    EXPECT_EQ(TextOf(dom, "verdict"), "no problems") << dom;
    // One line a series in the chart, and the message looked up by its id.
    for (const char* name : {"accepted", "refused", "delivered", "undelivered"})
        EXPECT_NE(dom.find("data-series=\"" + std::string(name) + "\""), std::string::npos) << name;
    EXPECT_EQ(TextOf(dom, "found-state").find("bad-1 (backup, posted "), 0u) << dom;
    EXPECT_NE(dom.find("<td>13900000002</td><td>undelivered</td>"), std::string::npos) << dom;

    // A number lists its messages, the newest first, each linking to itself; digits that are no
    // recipient's number and no id are tried as a Msg_Id.
    std::string byNumber = RenderedDom(profile, page + "&lookup=13900000002");
    EXPECT_EQ(TextOf(byNumber, "found-list"), "3 messages to 13900000002, the newest first") << byNumber;
    size_t last = 0;
    for (const char* id : {"bad-2", "bad-1", "bad-0"}) {
        size_t at = byNumber.find("<a href=\"#lookup=" + std::string(id) + "\">" + id + "</a>");
        ASSERT_NE(at, std::string::npos) << id << "\n" << byNumber;
        EXPECT_GT(at, last) << id;
        last = at;
    }
    EXPECT_NE(byNumber.find("<td>13900000002: undelivered</td>"), std::string::npos) << byNumber;
    const std::string msgId = Get(*client, "/v1/messages/good-0").body["recipients"][0]["parts"][0]["msg_id"];
    // Each account's gateway numbers its own Msg_Ids, so others may carry this one too: all listed.
    size_t carriers = Get(*client, "/v1/messages?msg_id=" + msgId).body["messages"].size();
    ASSERT_GE(carriers, 1u);
    std::string byMsgId = RenderedDom(profile, page + "&lookup=" + msgId);
    EXPECT_EQ(TextOf(byMsgId, "found-list"),
              carriers == 1
                  ? "1 message with Msg_Id " + msgId
                  : std::to_string(carriers) + " messages with Msg_Id " + msgId + ", the newest first")
        << byMsgId;
    EXPECT_NE(byMsgId.find("<a href=\"#lookup=good-0\">good-0</a>"), std::string::npos) << byMsgId;

    // Links from 1 in the history, each with its first state.
    for (const char* row : {R"(<td>main</td><td>1</td><td class="up">logged in</td>)",
                            R"(<td>main</td><td>2</td><td class="up">logged in</td>)",
                            R"(<td>limited</td><td>1</td><td class="up">logged in</td>)"})
        EXPECT_NE(dom.find(row), std::string::npos) << row;

    // The chart as drawn: its bars in their colours (nothing else on the page has them but the
    // legend's small squares).
    std::filesystem::create_directories(BRENVIK_SCREENSHOT_DIR);
    const std::string shot = std::string(BRENVIK_SCREENSHOT_DIR) + "/status_page_last_hour.png";
    std::filesystem::remove(shot);
    TempDir shotProfile;
    ASSERT_TRUE(Screenshot(shotProfile, page, shot));
#ifdef BRENVIK_HAVE_PNG
    for (uint32_t colour : {0x0969dau, 0x1a7f37u, 0xbc4c00u, 0xcf222eu}) {
        long pixels = PixelsOfColour(shot, colour);
        EXPECT_GT(pixels, 150) << std::hex << colour << " in " << shot;
    }
#endif
}

}  // namespace
}  // namespace brenvik::relay::test
