// Planning the parts of a long message and reading the concatenation header of received parts.
#include "cxx/long_message.h"

namespace brenvik::longmsg {

namespace {

// The text is big-endian, so the first byte of a unit decides: D8 to DB marks the first half of a
// pair. The offset must be that of a whole unit.
bool HighSurrogateAt(std::span<const uint8_t> coded, size_t offset) {
    return coded[offset] >= 0xD8 && coded[offset] <= 0xDB;
}

}  // namespace

size_t PlanParts(std::span<const uint8_t> coded, Coding coding, std::span<Part, kMaxParts> parts) {
    const size_t single = coding == Coding::Ucs2 ? kSingleUcs2Bytes : kSingleAsciiBytes;
    if (coded.size() <= single) {
        // An empty text lands here too and gives one part of length 0, so a return of 0 always
        // means too long.
        parts[0] = {0, static_cast<uint32_t>(coded.size())};
        return 1;
    }
    size_t count = 0;
    for (size_t offset = 0; offset < coded.size();) {
        // Tested only while text remains, so exactly 255 full parts, 34170 bytes, still fit.
        // Entries already written mean nothing after a 0.
        if (count == kMaxParts) return 0;
        size_t length = coded.size() - offset < kPartBytes ? coded.size() - offset : kPartBytes;
        // A pair of surrogates is one character: its halves travel in the same part.
        if (coding == Coding::Ucs2 && offset + length < coded.size() &&
            HighSurrogateAt(coded, offset + length - 2)) {
            // With a high surrogate at bytes 132 and 133, this part ends at 132 and the next
            // begins with the whole pair.
            length -= 2;
        }
        parts[count++] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(length)};
        offset += length;
    }
    return count;
}

void WriteHeader(uint8_t* out, uint8_t reference, uint8_t total, uint8_t seq) {
    out[0] = 0x05;  // header length: the one element that follows
    out[1] = 0x00;  // concatenated message, 8-bit reference
    out[2] = 0x03;
    out[3] = reference;
    out[4] = total;
    out[5] = seq;
}

bool ReadConcatenation(std::span<const uint8_t> content, Concatenation* out) {
    if (content.empty()) return false;
    // The length byte does not count itself: 5 gives a header end of 6.
    const size_t headerEnd = size_t{1} + content[0];
    if (headerEnd > content.size()) return false;
    // Both the id and length bytes must lie inside the header; a lone byte left over ends the
    // search.
    for (size_t at = 1; at + 2 <= headerEnd;) {
        const uint8_t id = content[at];
        const size_t length = content[at + 1];
        const size_t data = at + 2;
        if (data + length > headerEnd) return false;
        Concatenation found;
        bool concatenation = false;
        if (id == 0x00 && length == 3) {
            found.reference = content[data];
            found.total = content[data + 1];
            found.seq = content[data + 2];
            concatenation = true;
        } else if (id == 0x08 && length == 4) {
            found.reference = static_cast<uint16_t>(content[data] << 8 | content[data + 1]);
            found.total = content[data + 2];
            found.seq = content[data + 3];
            concatenation = true;
        }
        if (concatenation) {
            // The first concatenation element decides; later ones are not tried, and out stays
            // untouched on failure.
            if (found.total == 0 || found.seq == 0 || found.seq > found.total) return false;
            // The end of the whole header, not of this element, so elements after it stay out of
            // the body.
            found.bodyOffset = headerEnd;
            *out = found;
            return true;
        }
        at = data + length;  // another element: skipped
    }
    return false;
}

}  // namespace brenvik::longmsg
