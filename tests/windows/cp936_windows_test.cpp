// The library's own code page 936 table held against Windows' conversion,
// WideCharToMultiByte(936, WC_COMPOSITECHECK): every UCS-2 unit alone and every composing pair
// of the reference data. Both systems must give the same bytes, so any difference fails.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/cp936.h"

namespace brenvik {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Describe(const std::vector<uint16_t>& units, const Bytes& ours, const Bytes& windows) {
    std::string text;
    char part[8];
    for (uint16_t u : units) {
        std::snprintf(part, sizeof part, "%04X ", u);
        text += part;
    }
    text += "library:";
    for (uint8_t b : ours) {
        std::snprintf(part, sizeof part, " %02X", b);
        text += part;
    }
    text += " windows:";
    for (uint8_t b : windows) {
        std::snprintf(part, sizeof part, " %02X", b);
        text += part;
    }
    return text;
}

Bytes Library(const std::vector<uint16_t>& units) {
    Bytes text;
    for (uint16_t unit : units) {
        text.push_back(static_cast<uint8_t>(unit >> 8));
        text.push_back(static_cast<uint8_t>(unit));
    }
    text.push_back(0);
    size_t c = Ucs2ToGbk(text.data(), units.size() * 2);
    return Bytes(text.begin(), text.begin() + static_cast<ptrdiff_t>(c));
}

Bytes Windows(const std::vector<uint16_t>& units) {
    std::wstring wide(units.begin(), units.end());
    char out[16];
    int n = WideCharToMultiByte(936, WC_COMPOSITECHECK, wide.data(), static_cast<int>(wide.size()), out,
                                sizeof out, nullptr, nullptr);
    return Bytes(out, out + (n > 0 ? n : 0));
}

// Counts the differences, shows the first few in full.
void Compare(const std::vector<std::vector<uint16_t>>& inputs, size_t* differences) {
    *differences = 0;
    for (const std::vector<uint16_t>& units : inputs) {
        Bytes ours = Library(units);
        Bytes windows = Windows(units);
        if (ours == windows) continue;
        if (++*differences <= 20) ADD_FAILURE() << Describe(units, ours, windows);
    }
}

TEST(Cp936AgainstWindows, EveryCodeUnitAlone) {
    std::vector<std::vector<uint16_t>> inputs;
    for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) inputs.push_back({static_cast<uint16_t>(unit)});
    size_t differences = 0;
    Compare(inputs, &differences);
    EXPECT_EQ(differences, 0u);
}

TEST(Cp936AgainstWindows, EveryComposingPair) {
    std::ifstream file(std::string(BRENVIK_TEST_DATA_DIR) + "/cp936/cp936-compose.txt");
    ASSERT_TRUE(file.is_open());
    std::vector<std::vector<uint16_t>> inputs;
    std::string base, mark, bytes;
    while (file >> base >> mark >> bytes) {
        inputs.push_back({static_cast<uint16_t>(std::stoul(base, nullptr, 16)),
                          static_cast<uint16_t>(std::stoul(mark, nullptr, 16))});
    }
    ASSERT_EQ(inputs.size(), 117u);
    size_t differences = 0;
    Compare(inputs, &differences);
    EXPECT_EQ(differences, 0u);
}

}  // namespace
}  // namespace brenvik
