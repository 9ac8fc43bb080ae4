// Posts that hand their recipients to the sender in their own commit: the store takes no more
// than the room, never ahead of what is queued, forgets what a failed commit took; the relay
// sends each message once whichever way it went out.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "relay_fixture.h"
#include "store/sqlite/sqlite_store.h"

namespace brenvik::relay::test {
namespace {

NewMessage Message(const std::string& id, const std::string& account, std::vector<std::string> to,
                   std::string body = "x") {
    NewMessage message;
    message.id = id;
    message.account = account;
    message.to = std::move(to);
    message.body = std::move(body);
    return message;
}

struct Taker {
    std::shared_ptr<DirectClaims> claims = std::make_shared<DirectClaims>();
    std::vector<Submission> taken;  // what the store handed over (with claims->mutex held)
    Taker() {
        claims->take = [this](std::vector<Submission> submissions) {
            for (Submission& submission : submissions) taken.push_back(std::move(submission));
        };
    }
    void Open(int parts) {
        std::lock_guard<std::mutex> hold(claims->mutex);
        claims->room = parts;
    }
    std::pair<int, int> RoomAndTaken() {
        std::lock_guard<std::mutex> hold(claims->mutex);
        return {claims->room, claims->taken};
    }
    std::vector<std::string> To() {
        std::lock_guard<std::mutex> hold(claims->mutex);
        std::vector<std::string> to;
        for (const Submission& submission : taken) to.push_back(submission.messageId + "/" + submission.to);
        return to;
    }
};

TEST(RelayDirectClaims, APostTakesWhatTheRoomHoldsInOrderAndNeverGoesAheadOfTheQueue) {
    TempDir dir;
    std::string error;
    auto store = SqliteStore::Open(dir.path() + "/relay.db", error);
    ASSERT_TRUE(store) << error;
    Taker a, b;
    ASSERT_TRUE(store->TakeDirectClaims("a", a.claims));
    ASSERT_TRUE(store->TakeDirectClaims("b", b.claims));

    // Three parts of room: m1's two recipients and m2's first; m2's second and m3 queue, as
    // nothing goes ahead of a queued recipient.
    a.Open(3);
    std::vector<NewMessage> post = {Message("m1", "a", {"1", "2"}), Message("m2", "a", {"3", "4"}),
                                    Message("m3", "a", {"5"})};
    std::vector<EnqueueOutcome> outcomes;
    ASSERT_EQ(store->Enqueue(post, outcomes), StoreStatus::Ok);
    EXPECT_EQ(a.To(), (std::vector<std::string>{"m1/1", "m1/2", "m2/3"}));
    EXPECT_EQ(a.RoomAndTaken(), std::make_pair(0, 0));
    EXPECT_EQ(outcomes[0].state, State::Sending);
    EXPECT_EQ(outcomes[1].state, State::Queued);  // the least advanced of its recipients
    EXPECT_EQ(outcomes[2].state, State::Queued);
    // A room opened while something is queued stays untouched.
    a.Open(10);
    post = {Message("m4", "a", {"6"})};
    ASSERT_EQ(store->Enqueue(post, outcomes), StoreStatus::Ok);
    EXPECT_EQ(a.taken.size(), 3u);
    EXPECT_EQ(a.RoomAndTaken(), std::make_pair(10, 0));
    // A long text needs a part of room for each of its parts; one that does not fit queues.
    b.Open(1);
    post = {Message("long", "b", {"7"}, std::string(200, 'x')), Message("short", "b", {"8"})};
    ASSERT_EQ(store->Enqueue(post, outcomes), StoreStatus::Ok);
    EXPECT_TRUE(b.taken.empty());
    EXPECT_EQ(b.RoomAndTaken(), std::make_pair(1, 0));

    auto counts = store->CountByState();
    EXPECT_EQ(counts["a"][State::Sending], 3);
    EXPECT_EQ(counts["a"][State::Queued], 3);
    // What was taken is known by its row: its outcome lands on it; the claim gets the rest in order.
    for (const Submission& submission : a.taken) store->MarkAccepted(submission, {{"9" + submission.to, 0}});
    std::vector<Submission> claimed;
    ASSERT_EQ(store->Claim("a", 10, claimed), StoreStatus::Ok);
    std::vector<std::string> rest;
    for (const Submission& submission : claimed) rest.push_back(submission.messageId + "/" + submission.to);
    EXPECT_EQ(rest, (std::vector<std::string>{"m2/4", "m3/5", "m4/6"}));
    auto m2 = store->Find("m2");
    ASSERT_TRUE(m2);
    ASSERT_EQ(m2->recipients.size(), 2u);
    EXPECT_EQ(m2->recipients[0].state, State::Accepted);
    ASSERT_EQ(m2->recipients[0].parts.size(), 1u);
    EXPECT_EQ(m2->recipients[0].parts[0].msgId, "93");
    EXPECT_EQ(m2->recipients[1].state, State::Sending);
    counts = store->CountByState();
    EXPECT_EQ(counts["a"][State::Accepted], 3);
    EXPECT_EQ(counts["a"][State::Sending], 3);
    EXPECT_EQ(counts["a"][State::Queued], 0);
}

TEST(RelayDirectClaims, AFailedCommitHandsNothingOverAndItsRowsGoInOnTheNextPost) {
    TempDir dir;
    std::string error;
    const std::string path = dir.path() + "/relay.db";
    {
        auto store = SqliteStore::Open(path, error);
        ASSERT_TRUE(store) << error;
        Taker a;
        ASSERT_TRUE(store->TakeDirectClaims("a", a.claims));
        a.Open(1000);
        // The file may not grow: a post of this size fails as on a full disk.
        ASSERT_TRUE(store->SetPageLimit(1));
        std::vector<NewMessage> post;
        for (int i = 0; i < 50; ++i)
            post.push_back(Message("big" + std::to_string(i), "a", {"1"}, std::string(2000, 'x')));
        std::vector<EnqueueOutcome> outcomes;
        EXPECT_EQ(store->Enqueue(post, outcomes), StoreStatus::Failed);
        EXPECT_TRUE(a.taken.empty());
        // Nothing is held for a post that never happened: the sender gets its room back whole
        // when it withdraws the rest.
        EXPECT_EQ(a.RoomAndTaken().second, 0);
        ASSERT_TRUE(store->SetPageLimit(0));
        post = {Message("after", "a", {"2", "3"})};
        ASSERT_EQ(store->Enqueue(post, outcomes), StoreStatus::Ok);
        ASSERT_EQ(a.taken.size(), 2u);
        for (const Submission& submission : a.taken)
            store->MarkAccepted(submission, {{"7" + submission.to, 0}});
        store->Close();
    }
    // The outcomes went to the rows the handed ids name, after the commit that failed.
    auto store = SqliteStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    EXPECT_FALSE(store->Find("big0"));
    auto after = store->Find("after");
    ASSERT_TRUE(after);
    ASSERT_EQ(after->recipients.size(), 2u);
    for (const RecipientRecord& recipient : after->recipients) {
        EXPECT_EQ(recipient.state, State::Accepted);
        ASSERT_EQ(recipient.parts.size(), 1u);
        EXPECT_EQ(recipient.parts[0].msgId, "7" + recipient.to);
    }
    EXPECT_EQ(store->CountByState()["a"][State::Accepted], 2);
}

// Posters racing the sender at a relay whose rate empties the queue now and then: posts taken
// in their own commits and posts claimed from the queue interleave, round after round. Every
// message is sent exactly once and ends accepted.
TEST(RelayDirectClaims, PostsRacingTheSenderAreEachSentOnce) {
    Sim sim;
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    account.links = 2;
    account.window = 8;
    account.extra = "rate = 1500";
    Relay relay(dir, {account});
    ASSERT_TRUE(relay.started());
    auto probe = relay.Client();
    ASSERT_TRUE(WaitFor([&] { return Get(*probe, "/healthz").status == 200; }, 20000));
    constexpr int kRounds = 20, kPosters = 4, kPosts = 5;
    struct Posted {
        long recipients = 0, sending = 0, queued = 0;  // acknowledged, and the answers' states
    };
    Posted total;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::future<Posted>> posters;
        for (int p = 0; p < kPosters; ++p)
            posters.push_back(std::async(std::launch::async, [&, round, p] {
                auto client = relay.Client();
                Posted mine;
                for (int n = 0; n < kPosts; ++n) {
                    // 1 to 40 messages a post, two recipients in every fifth.
                    const int size = 1 + (round * 7 + p * 13 + n * 5) % 40;
                    json post = json::array();
                    long recipients = 0;
                    for (int i = 0; i < size; ++i) {
                        std::string id = "r" + std::to_string(round) + "p" + std::to_string(p) + "n" +
                                         std::to_string(n) + "i" + std::to_string(i);
                        json to = json::array({"1390000" + std::to_string(i)});
                        if (i % 5 == 0) to.push_back("1380000" + std::to_string(i));
                        recipients += static_cast<long>(to.size());
                        post.push_back({{"id", id}, {"to", to}, {"text", "race"}});
                    }
                    Answer answer = Post(*client, post);
                    if (answer.status != 202) continue;
                    mine.recipients += recipients;
                    for (const json& message : answer.body["messages"]) {
                        mine.sending += message["state"] == "sending";
                        mine.queued += message["state"] == "queued";
                    }
                }
                return mine;
            }));
        for (auto& poster : posters) {
            const Posted got = poster.get();
            total.recipients += got.recipients;
            total.sending += got.sending;
            total.queued += got.queued;
        }
        // Each round ends with the queue drained, so the next one's first posts find room.
        ASSERT_TRUE(WaitFor(
            [&] {
                auto counts = StateCounts(*probe);
                return counts["queued"] == 0 && counts["sending"] == 0;
            },
            30000))
            << "round " << round;
    }
    EXPECT_EQ(sim.Total("submits"), total.recipients);
    EXPECT_EQ(StateCounts(*probe)["accepted"], total.recipients);
    // Both ways were taken, or the race was not run.
    EXPECT_GT(total.sending, 0);
    EXPECT_GT(total.queued, 0);
}

}  // namespace
}  // namespace brenvik::relay::test
