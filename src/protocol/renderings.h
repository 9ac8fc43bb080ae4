// How numbers and texts from the wire are written into the event records: decimal texts that end
// with a NUL inside their field when there is room and fill it whole when there is not, and
// zero-padded CMPP text fields copied up to their first NUL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brenvik {

// The 8 Msg_Id bytes as one unsigned number, the first byte the most significant.
uint64_t DecodeMsgId(const uint8_t* msgId);

// Writes the decimal digits of value ("%I64u", "%u", "%d") at field. A text shorter than width
// is followed by a NUL; a text of exactly width characters fills the field with none. Nothing
// is written at or beyond field + width. Returns the number of characters written.
size_t RenderUnsigned(char* field, size_t width, uint64_t value);
size_t RenderSigned(char* field, size_t width, int32_t value);

// Copies a zero-padded CMPP text field of sourceWidth bytes up to its first NUL, then writes a
// NUL: field must hold sourceWidth + 1 bytes.
void CopyText(char* field, const uint8_t* source, size_t sourceWidth);

}  // namespace brenvik
