// The store in one SQLite file: WAL mode, synchronous=FULL, and one writer thread that commits
// every write waiting at that moment in one transaction, so concurrent posts and outcomes share
// an fsync. Reads go through a connection of their own, which WAL lets run beside the writer.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "store/sqlite/sqlite_rows.h"
#include "store/store.h"

namespace brenvik::relay {

class SqliteDatabase;

// An outcome's event as stored, written directly (the text nlohmann::json would give the same
// object).
std::string OutcomeEventText(const Submission& submission, State state, int error,
                             const std::vector<PartResult>& parts, int64_t atMs);

class SqliteStore : public Store {
public:
    // Opens (creating or migrating) the file; nullptr and the reason when it cannot.
    static std::unique_ptr<SqliteStore> Open(const std::string& path, std::string& error);
    ~SqliteStore() override;

    StoreStatus Enqueue(std::span<const NewMessage> messages, std::vector<EnqueueOutcome>& out) override;
    StoreStatus Claim(const std::string& account, int max, std::vector<Submission>& out) override;
    bool AnyQueued(const std::string& account) override;
    bool TakeDirectClaims(const std::string& account, std::shared_ptr<DirectClaims> claims) override;
    void Requeue(const Submission& submission, int64_t dueMs, int error) override;
    void MarkAccepted(const Submission& submission, std::vector<PartResult> parts) override;
    void MarkRefused(const Submission& submission, int error, std::vector<PartResult> parts) override;
    void MarkUnknown(const Submission& submission, int error, std::vector<PartResult> parts) override;
    void RecordReport(const std::string& account, StatusReport report, std::function<void()> stored) override;
    void RecordMo(IncomingMessage message, std::function<void()> stored) override;
    int64_t RecoverSending(const std::string& account, bool resend) override;
    int64_t ExpireReports(const std::string& account, int64_t acceptedBeforeMs) override;
    std::optional<MessageRecord> Find(const std::string& id) override;
    LookupStatus FindByNumber(const std::string& to, int limit, std::vector<MessageRecord>& out) override;
    LookupStatus FindByMsgId(const std::string& msgId, int limit, std::vector<MessageRecord>& out) override;
    bool ValidCursor(const std::string& cursor) override;
    std::vector<EventRecord> EventsAfter(const std::string& cursor, int limit,
                                         const std::string& account) override;
    std::string LatestCursor() override;
    bool WaitForEvents(const std::string& cursor, int64_t timeoutMs) override;
    std::map<std::string, std::map<State, int64_t>> CountByState() override;
    std::string WebhookCursor(const std::string& account) override;
    void SetWebhookCursor(const std::string& account, const std::string& cursor) override;
    bool Healthy() override { return healthy_.load(); }
    // The file may not grow past this many pages (SQLite's max_page_count; 0 lifts the limit):
    // writes that would need more fail as on a full disk.
    bool SetPageLimit(int64_t pages);
    void Close() override;

    // The schema version this build writes; older files are migrated on Open.
    static constexpr int kSchemaVersion = 5;

private:
    // A write runs on the writer thread inside the batch's transaction; false fails the batch.
    using Write = std::function<bool(SqliteDatabase&)>;
    struct Job {
        Write write;
        std::shared_ptr<std::promise<bool>> done;  // null for a write nobody waits on
        size_t weight = 0;                         // new messages in it; 0: a claim or an outcome
    };
    static constexpr size_t kBulkPerCycle = 2000;
    static constexpr size_t kSmallPost = 10;
    // How long the writer gathers outcomes before committing them, and how many at most.
    static constexpr std::chrono::milliseconds kGatherOutcomes{3};
    static constexpr size_t kGatherMost = 256;

    SqliteStore(std::unique_ptr<SqliteDatabase> writer, std::unique_ptr<SqliteDatabase> reader,
                std::unique_ptr<SqliteDatabase> checkpointer);
    void RunCheckpoints();
    // bulkWeight > kSmallPost marks a large post of new messages, which waits behind claims,
    // outcomes and small posts.
    // settles: the write ends a recipient's sending (an outcome, or a requeue).
    bool Submit(Write write, bool wait, size_t bulkWeight = 0, bool settles = false);
    void ProcessBatch(std::deque<Job>& batch);
    void RunWriter();
    void Outcome(const Submission& submission, State state, int error, std::vector<PartResult> parts);
    void AddEvent(const std::string& account, std::string json);
    // Every state change goes through here, so the counts by state stay exact.
    void SetState(const std::string& account, int64_t recipient, State from, State to, int error,
                  int64_t nowMs, int64_t dueMs = 0);
    // Writes the rows held back so far; a write that reads recipients, parts or events calls it
    // first.
    bool FlushRows(SqliteDatabase& db);
    // The recipients of a new message, taken as sending through the account's room while nothing of
    // it is queued and the room holds them, else queued; returns the states they got.
    std::vector<State> AddRecipients(int64_t seq, const NewMessage& message, const std::string& id,
                                     int64_t nowMs);
    // After the batch's commit: what its posts took goes to the senders; after a failure it is
    // forgotten (writer thread).
    void HandOverDirect();
    void DropDirect();
    // A message posted before, as Enqueue answers for it.
    bool PostedOutcome(SqliteDatabase& db, int64_t seq, EnqueueOutcome& outcome);
    // false and firstError_ set when the batch could not be committed (and was rolled back).
    bool RunBatch(std::deque<Job>& batch);

    // A report is held this long for the outcome that will carry its Msg_Id before it is
    // written as unmatched.
    static constexpr int64_t kReportHoldMs = 60000;
    // Deliveries are known again (deliveries_seen) for this long.
    static constexpr int64_t kSeenKeepMs = 24 * 3600 * 1000;
    using Stored = std::shared_ptr<const std::function<void()>>;
    struct HeldReport {
        int64_t id;
        std::string account;
        StatusReport report;
        int64_t heldMs;
        Stored stored;  // called once the report is written
        const std::string& msgId() const { return report.msgId; }
    };
    // Matches the report to its part and settles the recipient; one whose Msg_Id is not known
    // yet is held when holdUnmatched, else written as report_unmatched.
    bool ApplyReport(SqliteDatabase& db, const std::string& account, const StatusReport& report,
                     bool holdUnmatched, const Stored& stored);
    // Whether a delivery of this key was stored before (the gateway sent it again); records it
    // when not.
    bool SeenBefore(SqliteDatabase& db, const std::string& account, const std::string& key, bool& seen);
    // The held reports of these parts, now that their outcome is written.
    bool ApplyHeldReports(SqliteDatabase& db, const std::string& account,
                          const std::vector<PartResult>& parts);
    // Held reports of the account older than that, written as matched or unmatched as they are now.
    bool ReleaseHeldReports(SqliteDatabase& db, const std::string& account, int64_t heldBeforeMs);

    std::unique_ptr<SqliteDatabase> writer_;
    std::unique_ptr<SqliteDatabase> reader_;
    std::mutex readerMutex_;
    // Checkpoints run here, beside the writer, instead of inside one of its commits.
    std::unique_ptr<SqliteDatabase> checkpointer_;
    std::thread checkpointThread_;
    std::condition_variable checkpointWake_;
    std::string walPath_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable eventsCommitted_;
    std::deque<Job> jobs_;      // claims and outcomes
    std::deque<Job> bulkJobs_;  // new messages
    size_t waitedJobs_ = 0;     // of jobs_, those a caller waits for
    // What the writer does, so that a new job wakes it only when that changes something.
    enum class WriterState { Busy, Idle, Gathering } writerState_ = WriterState::Busy;
    // Once every recipient sending has its outcome waiting, no more of the burst can come.
    bool GatheringDone() const {
        return waitedJobs_ > 0 || !bulkJobs_.empty() || jobs_.size() >= kGatherMost ||
               (pendingSettles_ > 0 && pendingSettles_ >= sendingNow_);
    }
    int64_t pendingSettles_ = 0;  // of jobs_, those that settle a recipient
    int64_t sendingNow_ = 0;      // recipients sending, as committed
    bool closing_ = false;
    int64_t lastCursor_ = 0;   // the newest durable event, guarded by mutex_
    int64_t batchCursor_ = 0;  // the newest event of the batch being written (writer thread)
    using Counts = std::map<std::string, std::map<State, int64_t>>;
    Counts batchCounts_;  // the batch's changes to counts_ (writer thread)
    SqliteRows rows_;     // the batch's rows not yet written (writer thread)
    // What failed first in the last failed batch: after it, SQLite may have rolled back on its own
    // and a ROLLBACK's own error would hide the cause (writer thread).
    std::string firstError_;
    // Held reports: those of committed batches, those the batch being written adds, and the ones
    // it used; merged when it commits, dropped when it fails, so a write run again alone finds
    // them as the first run did (writer thread).
    std::vector<HeldReport> held_;
    std::vector<HeldReport> batchHeld_;
    std::set<int64_t> batchConsumed_;
    // What the batch being written has stored of deliveries: called once it commits (writer thread).
    std::vector<Stored> batchStored_;
    // The senders' rooms by account (directMutex_), and what the batch being written took through
    // them (writer thread).
    std::mutex directMutex_;
    std::map<std::string, std::shared_ptr<DirectClaims>> direct_;
    struct DirectTake {
        std::shared_ptr<DirectClaims> claims;
        int parts = 0;
        std::vector<Submission> submissions;
    };
    std::map<std::string, DirectTake> batchDirect_;
    // Recipients get their row ids here, so that one taken in a post's commit is known by its id
    // before the held rows are written; put back when a batch fails (writer thread).
    int64_t nextRecipientId_ = 1;
    int64_t nextHeldId_ = 0;
    std::mutex countsMutex_;
    Counts counts_;  // recipients by account and state, as committed
    std::atomic<bool> healthy_{true};
    std::atomic<uint64_t> commits_{0};  // batches committed, so the checkpoints skip a quiet log
    // Past this many frames the writer starts the log again from its beginning (see
    // RestartLargeLog): a log that only grows makes every commit take new blocks of the file
    // system and every page lookup search a longer index.
    static constexpr int kRestartLogFrames = 4096;
    void RestartLargeLog();
    // What the checkpoint thread waits for, so that the writer wakes it only then (mutex_).
    enum class CheckpointWait {
        Nothing,
        Commit,
        Second,
        WriterTurn
    } checkpointWait_ = CheckpointWait::Nothing;
    std::atomic<bool> logLarge_{false};
    uint64_t checkpointPasses_ = 0;  // the checkpoint thread's passes over a large log (mutex_)
    uint64_t writerTurns_ = 0;       // the passes after which the writer tried its restart (mutex_)
    std::thread writerThread_;
};

}  // namespace brenvik::relay
