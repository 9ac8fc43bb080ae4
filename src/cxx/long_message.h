// Cutting a coded text into the parts of a concatenated short message, and reading the
// concatenation header of a received part. Pure code: no I/O, no allocation.
//
// A concatenated message carries, in front of each part's content, a user data header
// (TP_udhi 1): its length byte, then one information element. Sending, we use the 8-bit
// reference form, 05 00 03 ref total seq; receiving, the 16-bit form 08 04 refHi refLo total seq
// is read too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brenvik::longmsg {

inline constexpr size_t kHeaderLength = 6;
inline constexpr size_t kMaxParts = 255;
// One message holds 140 content bytes: 70 UCS-2 characters, or 159 ASCII bytes as the gateways
// take them; a part leaves room for the header: 67 UCS-2 characters or 134 ASCII bytes.
inline constexpr size_t kSingleUcs2Bytes = 140;
inline constexpr size_t kSingleAsciiBytes = 159;
inline constexpr size_t kPartBytes = 134;

enum class Coding { Ascii, Ucs2 };

// A stretch of the coded text that one message carries.
struct Part {
    uint32_t offset;
    uint32_t length;
};

// Plans the messages for a coded text (ASCII bytes or big-endian UCS-2): one Part covering all of
// it when it fits one message (an empty text included), else parts of at most kPartBytes that
// never divide a UCS-2 unit or a surrogate pair. Returns the number of parts, or 0 when the text
// needs more than kMaxParts.
size_t PlanParts(std::span<const uint8_t> coded, Coding coding, std::span<Part, kMaxParts> parts);

// Writes the 6-byte header of part seq (1-based) of total.
void WriteHeader(uint8_t* out, uint8_t reference, uint8_t total, uint8_t seq);

// What the header in front of a received part says.
struct Concatenation {
    uint16_t reference = 0;
    uint8_t total = 0;
    uint8_t seq = 0;
    size_t bodyOffset = 0;  // where the part's own content starts, after the whole header
};

// Reads the user data header at the start of content. False when there is no well-formed header,
// or it carries no concatenation element, or one with a total of 0 or a seq outside 1..total.
bool ReadConcatenation(std::span<const uint8_t> content, Concatenation* out);

}  // namespace brenvik::longmsg
