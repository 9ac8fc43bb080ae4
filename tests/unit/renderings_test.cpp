// Decimal texts in fixed fields: a NUL behind the digits when there is room, the field filled
// whole when there is not, and never a byte beyond it.
#include "protocol/renderings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace brenvik {
namespace {

// A field of width bytes between guard bytes, prefilled so every written byte shows.
struct Field {
    // The field starts at bytes[1], with a guard byte on either side. The width may be at most 38,
    // so that the upper guard at width + 1 stays inside the 40 bytes.
    explicit Field(size_t width) : width(width) { std::memset(bytes, '#', sizeof bytes); }
    char* at() { return bytes + 1; }
    std::string Written() const { return std::string(bytes + 1, width); }
    bool GuardsIntact() const { return bytes[0] == '#' && bytes[width + 1] == '#'; }
    size_t width;
    char bytes[40];
};

struct UnsignedCase {
    uint64_t value;
    size_t width;
    std::string expected;  // the whole field afterwards
};

TEST(Renderings, UnsignedDecimalTextsFitTheirField) {
    // The expected strings carry an explicit length because they contain zero bytes. A value of 19
    // digits leaves the 20th byte for the NUL, one of 20 digits leaves none, and behind the NUL of
    // a short text the prefill must still stand.
    const UnsignedCase cases[] = {
        {0, 20, std::string("0\0###################", 20)},
        {9223372036854775808ull, 20, std::string("9223372036854775808\0", 20)},
        {10376293541461622784ull, 20, "10376293541461622784"},
        {18446744073709551615ull, 20, "18446744073709551615"},
        {4294967295u, 11, std::string("4294967295\0", 11)},
    };
    for (const UnsignedCase& c : cases) {
        Field field(c.width);
        RenderUnsigned(field.at(), c.width, c.value);
        EXPECT_EQ(field.Written(), c.expected) << c.value;
        EXPECT_TRUE(field.GuardsIntact()) << c.value;
    }
}

// -2147483648 has ten digits and a sign, which fill all 11 bytes. Its magnitude does not fit in
// int32_t, so the renderer cannot simply negate the value in that type.
TEST(Renderings, SignedTextsOfElevenCharactersFillTheFieldWithoutATerminator) {
    const struct {
        int32_t value;
        std::string expected;
    } cases[] = {
        {0, std::string("0\0#########", 11)},
        {-1, std::string("-1\0########", 11)},
        {2147483647, std::string("2147483647\0", 11)},
        {static_cast<int32_t>(0x80000000u), "-2147483648"},
        {-1000000000, "-1000000000"},
    };
    for (const auto& c : cases) {
        Field field(11);
        RenderSigned(field.at(), 11, c.value);
        EXPECT_EQ(field.Written(), c.expected) << c.value;
        EXPECT_TRUE(field.GuardsIntact()) << c.value;
    }
}

TEST(Renderings, MsgIdIsReadBigEndian) {
    const uint8_t bytes[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(DecodeMsgId(bytes), 4294967298ull);
    // Only the top bit is set, which gives 2 to the power 63 and needs an unsigned result.
    const uint8_t high[] = {0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(DecodeMsgId(high), 9223372036854775808ull);
}

TEST(Renderings, TextFieldsStopAtTheirFirstZeroOrTheirWidth) {
    const uint8_t full[21] = {'1', '3', '9', '0', '0', '0', '0', '0', '0', '0', '0',
                              '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
    // One byte wider than the source: CopyText puts a terminator behind all 21 characters.
    Field field(22);
    CopyText(field.at(), full, 21);
    EXPECT_EQ(field.Written(), std::string("139000000001234567890\0", 22));
    EXPECT_TRUE(field.GuardsIntact());

    const uint8_t shorter[21] = {'1', '0', '0', '8', '6', 0, 'x', 'y'};
    Field other(22);
    CopyText(other.at(), shorter, 21);
    // Only the text and its terminator are checked; what lies behind them is left open.
    EXPECT_EQ(other.Written().substr(0, 6), std::string("10086\0", 6));
}

}  // namespace
}  // namespace brenvik
