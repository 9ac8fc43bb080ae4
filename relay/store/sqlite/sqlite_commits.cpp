// The SQLite store's writer: one thread that commits every write waiting at that moment in one
// transaction (claims and outcomes ahead of large posts), and one that runs the checkpoints.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "log.h"
#include "sending/report_matching.h"
#include "store/sqlite/sqlite_database.h"
#include "store/sqlite/sqlite_store.h"

namespace brenvik::relay {

SqliteStore::SqliteStore(std::unique_ptr<SqliteDatabase> writer, std::unique_ptr<SqliteDatabase> reader,
                         std::unique_ptr<SqliteDatabase> checkpointer)
    : writer_(std::move(writer)), reader_(std::move(reader)), checkpointer_(std::move(checkpointer)) {
    Statement& last = writer_->Prepare("SELECT COALESCE(MAX(cursor), 0) FROM events");
    lastCursor_ = last.Step() ? last.Int(0) : 0;
    last.Reset();
    // Counted once here; from then on every state change adds to these as it commits.
    Statement& count =
        writer_->Prepare("SELECT account, state, COUNT(*) FROM recipients GROUP BY account, state");
    while (count.Step()) counts_[count.Text(0)][static_cast<State>(count.Int(1))] = count.Int(2);
    count.Reset();
    for (auto& [account, states] : counts_) sendingNow_ += states[State::Sending];
    Statement& recipients = writer_->Prepare("SELECT COALESCE(MAX(id), 0) + 1 FROM recipients");
    nextRecipientId_ = recipients.Step() ? recipients.Int(0) : 1;
    recipients.Reset();
    writerThread_ = std::thread([this] { RunWriter(); });
    checkpointThread_ = std::thread([this] { RunCheckpoints(); });
}

void SqliteStore::RunCheckpoints() {
    constexpr auto kEvery = std::chrono::milliseconds(1000);
    // Past this, the log is restarted even if the writer has to wait a moment for it.
    constexpr std::uintmax_t kLargestLog = 256u << 20;
    // How long a pass over a large log leaves the writer to take its turn.
    constexpr auto kWriterTurn = std::chrono::milliseconds(100);
    std::unique_lock<std::mutex> hold(mutex_);
    uint64_t checkpointed = commits_.load();
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        // Asleep until something is committed: an idle relay is not woken for its log.
        checkpointWait_ = CheckpointWait::Commit;
        checkpointWake_.wait(hold, [&] { return closing_ || commits_.load() != checkpointed; });
        // Once a second; back to back while the log is large, so that it is copied to the end
        // of what was there and the writer can start it again.
        checkpointWait_ = CheckpointWait::Second;
        checkpointWake_.wait_until(hold, last + kEvery, [&] { return closing_ || logLarge_.load(); });
        checkpointWait_ = CheckpointWait::Nothing;
        if (closing_) return;
        checkpointed = commits_.load();
        const bool large = logLarge_.load();
        hold.unlock();
        std::error_code ignored;
        bool huge = std::filesystem::file_size(walPath_, ignored) > kLargestLog;
        checkpointer_->Exec(huge ? "PRAGMA wal_checkpoint(RESTART)" : "PRAGMA wal_checkpoint(PASSIVE)");
        last = std::chrono::steady_clock::now();
        hold.lock();
        if (large) {
            // The writer copies the few frames committed since and restarts the log: it needs
            // the checkpoint lock this thread would otherwise hold pass after pass.
            const uint64_t pass = ++checkpointPasses_;
            checkpointWait_ = CheckpointWait::WriterTurn;
            checkpointWake_.wait_for(hold, kWriterTurn, [&] { return closing_ || writerTurns_ >= pass; });
            checkpointWait_ = CheckpointWait::Nothing;
            if (closing_) return;
        }
    }
}

void SqliteStore::RestartLargeLog() {
    const bool large = writer_->LogFrames() > kRestartLogFrames;
    logLarge_.store(large);
    bool turn = false, wake = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        turn = large && writerTurns_ < checkpointPasses_;
        // A pass over a log that has since been started again leaves nothing for a turn: taken
        // later, when the log is large again, it would copy all the checkpoint thread has not.
        if (!large) writerTurns_ = checkpointPasses_;
        wake = checkpointWait_ == CheckpointWait::Commit ||
               (large && checkpointWait_ == CheckpointWait::Second) ||
               (!large && checkpointWait_ == CheckpointWait::WriterTurn);
    }
    if (wake) checkpointWake_.notify_all();
    if (!turn) return;
    // The checkpoint thread has just copied the log up to where it was when it began: what
    // remains is what was committed since, a few milliseconds' worth. Copied here, between two
    // transactions, the log holds nothing uncopied when the next one begins, and SQLite writes
    // that one from the log's start again (unless a read is under way then; the next pass
    // tries again).
    writer_->Exec("PRAGMA wal_checkpoint(PASSIVE)");
    {
        std::lock_guard<std::mutex> hold(mutex_);
        writerTurns_ = checkpointPasses_;
    }
    checkpointWake_.notify_all();
}

SqliteStore::~SqliteStore() { Close(); }

void SqliteStore::Close() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closing_) {
            if (!writerThread_.joinable()) return;
        }
        closing_ = true;
    }
    wake_.notify_all();
    checkpointWake_.notify_all();
    eventsCommitted_.notify_all();
    if (writerThread_.joinable()) writerThread_.join();
    if (checkpointThread_.joinable()) checkpointThread_.join();
    // What is left in the log goes into the file, so a clean stop leaves one file behind.
    if (checkpointer_) checkpointer_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

bool SqliteStore::Submit(Write write, bool wait, size_t bulkWeight, bool settles) {
    Job job{std::move(write), wait ? std::make_shared<std::promise<bool>>() : nullptr, bulkWeight};
    std::future<bool> done;
    if (wait) done = job.done->get_future();
    bool notify = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closing_) return false;
        // A post of a few messages is as small as an outcome: it need not wait behind large ones.
        const bool bulk = bulkWeight > kSmallPost;
        if (wait && !bulk) ++waitedJobs_;
        if (settles) ++pendingSettles_;
        (bulk ? bulkJobs_ : jobs_).push_back(std::move(job));
        // A busy writer looks at the queues when its cycle ends; a gathering one only for a
        // reason to end the gathering: no wake-up (and context switch) for each outcome.
        notify =
            writerState_ == WriterState::Idle || (writerState_ == WriterState::Gathering && GatheringDone());
    }
    if (notify) wake_.notify_one();
    return wait ? done.get() : true;
}

bool SqliteStore::RunBatch(std::deque<Job>& batch) {
    batchCursor_ = 0;
    batchCounts_.clear();
    rows_.Clear();
    batchHeld_.clear();
    batchConsumed_.clear();
    batchStored_.clear();
    const int64_t firstRecipientId = nextRecipientId_;
    bool ok = writer_->Exec("BEGIN IMMEDIATE");
    for (Job& job : batch) {
        if (!ok) break;
        // A write that throws fails like one SQLite refused, instead of ending the writer thread.
        ok = false;
        Guarded("store: a write", [&] { ok = job.write(*writer_); });
    }
    if (ok) ok = FlushRows(*writer_);
    if (ok) ok = writer_->Exec("COMMIT");
    if (ok) {
        std::erase_if(held_, [this](const HeldReport& held) { return batchConsumed_.count(held.id) != 0; });
        for (HeldReport& held : batchHeld_)
            if (!batchConsumed_.count(held.id)) held_.push_back(std::move(held));
    }
    batchHeld_.clear();
    batchConsumed_.clear();
    if (!ok) {
        firstError_ = writer_->Error();
        if (writer_->InTransaction()) writer_->Exec("ROLLBACK");
        nextRecipientId_ = firstRecipientId;
        DropDirect();
        return false;
    }
    commits_.fetch_add(1);
    int64_t sending = 0;
    {
        std::lock_guard<std::mutex> hold(countsMutex_);
        for (const auto& [account, states] : batchCounts_)
            for (const auto& [state, change] : states) {
                counts_[account][state] += change;
                if (state == State::Sending) sending += change;
            }
    }
    if (sending != 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        sendingNow_ += sending;
    }
    // Durable now: what posts took goes to the links, and what came from the gateway may be
    // answered (no lock of the store is held).
    HandOverDirect();
    std::vector<Stored> stored;
    stored.swap(batchStored_);
    for (const Stored& done : stored) Guarded("store: a delivery's answer", [&] { (*done)(); });
    return true;
}

void SqliteStore::RunWriter() {
    for (;;) {
        std::deque<Job> prompt, bulk;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            writerState_ = WriterState::Idle;
            wake_.wait(hold, [this] { return closing_ || !jobs_.empty() || !bulkJobs_.empty(); });
            if (jobs_.empty() && bulkJobs_.empty()) return;  // closing, and everything written
            // Only outcomes, which nobody waits for: a moment for the rest of their burst (the
            // answers to one claim come within a few milliseconds), so that one commit and one
            // fsync carry them instead of one each. Anything waited for ends the gathering.
            if (!closing_ && waitedJobs_ == 0 && bulkJobs_.empty()) {
                writerState_ = WriterState::Gathering;
                wake_.wait_for(hold, kGatherOutcomes, [this] { return closing_ || GatheringDone(); });
            }
            writerState_ = WriterState::Busy;
            waitedJobs_ = 0;
            pendingSettles_ = 0;
            prompt.swap(jobs_);
        }
        // Everything of a kind waiting now goes into one transaction: one fsync for all of it.
        // Claims and outcomes first, in their order; the new messages after them.
        if (!prompt.empty()) ProcessBatch(prompt);
        {
            // New messages are taken once the claims and outcomes are written, so that a post
            // that came meanwhile goes in this cycle instead of waiting for the next one; up to
            // a budget, so that one cycle stays short for the claims and outcomes behind it.
            std::lock_guard<std::mutex> hold(mutex_);
            size_t taken = 0;
            while (!bulkJobs_.empty() &&
                   (bulk.empty() || taken + bulkJobs_.front().weight <= kBulkPerCycle)) {
                taken += bulkJobs_.front().weight;
                bulk.push_back(std::move(bulkJobs_.front()));
                bulkJobs_.pop_front();
            }
        }
        if (!bulk.empty()) ProcessBatch(bulk);
        RestartLargeLog();
    }
}

void SqliteStore::ProcessBatch(std::deque<Job>& batch) {
    bool ok = RunBatch(batch);
    std::vector<bool> results(batch.size(), ok);
    int64_t newest = ok ? batchCursor_ : 0;
    if (!ok && batch.size() > 1) {
        // One bad write must not sink the others: each alone, in order.
        Logf(LogLevel::Error, "store: a batch of %zu writes failed (%s); writing each alone", batch.size(),
             firstError_.c_str());
        size_t failed = 0;
        std::string firstAlone;
        for (size_t i = 0; i < batch.size(); ++i) {
            std::deque<Job> one;
            one.push_back(std::move(batch[i]));
            results[i] = RunBatch(one);
            if (results[i] && batchCursor_ != 0) newest = batchCursor_;
            if (!results[i] && failed++ == 0) firstAlone = firstError_;
            batch[i] = std::move(one.front());
        }
        if (failed > 0)
            Logf(LogLevel::Error, "store: %zu of them failed alone too (%s)", failed, firstAlone.c_str());
    } else if (!ok) {
        Logf(LogLevel::Error, "store: a write failed: %s", firstError_.c_str());
    }
    bool anyOk = false;
    for (bool result : results) anyOk = anyOk || result;
    healthy_.store(anyOk);
    if (newest != 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        lastCursor_ = std::max(lastCursor_, newest);
    }
    if (newest != 0) eventsCommitted_.notify_all();
    for (size_t i = 0; i < batch.size(); ++i)
        if (batch[i].done) batch[i].done->set_value(results[i]);
}

}  // namespace brenvik::relay
