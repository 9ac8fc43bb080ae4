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
// The layout of an account's keys; a relay refuses keys of another layout (they are not migrated).
inline std::string Schema(const std::string& account) { return Account(account) + "schema"; }
inline const std::string kSchemaVersion = "2";
// Its recipients waiting to be sent, each entry carrying its message; the pending list of the
// consumer group is what is being sent. Settled entries are deleted.
inline std::string Queue(const std::string& account) { return Account(account) + "queue"; }
inline std::string Counts(const std::string& account) { return Account(account) + "counts"; }
// Recipients to go back onto the queue at a time, as their entries' fields.
inline std::string Delayed(const std::string& account) { return Account(account) + "delayed"; }
// The recipients of a post spanning accounts, until every account's part is stored: their entries
// per post (by its call, msgpack), and the posts by the time they were held.
inline std::string Held(const std::string& account, const std::string& call) {
    return Account(account) + "held:" + call;
}
inline std::string HeldPosts(const std::string& account) { return Account(account) + "held"; }
// Accepted recipients waiting for their report: "ID RECIPIENT", by the time they were accepted.
inline std::string Awaiting(const std::string& account) { return Account(account) + "awaiting"; }
// Its events, whose entry ids make up the cursors (merged over the accounts on reading).
inline std::string Events(const std::string& account) { return Account(account) + "events"; }
inline std::string Webhook(const std::string& account) { return Account(account) + "webhook"; }
// A message by its id: what was posted (a digest of it), its recipients and their states. It
// expires once every recipient is settled and the retention is over.
inline std::string Message(const std::string& account, const std::string& id) {
    return Account(account) + "i:" + id;
}
// A message posted under an Idempotency-Key, by the key and the item's place in the post: its id.
// The key's length comes first, so that no key and item can be read as another ("K", 0 is
// "1:K:0", "K:0", -1 is "3:K:0:-1").
inline std::string Keyed(const std::string& account, const std::string& key, int item) {
    return Account(account) + "k:" + std::to_string(key.size()) + ":" + key + ":" + std::to_string(item);
}
// The part that a Msg_Id of the gateway belongs to, while its report may come: "ID RECIPIENT PART".
inline std::string MsgId(const std::string& account, const std::string& msgId) {
    return Account(account) + "msgid:" + msgId;
}
// A delivery from the gateway stored lately (an unmatched report, a message from a handset), by
// what tells a repeat of it.
inline std::string Seen(const std::string& account, const std::string& key) {
    return Account(account) + "seen:" + key;
}
// Holds the token of the link that has it: "INDEX|INSTANCE|N", also the link's consumer name.
inline std::string Lease(const std::string& account, int index) {
    return Account(account) + "lease:" + std::to_string(index);
}

inline const std::string kInstances = "brenvik:{brenvik}:instances";
inline const std::string kHeartbeatPrefix = "brenvik:{brenvik}:instance:";

}  // namespace brenvik::relay::redis_keys
