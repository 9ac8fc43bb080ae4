// The GBK to Unicode direction, derived once from the Unicode to GBK table the engine converts
// with, so both directions agree on every character.
#include "cxx/gbk_table.h"

#include "protocol/cp936.h"

namespace brenvik::gbk {

namespace {

constexpr uint8_t kFirstLead = 0x81, kLastLead = 0xFE;
constexpr uint8_t kFirstTrail = 0x40, kLastTrail = 0xFE;
constexpr uint16_t kEmpty = 0xFFFF;  // U+FFFF is no character, and the code page does not map it
constexpr uint16_t kReplacement = 0x3F;

uint16_t Forward(uint16_t unit) { return cp936::kPages[cp936::kPageIndex[unit >> 8]][unit & 0xFF]; }

// Compatibility ideographs and enclosed or annotated CJK forms map onto the plain ideograph's
// code one way only; reading back gives the plain ideograph.
bool CompatibilityForm(uint16_t unit) {
    return (unit >= 0xF900 && unit <= 0xFAFF) || (unit >= 0x3190 && unit <= 0x33FF);
}

// Of several units that map to one two-byte code, the one the code page reads back: a plain
// form before a compatibility form, else the later unit (the earlier ones are best fits such
// as U+00A5 for the fullwidth yen sign), except for the degree sign, whose look-alike U+2218
// is the best fit.
bool ReadsBackAs(uint16_t candidate, uint16_t current, uint16_t code) {
    if (current == kEmpty) return true;
    if (CompatibilityForm(current) != CompatibilityForm(candidate)) return CompatibilityForm(current);
    if (code == 0xA1E3) return candidate == 0x00B0;
    return candidate > current;
}

struct Reverse {
    uint16_t pairs[kLastLead - kFirstLead + 1][kLastTrail - kFirstTrail + 1];
    uint16_t singles[256];

    Reverse() {
        for (auto& row : pairs)
            for (auto& unit : row) unit = kEmpty;
        for (auto& unit : singles) unit = kEmpty;
        for (uint32_t u = 0; u <= 0xFFFF; ++u) {
            const auto unit = static_cast<uint16_t>(u);
            if (unit >= 0xD800 && unit <= 0xDFFF) continue;
            const uint16_t code = Forward(unit);
            if (code == kReplacement && unit != kReplacement) continue;  // not in the code page
            if (code < 0x100) {
                // ASCII stands for itself; best fits such as U+00AA for 'a' do not read back.
                uint16_t& slot = singles[code];
                if (slot == kEmpty || unit == code) slot = unit;
                continue;
            }
            const uint8_t lead = static_cast<uint8_t>(code >> 8), trail = static_cast<uint8_t>(code);
            if (lead < kFirstLead || lead > kLastLead || trail < kFirstTrail || trail > kLastTrail) continue;
            uint16_t& slot = pairs[lead - kFirstLead][trail - kFirstTrail];
            if (ReadsBackAs(unit, slot, code)) slot = unit;
        }
    }
};

const Reverse& Table() {
    static const Reverse table;  // built once, thread-safely, at the first GBK read
    return table;
}

uint32_t Found(uint16_t unit) { return unit == kEmpty ? kNone : unit; }

}  // namespace

uint32_t SingleToUnit(uint8_t byte) { return Found(Table().singles[byte]); }

uint32_t PairToUnit(uint8_t lead, uint8_t trail) {
    if (lead < kFirstLead || lead > kLastLead || trail < kFirstTrail || trail > kLastTrail) return kNone;
    return Found(Table().pairs[lead - kFirstLead][trail - kFirstTrail]);
}

uint32_t FromUnit(uint16_t unit) {
    const uint16_t code = Forward(unit);
    if (code == kReplacement && unit != kReplacement) return kNone;
    const uint32_t back = code < 0x100
                              ? SingleToUnit(static_cast<uint8_t>(code))
                              : PairToUnit(static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code));
    return back == unit ? code : kNone;
}

}  // namespace brenvik::gbk
