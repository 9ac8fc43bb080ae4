// Ucs2ToGbk against the reference conversions recorded from Windows code page 936 (every code
// unit alone, every composing pair), and the in-place layout of its result.
#include "protocol/cp936.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace brenvik {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& bytes) {
    std::string text;
    char pair[4];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", b);
        text += pair;
    }
    return text;
}

Bytes ParseHexBytes(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Each line of a reference file: its hexadecimal code units, then the expected output bytes.
struct ReferenceLine {
    std::vector<uint16_t> units;
    Bytes expected;
};

std::vector<ReferenceLine> ReadReference(const char* name, size_t unitsPerLine) {
    std::ifstream file(std::string(BRENVIK_TEST_DATA_DIR) + "/cp936/" + name);
    EXPECT_TRUE(file.is_open()) << name;
    std::vector<ReferenceLine> lines;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        ReferenceLine entry;
        std::string field;
        for (size_t i = 0; i < unitsPerLine && fields >> field; ++i) {
            entry.units.push_back(static_cast<uint16_t>(std::stoul(field, nullptr, 16)));
        }
        if (!(fields >> field) || entry.units.size() != unitsPerLine) continue;
        entry.expected = ParseHexBytes(field);
        lines.push_back(entry);
    }
    return lines;
}

// Converts units as big-endian UCS-2 in a buffer of exactly n + 1 bytes, so that a write past
// the terminator's place is caught by the address sanitizer. Returns the GBK bytes.
Bytes Convert(const std::vector<uint16_t>& units) {
    Bytes text;
    for (uint16_t unit : units) {
        text.push_back(static_cast<uint8_t>(unit >> 8));
        text.push_back(static_cast<uint8_t>(unit));
    }
    const size_t n = text.size();
    text.push_back(0xEE);
    size_t c = Ucs2ToGbk(text.data(), n);
    EXPECT_LE(c, n);
    EXPECT_EQ(text[c], 0) << "no terminator after the GBK bytes";
    return Bytes(text.begin(), text.begin() + static_cast<ptrdiff_t>(c));
}

// Reports the first few mismatches in full and the count, not one failure per unit.
class MismatchLog {
public:
    void Check(const ReferenceLine& line, const Bytes& got) {
        if (got == line.expected) return;
        if (++count_ <= 10) {
            std::string units;
            char unit[8];
            for (uint16_t u : line.units) {
                std::snprintf(unit, sizeof unit, "%04X ", u);
                units += unit;
            }
            ADD_FAILURE() << "units " << units << "gave " << Hex(got) << "expected " << Hex(line.expected);
        }
    }
    int count() const { return count_; }

private:
    int count_ = 0;
};

TEST(Ucs2ToGbk, EveryCodeUnitAloneMatchesCodePage936) {
    std::vector<ReferenceLine> lines = ReadReference("cp936.txt", 1);
    ASSERT_EQ(lines.size(), 0xFFFFu);  // U+0001 to U+FFFF, surrogates included
    MismatchLog log;
    for (const ReferenceLine& line : lines) log.Check(line, Convert(line.units));
    EXPECT_EQ(log.count(), 0);
    EXPECT_EQ(Convert({0x0000}), Bytes{0x00});
}

TEST(Ucs2ToGbk, EveryListedPairComposes) {
    std::vector<ReferenceLine> pairs = ReadReference("cp936-compose.txt", 2);
    ASSERT_EQ(pairs.size(), 117u);
    MismatchLog log;
    for (const ReferenceLine& pair : pairs) log.Check(pair, Convert(pair.units));
    EXPECT_EQ(log.count(), 0);
}

// Any base and mark of the list that are not listed together convert one by one, as do a base
// and a mark in the wrong order.
TEST(Ucs2ToGbk, UnlistedPairsConvertAsTwoCharacters) {
    std::map<uint16_t, Bytes> alone;
    for (const ReferenceLine& line : ReadReference("cp936.txt", 1)) alone[line.units[0]] = line.expected;
    std::set<std::pair<uint16_t, uint16_t>> listed;
    std::set<uint16_t> bases{0x4E2D, 0x0042, 0x00C0};  // a CJK unit, a Latin letter, a precomposed one
    std::set<uint16_t> marks;
    for (const ReferenceLine& pair : ReadReference("cp936-compose.txt", 2)) {
        listed.insert({pair.units[0], pair.units[1]});
        bases.insert(pair.units[0]);
        marks.insert(pair.units[1]);
    }
    MismatchLog log;
    int checked = 0;
    for (uint16_t base : bases) {
        for (uint16_t mark : marks) {
            for (auto [first, second] : {std::pair{base, mark}, std::pair{mark, base}}) {
                if (listed.count({first, second})) continue;
                ReferenceLine line{{first, second}, alone.at(first)};
                line.expected.insert(line.expected.end(), alone.at(second).begin(), alone.at(second).end());
                log.Check(line, Convert(line.units));
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 1000);
    EXPECT_EQ(log.count(), 0);
}

// The whole buffer after a conversion of the n bytes in front of one extra byte (0xEE): GBK
// bytes, a terminator, then whatever the UCS-2 text left behind.
struct InPlaceCase {
    const char* name;
    Bytes ucs2;
    size_t result;
    Bytes buffer;
};

void PrintTo(const InPlaceCase& c, std::ostream* out) { *out << c.name; }

class Ucs2ToGbkInPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(Ucs2ToGbkInPlace, LeavesTheExpectedBuffer) {
    const InPlaceCase& c = GetParam();
    Bytes text = c.ucs2;
    text.push_back(0xEE);
    EXPECT_EQ(Ucs2ToGbk(text.data(), c.ucs2.size()), c.result);
    EXPECT_EQ(Hex(text), Hex(c.buffer));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ucs2ToGbkInPlace,
    testing::Values(
        InPlaceCase{"MixedWidths",
                    {0x4F, 0x60, 0x59, 0x7D, 0x00, 0x41, 0x00, 0x42},
                    6,
                    {0xC4, 0xE3, 0xBA, 0xC3, 0x41, 0x42, 0x00, 0x42, 0xEE}},
        InPlaceCase{"Empty", {}, 0, {0x00}}, InPlaceCase{"OneByteIsNoCharacter", {0x41}, 0, {0x00, 0xEE}},
        InPlaceCase{
            "OddLastByteIgnored", {0x00, 0x41, 0x4F, 0x60, 0x43}, 3, {0x41, 0xC4, 0xE3, 0x00, 0x43, 0xEE}},
        // All two-byte output fills the n bytes: the terminator lands at offset n.
        InPlaceCase{"TerminatorAtOffsetN", {0x4E, 0x2D, 0x4E, 0x2D}, 4, {0xD6, 0xD0, 0xD6, 0xD0, 0x00}},
        // A + grave composes to the best fit of U+00C0; the second mark stands alone as '?'.
        InPlaceCase{"BaseWithTwoMarksComposesWithTheFirst",
                    {0x00, 0x41, 0x03, 0x00, 0x03, 0x01},
                    3,
                    {0xA8, 0xA4, 0x3F, 0x00, 0x03, 0x01, 0xEE}},
        // The mark belongs to the second A, not the first.
        InPlaceCase{"MarkComposesWithTheUnitBeforeIt",
                    {0x00, 0x41, 0x00, 0x41, 0x03, 0x00},
                    3,
                    {0x41, 0xA8, 0xA4, 0x00, 0x03, 0x00, 0xEE}},
        InPlaceCase{"SurrogatePairGivesTwoQuestionMarks",
                    {0xD8, 0x3D, 0xDE, 0x00},
                    2,
                    {0x3F, 0x3F, 0x00, 0x00, 0xEE}},
        InPlaceCase{"NulInsideTheText",
                    {0x00, 0x41, 0x00, 0x00, 0x00, 0x42},
                    3,
                    {0x41, 0x00, 0x42, 0x00, 0x00, 0x42, 0xEE}}),
    [](const testing::TestParamInfo<InPlaceCase>& info) { return std::string(info.param.name); });

TEST(Ucs2ToGbk, LongestTextFitsItsOwnStorage) {
    // 127 CJK units in 255 bytes: 254 GBK bytes, the terminator over the ignored odd byte.
    std::vector<uint16_t> units(127, 0x4E2D);
    Bytes text;
    for (uint16_t unit : units) {
        text.push_back(static_cast<uint8_t>(unit >> 8));
        text.push_back(static_cast<uint8_t>(unit));
    }
    text.push_back(0x41);
    text.push_back(0xEE);
    ASSERT_EQ(text.size(), 256u);
    EXPECT_EQ(Ucs2ToGbk(text.data(), 255), 254u);
    for (size_t i = 0; i < 254; i += 2) ASSERT_EQ(Hex({text[i], text[i + 1]}), "D6 D0 ") << i;
    EXPECT_EQ(text[254], 0);
    EXPECT_EQ(text[255], 0xEE);
}

}  // namespace
}  // namespace brenvik
