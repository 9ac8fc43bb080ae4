// UTF-8 to and from UCS-2 and GBK: round trips over the whole code page, and the errors for
// input that is not text or cannot be coded.
#include "brenvik/text.hpp"

#include <gtest/gtest.h>

#include "cxx/gbk_table.h"

namespace brenvik {
namespace {

std::string Utf8Of(char32_t c) {
    std::u32string one(1, c);
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(Text, KnownCodings) {
    EXPECT_EQ(ToUcs2("\xE4\xBD\xA0\xE5\xA5\xBD"
                     "AB")
                  .bytes,
              (std::vector<uint8_t>{0x4F, 0x60, 0x59, 0x7D, 0, 0x41, 0, 0x42}));
    EXPECT_EQ(ToGbk("\xE4\xBD\xA0\xE5\xA5\xBD"
                    "AB")
                  .bytes,
              (std::vector<uint8_t>{0xC4, 0xE3, 0xBA, 0xC3, 0x41, 0x42}));
    // Beyond the Basic Multilingual Plane: a surrogate pair in UCS-2, nothing in GBK.
    EXPECT_EQ(ToUcs2("\xF0\x9F\x98\x80").bytes, (std::vector<uint8_t>{0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(FromUcs2(std::vector<uint8_t>{0xD8, 0x3D, 0xDE, 0x00}).text, "\xF0\x9F\x98\x80");
    EXPECT_EQ(ToGbk("\xF0\x9F\x98\x80").error, TextError::Unrepresentable);
    EXPECT_EQ(FromGbk(std::vector<uint8_t>{0x80}).text, "\xE2\x82\xAC");  // the euro sign's one byte
}

// Every code the code page reads as a character goes to UTF-8 and back to the same bytes, and
// every BMP character that GBK holds comes back from GBK unchanged; UCS-2 holds them all.
TEST(Text, WholeCodePageRoundTrips) {
    size_t pairs = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            const std::vector<uint8_t> code{static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
            DecodedText text = FromGbk(code);
            if (!text) continue;
            ++pairs;
            ASSERT_EQ(ToGbk(text.text).bytes, code) << std::hex << lead << trail;
        }
    }
    EXPECT_GT(pairs, 21000u);
    size_t representable = 0;
    for (char32_t c = 1; c <= 0xFFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string utf8 = Utf8Of(c);
        EncodedText ucs2 = ToUcs2(utf8);
        ASSERT_TRUE(ucs2);
        ASSERT_EQ(FromUcs2(ucs2.bytes).text, utf8);
        EncodedText gbk = ToGbk(utf8);
        if (!gbk) {
            ASSERT_EQ(gbk.error, TextError::Unrepresentable) << std::hex << static_cast<uint32_t>(c);
            continue;
        }
        ++representable;
        ASSERT_EQ(FromGbk(gbk.bytes).text, utf8) << std::hex << static_cast<uint32_t>(c);
    }
    EXPECT_GT(representable, 21000u);
}

TEST(Text, BestFitsAndReadBack) {
    EXPECT_EQ(ToGbk("\xC2\xAA").error, TextError::Unrepresentable);         // U+00AA goes to 'a' one way only
    EXPECT_EQ(FromGbk(std::vector<uint8_t>{0xA1, 0xE3}).text, "\xC2\xB0");  // the degree sign
    EXPECT_EQ(FromGbk(std::vector<uint8_t>{0xA3, 0xA4}).text, "\xEF\xBF\xA5");  // fullwidth yen
    EXPECT_EQ(ToGbk("\xEF\xA4\x80").error, TextError::Unrepresentable);         // a compatibility ideograph
}

TEST(Text, InvalidInputIsRefused) {
    struct Case {
        const char* name;
        std::string utf8;
        size_t offset;
    };
    const Case cases[] = {
        {"stray continuation", "a\x80", 1},
        {"truncated", "ab\xE4\xBD", 2},
        {"overlong", "\xC0\xAF", 0},
        {"overlong three bytes", "\xE0\x80\xAF", 0},
        {"surrogate", "\xED\xA0\x80", 0},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"bad continuation", "x\xE4\x41\x41", 1},
    };
    for (const Case& c : cases) {
        EncodedText ucs2 = ToUcs2(c.utf8);
        EXPECT_EQ(ucs2.error, TextError::InvalidUtf8) << c.name;
        EXPECT_EQ(ucs2.offset, c.offset) << c.name;
        EXPECT_EQ(ToGbk(c.utf8).error, TextError::InvalidUtf8) << c.name;
    }
    EXPECT_EQ(FromUcs2(std::vector<uint8_t>{0x00}).error, TextError::InvalidEncoding);        // odd
    EXPECT_EQ(FromUcs2(std::vector<uint8_t>{0xDC, 0x00}).error, TextError::InvalidEncoding);  // low alone
    EXPECT_EQ(FromUcs2(std::vector<uint8_t>{0xD8, 0x3D, 0, 0x41}).error, TextError::InvalidEncoding);
    EXPECT_EQ(FromGbk(std::vector<uint8_t>{0xC4}).error, TextError::InvalidEncoding);  // lead alone
    EXPECT_EQ(FromGbk(std::vector<uint8_t>{0x81, 0x7F}).error, TextError::InvalidEncoding);
}

TEST(Text, OutputTooSmallStopsCleanly) {
    uint8_t out[3];
    TextResult result = Utf8ToUcs2("AB", out);
    EXPECT_EQ(result.error, TextError::OutputTooSmall);
    EXPECT_EQ(result.length, 2u);
    EXPECT_EQ(result.offset, 1u);
    EXPECT_TRUE(Utf8ToGbk("", std::span<uint8_t>()));
}

}  // namespace
}  // namespace brenvik
