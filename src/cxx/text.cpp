// The allocating forms of the text conversions, and the names of their errors.
#include "brenvik/text.hpp"

namespace brenvik {

const char* TextErrorText(TextError error) {
    switch (error) {
        case TextError::None:
            return "no error";
        case TextError::InvalidUtf8:
            return "the text is not valid UTF-8";
        case TextError::Unrepresentable:
            return "a character cannot be represented in the target coding";
        case TextError::InvalidEncoding:
            return "the bytes are not valid text of their coding";
        case TextError::OutputTooSmall:
            return "the output buffer is too small";
    }
    return "unknown error";
}

namespace {

template <typename Convert>
EncodedText Encode(std::string_view utf8, size_t capacity, Convert convert) {
    EncodedText encoded;
    encoded.bytes.resize(capacity);
    const TextResult result = convert(utf8, std::span<uint8_t>(encoded.bytes));
    encoded.error = result.error;
    encoded.offset = result.offset;
    encoded.bytes.resize(result ? result.length : 0);
    return encoded;
}

template <typename Convert>
DecodedText Decode(std::span<const uint8_t> bytes, size_t capacity, Convert convert) {
    DecodedText decoded;
    decoded.text.resize(capacity);
    const TextResult result = convert(bytes, std::span<char>(decoded.text));
    decoded.error = result.error;
    decoded.offset = result.offset;
    decoded.text.resize(result ? result.length : 0);
    return decoded;
}

}  // namespace

EncodedText ToUcs2(std::string_view utf8) { return Encode(utf8, Ucs2CapacityFor(utf8.size()), Utf8ToUcs2); }
EncodedText ToGbk(std::string_view utf8) { return Encode(utf8, GbkCapacityFor(utf8.size()), Utf8ToGbk); }
DecodedText FromUcs2(std::span<const uint8_t> ucs2) {
    return Decode(ucs2, Utf8CapacityForUcs2(ucs2.size()), Ucs2ToUtf8);
}
DecodedText FromGbk(std::span<const uint8_t> gbk) {
    return Decode(gbk, Utf8CapacityForGbk(gbk.size()), GbkToUtf8);
}

DecodedText ContentToUtf8(int32_t msgFmt, std::span<const uint8_t> content) {
    if (msgFmt == 8) return FromUcs2(content);
    if (msgFmt == 15) return FromGbk(content);
    DecodedText decoded;
    for (size_t i = 0; i < content.size(); ++i) {
        if (content[i] >= 0x80) {
            decoded.error = TextError::InvalidEncoding;
            decoded.offset = i;
            decoded.text.clear();
            return decoded;
        }
        decoded.text.push_back(static_cast<char>(content[i]));
    }
    return decoded;
}

}  // namespace brenvik
