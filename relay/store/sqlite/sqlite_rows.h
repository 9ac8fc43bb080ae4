// The rows a write batch adds or changes, held back and written together: recipients, state
// changes, parts and events go in as multi-row statements at the end of the batch (or before
// anything in it reads those tables), instead of one statement each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenvik::relay {

class SqliteDatabase;

// An event's stored text is one JSON object; anything else is never written, and is shown as
// damaged when an older file holds it.
bool EventBodyWellFormed(const std::string& body);

class SqliteRows {
public:
    void AddRecipient(int64_t id, int64_t message, int64_t index, const std::string& account,
                      const std::string& dest, int64_t state, int64_t nowMs);
    // Changes of state are written in the order they came, consecutive ones with the same
    // values in one statement.
    void SetState(int64_t recipient, int64_t state, int64_t error, int64_t nowMs, int64_t dueMs);
    void AddPart(int64_t recipient, int64_t index, const std::string& msgId, int64_t error);
    void AddEvent(const std::string& account, std::string body);

    // Whether a row held back bears on what a report finds: a part with this Msg_Id, or a part
    // or change of state of this recipient.
    bool HoldsMsgId(const std::string& msgId) const;
    bool HoldsRecipient(int64_t recipient) const;

    // Writes everything held; lastCursor gets the newest event's cursor when there were events.
    bool Flush(SqliteDatabase& db, int64_t& lastCursor);
    void Clear();

private:
    struct Recipient {
        int64_t id, message, index;
        std::string account, dest;
        int64_t state, nowMs;
    };
    struct StateChange {
        int64_t recipient, state, error, nowMs, dueMs;
    };
    struct Part {
        int64_t recipient, index;
        std::string msgId;
        int64_t error;
    };
    struct Event {
        std::string account, body;
    };
    bool FlushRecipients(SqliteDatabase& db);
    bool FlushStates(SqliteDatabase& db);
    bool FlushParts(SqliteDatabase& db);
    bool FlushEvents(SqliteDatabase& db, int64_t& lastCursor);

    std::vector<Recipient> recipients_;
    std::vector<StateChange> states_;
    std::vector<Part> parts_;
    std::vector<Event> events_;
};

}  // namespace brenvik::relay
