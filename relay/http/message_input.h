// Checking a posted body: one message or an array of up to 1,000, every field checked before
// anything is stored, and an error that names the field at fault.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.h"
#include "store/store.h"

namespace brenvik::relay {

inline constexpr size_t kMaxBatch = 1000;
inline constexpr size_t kMaxRecipients = 100;
inline constexpr size_t kMaxParts = 255;

struct ParsedMessages {
    bool ok = false;
    std::string error;   // "messages[3].text: ..." or "to: ..."
    bool batch = false;  // the body was an array
    std::vector<NewMessage> messages;
};

// idempotencyKey (the header, may be empty) names messages posted without an id: the key itself
// for a single message, KEY:N for the Nth of a batch.
ParsedMessages ParseMessages(const std::string& body, const Config& config,
                             const std::string& idempotencyKey);

// How many parts the library cuts a text into (0 when it is not valid UTF-8).
size_t TextParts(std::string_view utf8);

bool ValidMessageId(std::string_view id);
// A recipient's number as a post may give it: digits, a leading + allowed, 21 bytes at most.
bool ValidNumber(std::string_view number);

// The 409's error for a post the store refused as a conflict, naming the message and its field.
std::string ConflictError(const ParsedMessages& parsed, const std::vector<EnqueueOutcome>& outcomes);
// The 202's body: each message's id, state and whether this post created it; a batch's in a
// list under "messages", a single message's alone. Written directly, as a post of hundreds
// answers hundreds of them; the text is nlohmann::json's for the same document.
std::string AcceptedAnswer(const std::vector<EnqueueOutcome>& outcomes, bool batch);

}  // namespace brenvik::relay
