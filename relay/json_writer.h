// JSON text written straight into a string, for the answers and events the relay writes by the
// thousand (a post's answers, each outcome's event), where building a document first cost more
// than storing it. The text is exactly what nlohmann::json's dump makes of the same object (keys
// in order, the same escapes, bytes that are not UTF-8 replaced), so readers cannot tell them
// apart; callers give the keys in nlohmann's order (sorted).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvik::relay {

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}
    JsonWriter& Open() { return Begin('{'); }
    JsonWriter& Close() { return End('}'); }
    JsonWriter& OpenList() { return Begin('['); }
    JsonWriter& CloseList() { return End(']'); }
    // A key in the object being written; its value follows.
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view value);
    JsonWriter& Int(int64_t value);
    JsonWriter& Bool(bool value);

private:
    JsonWriter& Begin(char bracket);
    JsonWriter& End(char bracket);
    void Separate();
    std::string& out_;
    bool first_ = true;  // nothing written yet in the object or list being written
};

}  // namespace brenvik::relay
