// Clearing memory that held a secret, in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>

namespace brenvik {

inline void SecureZero(void* data, size_t length) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    while (length-- > 0) *bytes++ = 0;
}

}  // namespace brenvik
