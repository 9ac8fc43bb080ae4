// The names of everything the relay keeps in Redis. Every key of an account carries the account
// in braces, its hash tag, so that on Redis Cluster all of an account's keys share one slot and
// a script may touch them together; what all instances share (the instances' heartbeats, off
// the hot path) carries {brenvik}.
#pragma once

#include <string>

namespace brenvik::relay::redis_keys {

// The consumer group every instance reads an account's queue in.
inline const std::string kGroup = "relay";

inline std::string Account(const std::string& account) { return "brenvik:{" + account + "}:"; }
inline std::string Queue(const std::string& account) { return Account(account) + "queue"; }
inline std::string Counts(const std::string& account) { return Account(account) + "counts"; }
inline std::string Sequence(const std::string& account) { return Account(account) + "seq"; }
inline std::string Delayed(const std::string& account) { return Account(account) + "delayed"; }
// Recipients of a post spanning accounts, until every account's part is stored.
inline std::string Held(const std::string& account) { return Account(account) + "held"; }
inline std::string Awaiting(const std::string& account) { return Account(account) + "awaiting"; }
// Its events, whose entry ids make up the cursors (merged over the accounts on reading).
inline std::string Events(const std::string& account) { return Account(account) + "events"; }
inline std::string Webhook(const std::string& account) { return Account(account) + "webhook"; }
// A delivery from the gateway stored lately (an unmatched report, a message from a handset), by
// what tells a repeat of it.
inline std::string Seen(const std::string& account, const std::string& key) {
    return Account(account) + "seen:" + key;
}
// Holds the token of the link that has it: "INDEX|INSTANCE|N", also the link's consumer name.
inline std::string Lease(const std::string& account, int index) {
    return Account(account) + "lease:" + std::to_string(index);
}
// Built inside the scripts from Account(): id:ID, m:ID, r:RID and msgid:MSGID.

inline const std::string kInstances = "brenvik:{brenvik}:instances";
inline const std::string kHeartbeatPrefix = "brenvik:{brenvik}:instance:";

}  // namespace brenvik::relay::redis_keys
