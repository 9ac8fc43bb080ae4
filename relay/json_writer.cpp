// The direct JSON writer; strings it cannot write as plain ASCII go through nlohmann's own dump.
#include "json_writer.h"

#include <nlohmann/json.hpp>

#include "sending/gateway_text.h"

namespace brenvik::relay {

void JsonWriter::Separate() {
    if (!first_) out_ += ',';
    first_ = false;
}

JsonWriter& JsonWriter::Begin(char bracket) {
    Separate();
    out_ += bracket;
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::End(char bracket) {
    out_ += bracket;
    first_ = false;
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    String(key);
    out_ += ':';
    first_ = true;  // the value that follows takes no comma
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
    Separate();
    for (unsigned char c : value)
        if (c < 0x20 || c >= 0x80) {
            // Control characters and anything past ASCII (which may not be UTF-8): as nlohmann
            // escapes and replaces them.
            out_ += JsonText(nlohmann::json(std::string(value)));
            return *this;
        }
    out_ += '"';
    for (char c : value) {
        if (c == '"' || c == '\\') out_ += '\\';
        out_ += c;
    }
    out_ += '"';
    return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
    Separate();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    Separate();
    out_ += value ? "true" : "false";
    return *this;
}

}  // namespace brenvik::relay
