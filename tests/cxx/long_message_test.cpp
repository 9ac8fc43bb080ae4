// Planning the parts of long texts, and reading the concatenation headers of received parts.
#include "cxx/long_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenvik::longmsg {
namespace {

// PlanParts fills a fixed array of kMaxParts and returns how many entries it used, so only those
// are copied; a text it cannot split gives a count of 0 and so an empty vector.
std::vector<Part> Plan(const std::vector<uint8_t>& coded, Coding coding) {
    std::array<Part, kMaxParts> parts;
    const size_t count = PlanParts(coded, coding, parts);
    return std::vector<Part>(parts.begin(), parts.begin() + static_cast<long>(count));
}

// Two bytes per unit, high byte first. The default high byte 0x4E keeps the units clear of the
// surrogate range, and the low byte wraps after 256 units.
std::vector<uint8_t> Ucs2Units(size_t units, uint8_t high = 0x4E) {
    std::vector<uint8_t> coded;
    for (size_t i = 0; i < units; ++i) coded.insert(coded.end(), {high, static_cast<uint8_t>(i)});
    return coded;
}

TEST(LongMessage, PartCountsAtTheLimits) {
    struct Case {
        Coding coding;
        size_t bytes;
        size_t parts;
    };
    // A split text has 134 bytes of content per part: 268 fills two, 269 needs a third, and 600 is
    // four full parts and 64 bytes. Beyond 255 parts the plan is refused with 0.
    const Case cases[] = {
        {Coding::Ascii, 0, 1},
        {Coding::Ascii, 159, 1},
        {Coding::Ascii, 160, 2},
        {Coding::Ascii, 268, 2},
        {Coding::Ascii, 269, 3},
        {Coding::Ucs2, 140, 1},
        {Coding::Ucs2, 142, 2},
        {Coding::Ucs2, 600, 5},
        {Coding::Ucs2, 255 * 134, 255},
        {Coding::Ucs2, 255 * 134 + 2, 0},
        {Coding::Ascii, 255 * 134 + 1, 0},
    };
    for (const Case& c : cases) {
        // Read as UCS-2 the filler is 0x4141, no surrogate, so no part is shortened to keep a pair
        // whole.
        std::vector<uint8_t> coded(c.bytes, 0x41);
        std::vector<Part> parts = Plan(coded, c.coding);
        ASSERT_EQ(parts.size(), c.parts) << c.bytes;
        // Where the next part has to begin: parts follow each other without gap or overlap.
        size_t next = 0;
        for (const Part& part : parts) {
            EXPECT_EQ(part.offset, next);
            // An unsplit text may be longer than kPartBytes, as the 159-byte one is.
            EXPECT_LE(part.length, c.parts == 1 ? c.bytes : kPartBytes);
            next += part.length;
        }
        if (c.parts != 0) {
            EXPECT_EQ(next, c.bytes);
        }
    }
}

TEST(LongMessage, SurrogatePairStaysInOnePart) {
    // 66 plain units, then a pair across the 67th and 68th: the first part ends before the pair.
    std::vector<uint8_t> coded = Ucs2Units(66);
    coded.insert(coded.end(), {0xD8, 0x3D, 0xDE, 0x00});
    // The tail makes 156 bytes, past the 140 that fit unsplit.
    std::vector<uint8_t> tail = Ucs2Units(10);
    coded.insert(coded.end(), tail.begin(), tail.end());
    std::vector<Part> parts = Plan(coded, Coding::Ucs2);
    ASSERT_EQ(parts.size(), 2u);
    // A full 134 bytes would end between 0xD83D and 0xDE00, so the part stops at 66 units.
    EXPECT_EQ(parts[0].length, 132u);
    EXPECT_EQ(coded[parts[1].offset], 0xD8);
}

TEST(LongMessage, ReadsBothReferenceForms) {
    Concatenation c;
    const std::vector<uint8_t> eight{0x05, 0x00, 0x03, 0x7A, 0x03, 0x02, 'x'};
    ASSERT_TRUE(ReadConcatenation(eight, &c));
    EXPECT_EQ(c.reference, 0x7A);
    EXPECT_EQ(c.total, 3);
    EXPECT_EQ(c.seq, 2);
    // The length byte itself and the 5 bytes it counts.
    EXPECT_EQ(c.bodyOffset, 6u);
    // 16-bit reference behind another element, which is skipped.
    const std::vector<uint8_t> sixteen{0x09, 0x0A, 0x01, 0x00, 0x08, 0x04, 0x12, 0x34, 0x02, 0x01, 'y'};
    ASSERT_TRUE(ReadConcatenation(sixteen, &c));
    EXPECT_EQ(c.reference, 0x1234);
    EXPECT_EQ(c.total, 2);
    EXPECT_EQ(c.seq, 1);
    EXPECT_EQ(c.bodyOffset, 10u);

    uint8_t header[kHeaderLength];
    WriteHeader(header, 9, 5, 4);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 6), (std::vector<uint8_t>{5, 0, 3, 9, 5, 4}));
}

TEST(LongMessage, MalformedHeadersAreNotConcatenation) {
    // The six-byte cases have a correct length byte, so each fails on one field alone.
    const std::vector<std::vector<uint8_t>> cases{
        {},
        {0x05, 0x00, 0x03, 0x01, 0x02},        // header longer than the content
        {0x05, 0x00, 0x03, 0x01, 0x00, 0x01},  // total 0
        {0x05, 0x00, 0x03, 0x01, 0x02, 0x03},  // seq beyond total
        {0x05, 0x00, 0x03, 0x01, 0x02, 0x00},  // seq 0
        {0x05, 0x00, 0x09, 0x01, 0x02, 0x01},  // element running past the header
        {0x03, 0x0A, 0x01, 0x00},              // no concatenation element
    };
    for (const auto& content : cases) {
        Concatenation c;
        EXPECT_FALSE(ReadConcatenation(content, &c)) << content.size();
    }
}

}  // namespace
}  // namespace brenvik::longmsg
