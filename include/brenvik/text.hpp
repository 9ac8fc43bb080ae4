// Text coding for short messages: UTF-8 to and from UCS-2 (Msg_Fmt 8) and GBK (Msg_Fmt 15).
//
// UCS-2 here is big-endian UTF-16, as the gateways carry it: a character beyond U+FFFF is sent
// as a surrogate pair. GBK is the library's own code page 936 table, the same on every system;
// only characters that come back unchanged from GBK are accepted (the code page's one-way best
// fits, such as U+00AA to 'a', count as not representable). No function here throws; the span
// forms allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

enum class TextError {
    None = 0,
    InvalidUtf8,      // not well-formed UTF-8: a stray or missing continuation byte, an overlong
                      // form, a surrogate code point, a value beyond U+10FFFF
    Unrepresentable,  // a character the target coding cannot hold
    InvalidEncoding,  // UCS-2 of odd length or with an unpaired surrogate; a byte sequence that is
                      // not a GBK character
    OutputTooSmall,   // the output span cannot hold the result (see the capacity functions)
};

// Never null; a short English phrase for the error.
const char* TextErrorText(TextError error);

struct TextResult {
    TextError error = TextError::None;
    size_t length = 0;  // bytes written to the output (on an error: those before the fault)
    size_t offset = 0;  // on an error: the input offset of the sequence at fault
    explicit operator bool() const { return error == TextError::None; }
};

// Output sizes that always suffice for an input of the given number of bytes.
constexpr size_t Ucs2CapacityFor(size_t utf8Bytes) { return 2 * utf8Bytes; }
constexpr size_t GbkCapacityFor(size_t utf8Bytes) { return utf8Bytes; }
constexpr size_t Utf8CapacityForUcs2(size_t ucs2Bytes) { return ucs2Bytes / 2 * 3; }
constexpr size_t Utf8CapacityForGbk(size_t gbkBytes) { return 3 * gbkBytes; }

TextResult Utf8ToUcs2(std::string_view utf8, std::span<uint8_t> out);
TextResult Ucs2ToUtf8(std::span<const uint8_t> ucs2, std::span<char> out);
TextResult Utf8ToGbk(std::string_view utf8, std::span<uint8_t> out);
TextResult GbkToUtf8(std::span<const uint8_t> gbk, std::span<char> out);

// The same conversions into new storage, for code that does not count bytes.
struct EncodedText {
    TextError error = TextError::None;
    size_t offset = 0;
    std::vector<uint8_t> bytes;
    explicit operator bool() const { return error == TextError::None; }
};
struct DecodedText {
    TextError error = TextError::None;
    size_t offset = 0;
    std::string text;
    explicit operator bool() const { return error == TextError::None; }
};
EncodedText ToUcs2(std::string_view utf8);
EncodedText ToGbk(std::string_view utf8);
DecodedText FromUcs2(std::span<const uint8_t> ucs2);
DecodedText FromGbk(std::span<const uint8_t> gbk);
// Message content of the given Msg_Fmt as UTF-8: 8 is UCS-2, 15 GBK, 0 ASCII; any other coding
// is taken byte for byte when it is ASCII and refused (InvalidEncoding) otherwise.
DecodedText ContentToUtf8(int32_t msgFmt, std::span<const uint8_t> content);

}  // namespace brenvik
