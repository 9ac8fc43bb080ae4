// The store on Redis, shared by several relays. Per account: a stream of recipients, each entry
// carrying its message, read in one consumer group (its pending list is what is being sent; an
// entry is acknowledged and deleted once its outcome is stored, and taken over by another
// instance when it stays pending longer than claim_after under a lease that is gone); a key per
// message holding a digest of what was posted and its recipients' states, which expires once they
// are settled; a Msg_Id key per part while its report may come (only when one was asked for);
// and an event stream, trimmed to a length, whose entry ids make up the cursors. Every step is
// one Lua script that names every key it touches, so it is atomic and one round trip; the
// outcomes of sends are written in batches by a writer thread. Each instance writes a heartbeat.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "store/redis/redis_connection.h"
#include "store/store.h"

namespace brenvik::relay {

struct RedisAccount {
    std::string name;
    bool resendUnknown = false;
    int64_t reportWaitMs = 0;
    int maxLinks = 1;  // its leases: lease:0 .. lease:max_links-1
};

// Failed: refused with nothing taken; Unknown: no answer, so it may have taken entries that the
// link never hears of (they stay its own while its lease is).
enum class ClaimStatus { Ok, Failed, Unknown, LeaseLost };

struct RedisSettings {
    RedisAddress address;
    std::vector<RedisAccount> accounts;
    std::chrono::milliseconds claimAfter{30000};
    std::chrono::milliseconds leaseTtl{10000};  // also how long a silent instance counts as live
    std::string instance;                       // this relay's id: unique per run
    // How long a settled message is kept, and a message posted under an Idempotency-Key found by it.
    std::chrono::milliseconds retention{24 * 3600 * 1000};
    std::chrono::milliseconds idempotencyTtl{24 * 3600 * 1000};
    int64_t eventsKept = 100000;  // per account, roughly (the stream is trimmed by whole nodes)
};

class RedisStore : public Store {
public:
    // Connects, loads the scripts and makes the consumer groups; nullptr and the reason when it
    // cannot. warning tells when the server's settings can lose what was acknowledged.
    static std::unique_ptr<RedisStore> Open(RedisSettings settings, std::string& error, std::string& warning);
    ~RedisStore() override;

    StoreStatus Enqueue(std::span<const NewMessage> messages, std::vector<EnqueueOutcome>& out) override;
    // Refused: on Redis every claim is made for one link, under its lease (ClaimFor).
    StoreStatus Claim(const std::string& account, int max, std::vector<Submission>& out) override;
    // Takes up to max recipients for the link that holds lease index under token, and marks them
    // sending; LeaseLost (nothing taken) once the lease is no longer the token's. Entries of
    // other links whose lease is gone are taken over after claim_after. Their outcomes are
    // stored only while no other lease took them over.
    ClaimStatus ClaimFor(const std::string& account, int lease, const std::string& token, int max,
                         std::vector<Submission>& out);
    // After ClaimFor answered Unknown: what is pending under the token that this instance never
    // received goes back to the queue. Failed while Redis cannot be reached.
    StoreStatus RecoverUnseen(const std::string& account, const std::string& token);
    void Requeue(const Submission& submission, int64_t dueMs, int error) override;
    void MarkAccepted(const Submission& submission, std::vector<PartResult> parts) override;
    void MarkRefused(const Submission& submission, int error, std::vector<PartResult> parts) override;
    void MarkUnknown(const Submission& submission, int error, std::vector<PartResult> parts) override;
    void RecordReport(const std::string& account, StatusReport report, std::function<void()> stored) override;
    void RecordMo(IncomingMessage message, std::function<void()> stored) override;
    // Nothing to do at start: what a dead run left is taken over after claim_after.
    int64_t RecoverSending(const std::string&, bool) override { return 0; }
    int64_t ExpireReports(const std::string& account, int64_t acceptedBeforeMs) override;
    std::optional<MessageRecord> Find(const std::string& id) override;
    // Found through the Msg_Id map, so only while a report may come (report_wait). By number
    // nothing is found: an index of numbers would cost memory for every message kept.
    LookupStatus FindByMsgId(const std::string& msgId, int limit, std::vector<MessageRecord>& out) override;
    bool ValidCursor(const std::string& cursor) override;
    std::vector<EventRecord> EventsAfter(const std::string& cursor, int limit,
                                         const std::string& account) override;
    std::string LatestCursor() override;
    bool WaitForEvents(const std::string& cursor, int64_t timeoutMs) override;
    std::map<std::string, std::map<State, int64_t>> CountByState() override;
    std::string WebhookCursor(const std::string& account) override;
    void SetWebhookCursor(const std::string& account, const std::string& cursor) override;
    std::vector<InstanceRecord> Instances() override;
    bool Healthy() override { return healthy_.load(); }
    void Close() override;

    // For the link leases: a connection, this instance's id, and what it holds (for the heartbeat).
    RedisPool& Pool() { return pool_; }
    const RedisSettings& Settings() const { return settings_; }
    void SetLeases(const std::string& account, int held);
    // The instances whose heartbeat Redis holds, this one among them once its first went out.
    std::vector<InstanceRecord> LiveInstances();
    // Recipients of the account this instance claimed whose outcome is not stored yet: what
    // would end unknown if it died now. The sender keeps it within its windows.
    int Unsettled(const std::string& account);
    // Waits until every recipient claimed under the token has its outcome stored, or the time is
    // up; whether none is left. Its lease must not go back before: another instance would take
    // them over, and what was answered would end unknown.
    bool WaitSettled(const std::string& account, const std::string& token,
                     std::chrono::steady_clock::time_point until);
    // Where this instance's API listens, for the others' status calls.
    void SetListen(const std::string& listen);
    // Runs a script by its number (redis_scripts::Script) with these keys and arguments.
    Command Script(int script, std::vector<std::string> keys, std::vector<std::string> arguments) const;

private:
    struct Claimed {
        std::string entry;   // the stream entry, acknowledged with the outcome
        std::string token;   // the lease it was claimed under, which fences its outcome
        int index = 0;       // the recipient's place in its message
        bool single = true;  // its message's only recipient
    };
    // One outcome for the settle script.
    struct Settle {
        Claimed claimed;
        std::string id;
        State state = State::Queued;
        int error = 0;
        int64_t wait = 0;  // report_wait, or for State::Queued when it is due
        bool awaitsReport = false;
        std::string event;
        std::vector<PartResult> parts;
    };
    // A report, matched by reading its Msg_Id's key first.
    struct Report {
        StatusReport report;
        int64_t atMs = 0;
    };
    struct Job {
        Command command;  // when neither of the two below
        std::string account;
        int64_t recipient = -1;             // its claim ends when the job is stored
        std::function<void()> stored = {};  // called once it is written
        std::optional<Settle> settle = {};
        std::optional<Report> report = {};
    };

    RedisStore(RedisSettings settings, std::vector<std::string> shas);
    const RedisAccount* Account(const std::string& name) const;
    Claimed Entry(const Submission& submission);
    // Releases (or withdraws) what a post spanning accounts held, per account its created ids.
    void SettleHeld(const std::vector<std::string>& accounts,
                    const std::vector<std::vector<std::string>>& created, const std::string& call,
                    bool release);
    void Outcome(const Submission& submission, State state, int error, const std::vector<PartResult>& parts);
    void Queue(Job job);
    // Moves an account's due delayed recipients onto its queue, and releases held posts that
    // waited too long: off the hot path, at most every few hundred ms.
    void Maintain(const std::string& account, bool held);
    void RunWriter();
    Command SettleCommand(const std::string& account, const std::vector<const Settle*>& settles) const;
    Command ReportCommand(const std::string& account, const Report& report, const std::string& ref) const;
    // How long a settled message is kept, and a delivery from the gateway remembered.
    int64_t SettledTtl() const;
    int64_t SeenMs() const;
    void RunHeartbeat();
    bool Note(bool ok);
    // For commands that only read: tried once more on a fresh connection when the first fails.
    std::vector<RedisReply> Read(const std::vector<Command>& commands);

    RedisSettings settings_;
    std::vector<std::string> shas_;
    RedisPool pool_;
    std::atomic<bool> healthy_{true};
    std::atomic<uint64_t> callCounter_{0};

    std::mutex claimsMutex_;
    std::condition_variable claimsSettled_;
    std::unordered_map<std::string, std::unordered_map<int64_t, Claimed>> claims_;  // by account, recipient
    std::unordered_map<std::string, int64_t> nextTakeOverMs_;
    std::unordered_map<std::string, int64_t> nextMaintainMs_;

    std::mutex mutex_;
    std::condition_variable wake_;      // the writer's
    std::condition_variable stopping_;  // the heartbeat's
    std::deque<Job> jobs_;
    bool closing_ = false;
    std::map<std::string, int> leases_;
    std::string listen_;
    std::vector<InstanceRecord> instances_;
    std::vector<std::string> instanceIds_;  // as the last heartbeat found them
    std::thread writer_;
    std::thread heartbeat_;
};

}  // namespace brenvik::relay
