// The checks of a posted message, one per field.
#include "http/message_input.h"

#include <chrono>
#include <random>
#include <set>

#include "brenvik/text.hpp"
#include "json_writer.h"
#include "sending/report_matching.h"

namespace brenvik::relay {

namespace {

using nlohmann::json;

// Thrown by the field checks below and caught in ParseMessages, where the text becomes the error
// of the whole post.
struct FieldError {
    std::string text;
};

// 32 hex digits: the milliseconds of the wall clock, then 80 random bits. Ids made close in time
// sort close together, so the store's id index takes them on a few pages instead of on random ones.
std::string RandomId() {
    // One generator per thread, seeded on first use, so concurrent callers need no lock.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    char text[33];
    // 12 + 4 + 16 digits and the closing zero fill the 33 bytes exactly. The widths are only
    // minimums, so the masks are what keep the first two groups from growing and pushing random
    // digits out.
    std::snprintf(text, sizeof text, "%012llx%04llx%016llx",
                  static_cast<unsigned long long>(ms) & 0xFFFFFFFFFFFFull,
                  static_cast<unsigned long long>(generator()) & 0xFFFFull,
                  static_cast<unsigned long long>(generator()));
    return text;
}

// At most max bytes of valid UTF-8, never cut inside a character, for echoing input in an error.
std::string Utf8Prefix(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    // text[end] is the first byte left out. While it continues a character the cut moves back:
    // with max 32 and a two-byte character at offsets 31 and 32, 31 bytes are kept. The dots come
    // on top of max.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
}

// The parser keeps the last of repeated keys silently; a poster who wrote one twice meant one of
// them, and which one is not ours to guess.
class DuplicateKeys {
public:
    // The parser calls this as it reads. Each open object has its own set of keys, so
    // {"a":1,"b":{"a":2}} passes while {"a":1,"a":2} reports a. Once a repeat is recorded, later
    // ones don't replace it.
    bool operator()(int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            objects_.emplace_back(depth, std::set<std::string>{});
        } else if (event == json::parse_event_t::object_end) {
            if (!objects_.empty()) objects_.pop_back();
        } else if (event == json::parse_event_t::key && !objects_.empty() && found_->empty()) {
            std::string key = parsed.get<std::string>();
            if (!objects_.back().second.insert(key).second) *found_ = key;
        }
        // Returning false would make the parser drop the value from the document.
        return true;
    }
    explicit DuplicateKeys(std::string& found) : found_(&found) {}

private:
    std::vector<std::pair<int, std::set<std::string>>> objects_;
    // Points to the caller's string because the parser takes its callback by value; a finding kept
    // in a member would stay in the copy.
    std::string* found_;
};

// A null value counts as absent, so {"text":null,"hex":"00"} is read as hex alone. The pointer
// leads into the object and lives no longer than it.
const json* Field(const json& object, const char* name) {
    auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Absent and null give an empty string, the same as a posted "", so callers test only for empty.
std::string OptionalString(const json& object, const char* name, size_t maxLength, const std::string& where) {
    const json* value = Field(object, name);
    if (!value) return {};
    if (!value->is_string()) throw FieldError{where + name + ": must be a string"};
    std::string text = value->get<std::string>();
    if (text.size() > maxLength)
        throw FieldError{where + name + ": at most " + std::to_string(maxLength) + " characters"};
    return text;
}

// Checks the fields in turn and throws at the first that fails. where is put before each error,
// "messages[3]." for an array item and empty for a single object. fallbackId is the id derived
// from the idempotency key, empty when there is none.
NewMessage ParseOne(const json& object, const Config& config, const std::string& where,
                    const std::string& fallbackId) {
    if (!object.is_object())
        throw FieldError{where.empty() ? "body: must be a JSON object or array"
                                       : where + ": must be an object"};
    NewMessage message;
    static const char* const kKnown[] = {"id",  "account", "to",     "text",      "hex",
                                         "fmt", "report",  "src_id", "service_id"};
    // Refusing unknown names turns a misspelt optional field into an error; otherwise it would be
    // dropped and the message taken without it.
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char* name : kKnown) known = known || it.key() == name;
        if (!known) throw FieldError{where + it.key() + ": unknown field"};
    }
    message.id = OptionalString(object, "id", 64, where);
    if (message.id.empty()) {
        // madeId is set only when neither the post nor the key supplied an id. A repeat of such a
        // post gets a different id.
        message.madeId = fallbackId.empty();
        message.id = message.madeId ? RandomId() : fallbackId;
    }
    if (!ValidMessageId(message.id))
        throw FieldError{where + "id: 1 to 64 of the characters A-Z a-z 0-9 . _ : -"};

    std::string account = OptionalString(object, "account", 64, where);
    if (account.empty()) {
        // The account may be left out only when exactly one is configured, which is then used.
        if (config.accounts.size() != 1)
            throw FieldError{where + "account: required (more than one is configured)"};
        account = config.accounts.front().name;
    } else if (!FindAccount(config, account)) {
        throw FieldError{where + "account: no such account"};
    }
    message.account = account;

    const json* to = Field(object, "to");
    if (!to) throw FieldError{where + "to: required"};
    // A lone string is taken as a list of one, so the checks below see a single form.
    if (to->is_string()) {
        message.to.push_back(to->get<std::string>());
    } else if (to->is_array()) {
        for (const json& number : *to) {
            if (!number.is_string()) throw FieldError{where + "to: must be strings"};
            message.to.push_back(number.get<std::string>());
        }
    } else {
        throw FieldError{where + "to: must be an array of numbers as strings"};
    }
    if (message.to.empty()) throw FieldError{where + "to: at least one recipient"};
    if (message.to.size() > kMaxRecipients)
        throw FieldError{where + "to: at most " + std::to_string(kMaxRecipients) + " recipients"};
    // The views point into message.to, which must not change while this set is in use.
    std::set<std::string_view> seen;
    for (const std::string& number : message.to) {
        if (!ValidNumber(number))
            throw FieldError{where + "to: \"" + Utf8Prefix(number, 32) +
                             "\" is not a number of 1 to 21 digits"};
        // One handset would get the text as many times as it is named.
        if (!seen.insert(number).second)
            throw FieldError{where + "to: " + number + " is given more than once"};
    }

    const json* text = Field(object, "text");
    const json* hex = Field(object, "hex");
    if (text && hex) throw FieldError{where + "text: give text or hex, not both"};
    if (text) {
        if (!text->is_string()) throw FieldError{where + "text: must be a string"};
        message.body = text->get<std::string>();
        // Has to come before the count: TextParts gives 1 for an empty string, so it would pass as
        // one part.
        if (message.body.empty()) throw FieldError{where + "text: empty"};
        size_t parts = TextParts(message.body);
        if (parts == 0) throw FieldError{where + "text: not valid UTF-8"};
        if (parts > kMaxParts)
            throw FieldError{where + "text: " + std::to_string(parts) + " parts, at most " +
                             std::to_string(kMaxParts)};
        if (Field(object, "fmt")) throw FieldError{where + "fmt: only with hex"};
    } else if (hex) {
        std::vector<uint8_t> content;
        if (!hex->is_string() || !FromHex(hex->get<std::string>(), content))
            throw FieldError{where + "hex: must be an even number of hex digits"};
        // The limit is on the decoded bytes, so up to 280 hex digits are accepted.
        if (content.empty() || content.size() > 140) throw FieldError{where + "hex: 1 to 140 bytes"};
        const json* fmt = Field(object, "fmt");
        // The range is checked at 64 bits, before the narrowing to int. An unsigned value too
        // large for int64_t comes out negative and is refused as well.
        if (!fmt || !fmt->is_number_integer() || fmt->get<int64_t>() < 0 || fmt->get<int64_t>() > 255)
            throw FieldError{where + "fmt: required with hex, 0 to 255"};
        // The body keeps the hex digits as posted; the decoded bytes served only for the checks.
        message.body = hex->get<std::string>();
        message.fmt = static_cast<int>(fmt->get<int64_t>());
    } else {
        throw FieldError{where + "text: required (or hex with fmt)"};
    }

    if (const json* report = Field(object, "report")) {
        if (!report->is_boolean()) throw FieldError{where + "report: must be true or false"};
        message.report = report->get<bool>();
    }
    // An absent src_id stays empty and passes the digit check, which then has nothing to look at.
    message.srcId = OptionalString(object, "src_id", 21, where);
    for (char c : message.srcId)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            throw FieldError{where + "src_id: digits only (1 to 21), the number the handset sees"};
    message.serviceId = OptionalString(object, "service_id", 10, where);
    return message;
}

// KEY:N while that is a valid id; for a longer key, a digest of it in its place, so that items
// of two keys that share a beginning never share an id.
std::string KeyedItemId(const std::string& key, size_t item) {
    // A key of 62 characters still fits with ":7", 64 in all, but not with ":10", so items of one
    // post can take different forms.
    std::string id = key + ":" + std::to_string(item);
    if (ValidMessageId(id)) return id;
    // Two differently mixed 64-bit hashes over the same bytes, the second also started from the
    // key's length; unsigned wrap-around is part of both. Changing a constant changes the ids, and
    // a repeated post would no longer match the ones stored before.
    uint64_t a = 14695981039346656037ull, b = 1099511628211ull ^ key.size();
    for (unsigned char c : key)
        a = (a ^ c) * 1099511628211ull, b = (b + c) * 6364136223846793005ull + 1442695040888963407ull;
    char digest[40];
    std::snprintf(digest, sizeof digest, "key.%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    // Item 7 gives 4 + 32 + 2 = 38 characters, well within the 64 of a valid id.
    return digest + (":" + std::to_string(item));
}

// A message that took its id from the key carries the key whole and its place in the post.
void Keyed(const json& object, NewMessage& message, const std::string& key, int item) {
    if (key.empty() || Field(object, "id")) return;
    message.key = key;
    // The index in the array, or -1 when the post was a single object.
    message.keyItem = item;
}

}  // namespace

// Names the first conflict only. Outcomes must be in the order of the posted messages, since the
// index goes into the text: a conflict of "text" at index 2 in a batch reads "messages[2].text:
// posted before ...".
std::string ConflictError(const ParsedMessages& parsed, const std::vector<EnqueueOutcome>& outcomes) {
    for (size_t i = 0; i < outcomes.size(); ++i)
        if (!outcomes[i].conflict.empty())
            return (parsed.batch ? "messages[" + std::to_string(i) + "]." : std::string()) +
                   outcomes[i].conflict + ": posted before with other content; nothing was stored";
    return "id: posted before with other content; nothing was stored";
}

bool ValidNumber(std::string_view number) {
    // A leading + is allowed, but a number is digits: at least one, 21 bytes at most.
    size_t start = !number.empty() && number[0] == '+' ? 1 : 0;
    // A + alone fails because the size must exceed start, and the + counts toward the 21, leaving
    // 20 digits after it.
    bool digits = number.size() > start && number.size() <= 21;
    for (size_t i = start; i < number.size(); ++i)
        digits = digits && std::isdigit(static_cast<unsigned char>(number[i]));
    return digits;
}

bool ValidMessageId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    // isalnum is undefined for negative values, so the cast is needed for bytes from 0x80 up; in
    // the default locale they are then refused.
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != ':' && c != '-')
            return false;
    return true;
}

// Returns 0 only for text that can't be converted, which callers take as invalid UTF-8. The
// divisions round up: 160 ASCII bytes give (160 + 133) / 134 = 2 parts, and 269 give 3.
size_t TextParts(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // The library's split: 159 ASCII bytes in one message, else 134 a part; 70 UCS-2 units in
    // one, else 67 a part.
    if (ascii) return utf8.size() <= 159 ? 1 : (utf8.size() + 133) / 134;
    EncodedText ucs2 = ToUcs2(utf8);
    if (!ucs2) return 0;
    // Two bytes make a unit: 142 bytes are 71 units, and (71 + 66) / 67 = 2 parts.
    size_t units = ucs2.bytes.size() / 2;
    return units <= 70 ? 1 : (units + 66) / 67;
}

// All or nothing: ok is set only after every message has passed, and a failure returns an error
// with no messages. An empty idempotencyKey means none was given.
ParsedMessages ParseMessages(const std::string& body, const Config& config,
                             const std::string& idempotencyKey) {
    ParsedMessages parsed;
    json document;
    try {
        std::string repeated;
        // The callback fills repeated during the parse, but it is looked at only afterwards, so
        // broken JSON is reported ahead of a repeated key.
        document = json::parse(body, DuplicateKeys(repeated));
        if (!repeated.empty()) {
            parsed.error = Utf8Prefix(repeated, 64) + ": given more than once in one object";
            return parsed;
        }
    } catch (const json::parse_error& error) {
        // The parser checks every string's UTF-8 (and \u escapes) itself: say so when that failed.
        std::string what = error.what();
        // This relies on the wording of the library's messages; if that changed, such input would
        // be reported as plain invalid JSON.
        bool utf8 = what.find("UTF-8") != std::string::npos || what.find("surrogate") != std::string::npos;
        parsed.error = utf8 ? "body: a string is not valid UTF-8 at byte " + std::to_string(error.byte)
                            : "body: not valid JSON";
        return parsed;
    }
    // Checked before any message is read, because the key becomes an id or the start of one.
    if (!idempotencyKey.empty() && !ValidMessageId(idempotencyKey)) {
        parsed.error = "Idempotency-Key: 1 to 64 of the characters A-Z a-z 0-9 . _ : -";
        return parsed;
    }
    try {
        if (document.is_array()) {
            parsed.batch = true;
            if (document.empty()) throw FieldError{"body: an empty array"};
            if (document.size() > kMaxBatch)
                throw FieldError{"body: at most " + std::to_string(kMaxBatch) + " messages in one post"};
            for (size_t i = 0; i < document.size(); ++i) {
                // The key order-5 gives order-5:0, order-5:1 and so on. Ids follow the position,
                // so a repeated post must keep its order to get the same ones.
                std::string fallback = idempotencyKey.empty() ? "" : KeyedItemId(idempotencyKey, i);
                parsed.messages.push_back(
                    ParseOne(document[i], config, "messages[" + std::to_string(i) + "].", fallback));
                Keyed(document[i], parsed.messages.back(), idempotencyKey, static_cast<int>(i));
            }
        } else {
            // A single object takes the key itself as its id, without a suffix.
            parsed.messages.push_back(ParseOne(document, config, "", idempotencyKey));
            Keyed(document, parsed.messages.back(), idempotencyKey, -1);
        }
    } catch (const FieldError& error) {
        // Drops the messages that passed before the bad one, so a batch is never taken in part.
        parsed.messages.clear();
        parsed.error = error.text;
        return parsed;
    }
    parsed.ok = true;
    return parsed;
}

// A batch gives {"messages":[...]} in the order of the outcomes, a single post just the object.
// Without batch there should be one outcome, as nothing would enclose several.
std::string AcceptedAnswer(const std::vector<EnqueueOutcome>& outcomes, bool batch) {
    std::string text;
    // Only an estimate to save reallocations; longer text still grows the string.
    text.reserve(16 + outcomes.size() * 72);
    JsonWriter out(text);
    if (batch) out.Open().Key("messages").OpenList();
    for (const EnqueueOutcome& outcome : outcomes)
        out.Open()
            .Key("created")
            .Bool(outcome.created)
            .Key("id")
            .String(outcome.id)
            .Key("state")
            .String(StateName(outcome.state))
            .Close();
    if (batch) out.CloseList().Close();
    return text;
}

}  // namespace brenvik::relay
