// Code page 936 (GBK) in both directions over the library's one table: the Unicode to GBK pages
// of protocol/cp936.h and a GBK to Unicode table derived from them on first use.
#pragma once

#include <cstdint>

namespace brenvik::gbk {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

// The GBK coding of a UCS-2 unit as in the cp936 pages (below 0x100 one byte, otherwise
// lead << 8 | trail), or kNone when the code page cannot hold it or holds it only as a best fit
// that reads back as another character.
uint32_t FromUnit(uint16_t unit);

// The unit a one-byte GBK code stands for, or kNone when the byte opens a two-byte code or
// stands for nothing.
uint32_t SingleToUnit(uint8_t byte);
// The unit of a two-byte code, or kNone.
uint32_t PairToUnit(uint8_t lead, uint8_t trail);

}  // namespace brenvik::gbk
