// The store: what the relay keeps durable, behind one small interface so that another backend
// (a shared one for several instances) can stand in for the SQLite file.
//
// Writes that announce an act (Enqueue, Claim) are durable when they return; the outcomes of
// acts already done (Mark..., RecordReport, RecordMo) are queued and made durable in order, so
// a crash can lose only outcomes, which leaves those messages `sending`: `unknown` after the
// restart, never sent twice.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "message_state.h"

namespace brenvik::relay {

struct NewMessage {
    std::string id;
    std::string account;
    std::vector<std::string> to;
    std::string body;  // the UTF-8 text, or the raw content in hex when fmt >= 0
    int fmt = -1;      // -1: a text, coded and split by the library; else Msg_Fmt of one raw part
    bool report = false;
    std::string srcId;
    std::string serviceId;
    // Posted without an id under an Idempotency-Key: the key whole, and the item's place in the
    // post (-1 for a single message). A store that keeps these finds a repost by them, not by id.
    std::string key;
    int keyItem = -1;
    // The id is the relay's own random one: no message posted before can hold it, so a store
    // need not look for one (an insert that meets it anyway takes another).
    bool madeId = false;
};

struct EnqueueOutcome {
    std::string id;
    bool created = false;  // false: the id was there already and is returned as it is
    State state = State::Queued;
    // Set (with StoreStatus::Conflict) when the id or key was posted before with other content:
    // "id" or "Idempotency-Key".
    std::string conflict;
};

// One recipient of one message, claimed for sending.
struct Submission {
    int64_t recipientId = 0;
    std::string messageId;
    std::string account;
    std::string to;
    std::string body;
    int fmt = -1;
    bool report = false;
    std::string srcId;
    std::string serviceId;
};

struct PartResult {
    std::string msgId;  // decimal, empty when the part got none
    int error = 0;
};

struct StatusReport {
    std::string msgId;
    std::string stat;
    std::string submitTime;
    std::string doneTime;
};

struct IncomingMessage {
    std::string account;
    std::string from;
    std::string to;
    std::string serviceId;
    std::string text;  // UTF-8 when it could be decoded
    std::string hex;   // else the raw content
    int fmt = 0;
    int partsTotal = 1;
    int partsReceived = 1;
    // The Msg_Ids of the CMPP_DELIVERs that carried it, ascending, comma-separated: a gateway
    // sends a DELIVER again when its answer did not reach it, and this tells the repeat.
    std::string deliveries;
};

struct PartRecord {
    std::string msgId;
    int error = 0;
    std::string stat;  // empty until its report came
    std::string submitTime;
    std::string doneTime;
    int64_t reportMs = 0;
};

struct RecipientRecord {
    std::string to;
    State state = State::Queued;
    int error = 0;
    int64_t updatedMs = 0;
    std::vector<PartRecord> parts;
};

struct MessageRecord {
    std::string id;
    std::string account;
    bool report = false;
    int64_t createdMs = 0;
    std::vector<RecipientRecord> recipients;
    State Combined() const;  // the recipients' states together
};

struct EventRecord {
    std::string cursor;  // opaque to callers: only given back to EventsAfter
    std::string account;
    std::string json;  // the event object, its cursor included
};

// Room a sender holds open for posts to its account while nothing of it is queued: a post then
// takes up to `room` parts' worth of its recipients as sending in its own commit, and they go to
// `take` once durable instead of waiting for a claim of their own (a commit and its fsync fewer
// between a post and its first byte out). The sender withdraws the room before it claims; the
// store moves what a post took from room to taken, and from taken to `take` after the commit (or
// drops it from taken when the commit failed, as those recipients were never written).
struct DirectClaims {
    std::mutex mutex;
    int room = 0;   // parts a post may still take
    int taken = 0;  // parts posts took that `take` has not had yet
    // Called on a store thread with mutex held, none of the store's locks; empty once the sender
    // is gone, and then the store puts what a post took back in the queue.
    std::function<void(std::vector<Submission>)> take;
};

// Conflict: a message's id or key is taken by other content; nothing of the post was stored.
enum class StoreStatus { Ok, Failed, Conflict };

// Unsupported: the backend keeps nothing to look messages up by that (it would cost a key per
// message); Failed: it could not be read.
enum class LookupStatus { Ok, Unsupported, Failed };

// A relay sharing the store with others, as its last heartbeat told.
struct InstanceRecord {
    std::string id;
    std::string listen;
    int64_t seenMs = 0;
    std::map<std::string, int> leases;  // links it may open, by account
};

class Store {
public:
    virtual ~Store() = default;

    // Adds messages (or finds them by id), durably, before it returns.
    virtual StoreStatus Enqueue(std::span<const NewMessage> messages, std::vector<EnqueueOutcome>& out) = 0;
    // Takes up to max queued recipients of account that are due, and marks them sending, durably.
    virtual StoreStatus Claim(const std::string& account, int max, std::vector<Submission>& out) = 0;
    // False when the account certainly has nothing queued (due or not), so a Claim would find
    // nothing: an idle sender asks this instead of claiming at every tick. True when unsure.
    virtual bool AnyQueued(const std::string& account) {
        (void)account;
        return true;
    }

    // The room through which posts hand the account's sender their recipients directly (see
    // DirectClaims); false when this store does not do that, and nothing is ever taken.
    virtual bool TakeDirectClaims(const std::string& account, std::shared_ptr<DirectClaims> claims) {
        (void)account, (void)claims;
        return false;
    }

    // The outcomes of sends: queued in order, durable soon after.
    virtual void Requeue(const Submission& submission, int64_t dueMs, int error) = 0;
    virtual void MarkAccepted(const Submission& submission, std::vector<PartResult> parts) = 0;
    virtual void MarkRefused(const Submission& submission, int error, std::vector<PartResult> parts) = 0;
    virtual void MarkUnknown(const Submission& submission, int error, std::vector<PartResult> parts) = 0;
    // Matched to its message by Msg_Id, whichever link it came on. stored (when given) is called
    // once the report is durable, on a thread of the store with none of its locks held, and never
    // when it could not be written: the CMPP_DELIVER is answered then and not before. A report
    // stored before (the same Msg_Id, Stat and Done_time) is not stored again; stored is called.
    virtual void RecordReport(const std::string& account, StatusReport report,
                              std::function<void()> stored = {}) = 0;
    // The same for a message from a handset; one with the deliveries of one stored before is not
    // stored again.
    virtual void RecordMo(IncomingMessage message, std::function<void()> stored = {}) = 0;

    // At start: recipients left sending become unknown (or queued again when resend is set).
    virtual int64_t RecoverSending(const std::string& account, bool resend) = 0;
    // Accepted recipients that waited for a report longer than that become no_report.
    virtual int64_t ExpireReports(const std::string& account, int64_t acceptedBeforeMs) = 0;

    virtual std::optional<MessageRecord> Find(const std::string& id) = 0;
    // The newest messages (at most limit, newest first) with a recipient of this number, as it
    // was posted.
    virtual LookupStatus FindByNumber(const std::string& to, int limit, std::vector<MessageRecord>& out) {
        (void)to, (void)limit, out.clear();
        return LookupStatus::Unsupported;
    }
    // The newest messages with a part the gateway gave this Msg_Id (it can come round again in
    // time, and two accounts' gateways can give the same one).
    virtual LookupStatus FindByMsgId(const std::string& msgId, int limit, std::vector<MessageRecord>& out) {
        (void)msgId, (void)limit, out.clear();
        return LookupStatus::Unsupported;
    }
    // Events after the cursor in store order; account empty for every account.
    // A cursor is a backend's own text ("" is the start); false for one it never handed out.
    virtual bool ValidCursor(const std::string& cursor) = 0;
    virtual std::vector<EventRecord> EventsAfter(const std::string& cursor, int limit,
                                                 const std::string& account) = 0;
    // The newest durable event's cursor.
    virtual std::string LatestCursor() = 0;
    // Blocks until an event past the cursor is durable, or the time-out; true when there is one.
    virtual bool WaitForEvents(const std::string& cursor, int64_t timeoutMs) = 0;
    // Recipients by account and state.
    virtual std::map<std::string, std::map<State, int64_t>> CountByState() = 0;

    // Where an account's webhook got to (the last event its receiver took).
    virtual std::string WebhookCursor(const std::string& account) = 0;
    virtual void SetWebhookCursor(const std::string& account, const std::string& cursor) = 0;

    // The relays sharing this store, this one first; none for a store of one machine.
    virtual std::vector<InstanceRecord> Instances() { return {}; }

    // False after a write failed; cleared by the next write that succeeds.
    virtual bool Healthy() = 0;
    // Makes everything queued durable and stops; later calls fail.
    virtual void Close() = 0;
};

}  // namespace brenvik::relay
