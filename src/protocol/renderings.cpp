#include "protocol/renderings.h"

#include <cstring>

namespace brenvik {

uint64_t DecodeMsgId(const uint8_t* msgId) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | msgId[i];
    return value;
}

namespace {

size_t PlaceText(char* field, size_t width, const char* text, size_t length) {
    size_t written = length < width ? length : width;
    std::memcpy(field, text, written);
    if (written < width) field[written] = '\0';
    return written;
}

}  // namespace

size_t RenderUnsigned(char* field, size_t width, uint64_t value) {
    char digits[20];
    size_t length = 0;
    do {
        digits[sizeof digits - 1 - length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return PlaceText(field, width, digits + sizeof digits - length, length);
}

size_t RenderSigned(char* field, size_t width, int32_t value) {
    char text[12];
    size_t length = 0;
    if (value < 0) text[length++] = '-';
    // The magnitude of INT32_MIN does not fit an int32_t; take it unsigned.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    length += RenderUnsigned(text + length, sizeof text - length, magnitude);
    return PlaceText(field, width, text, length);
}

void CopyText(char* field, const uint8_t* source, size_t sourceWidth) {
    size_t length = 0;
    while (length < sourceWidth && source[length] != 0) ++length;
    std::memcpy(field, source, length);
    field[length] = '\0';
}

}  // namespace brenvik
