// Reassembly of concatenated incoming messages: order, interleaving, time-outs and bounded room.
#include "cxx/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace brenvik {
namespace {

// A part's record as a link hands it on: on 3.0 the record keeps 21 characters of the handset's
// number and the whole number goes beside it.
EngineEvent From(const std::string& handset) {
    EngineEvent event;
    DeliverEvent& deliver = event.record.Payload.Deliver;
    std::memset(&deliver, 0, sizeof deliver);
    std::memcpy(deliver.Src_terminal_Id, handset.data(), std::min<size_t>(handset.size(), 21));
    std::strcpy(deliver.Dest_Id, "10690");
    if (handset.size() > 21) std::memcpy(event.terminalId, handset.data(), handset.size());
    return event;
}

struct Feeder {
    Reassembler reassembler;
    Reassembler::Output last;
    std::string Take(Reassembler::Output output) {
        last = output;
        return output ? std::string(output.content.begin(), output.content.end()) : std::string("-");
    }
    std::string Part(const std::string& handset, uint16_t reference, uint8_t total, uint8_t seq,
                     const std::string& body, int64_t nowMs = 0) {
        EngineEvent event = From(handset);
        std::memcpy(event.record.Payload.Deliver.Msg_Content, body.data(), body.size());
        longmsg::Concatenation c;
        c.reference = reference;
        c.total = total;
        c.seq = seq;
        return Take(reassembler.Accept(
            event, c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
            nowMs));
    }
};

TEST(Reassembly, OutOfOrderAndInterleavedMessagesComeOutWhole) {
    Feeder f;
    ASSERT_TRUE(f.reassembler.Allocate(4, 60000));
    EXPECT_EQ(f.Part("139", 7, 3, 3, "CC"), "-");
    EXPECT_EQ(f.Part("138", 7, 2, 2, "yy"), "-");  // same reference, another handset
    EXPECT_EQ(f.Part("139", 7, 3, 1, "AA"), "-");
    EXPECT_EQ(f.Part("139", 7, 3, 1, "AA"), "-");  // a repeated part counts once
    EXPECT_EQ(f.Part("138", 7, 2, 1, "xx"), "xxyy");
    EXPECT_EQ(f.Part("139", 7, 3, 2, "BB"), "AABBCC");
    EXPECT_EQ(f.reassembler.Pending(), 0u);
    EXPECT_EQ(f.Part("139", 8, 1, 1, "single"), "single");
}

// Two 3.0 handsets whose numbers differ only after the 21st character send with one reference:
// two messages, each with its own sender's whole number.
TEST(Reassembly, ThirtyTwoCharacterSendersAreToldApart) {
    Feeder f;
    ASSERT_TRUE(f.reassembler.Allocate(4, 60000));
    const std::string first = "86139000000000000000001111111111", second = "86139000000000000000002222222222";
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(f.Part(first, 9, 2, 1, "a1"), "-");
    EXPECT_EQ(f.Part(second, 9, 2, 1, "b1"), "-");
    EXPECT_EQ(f.Part(second, 9, 2, 2, "b2"), "b1b2");
    EXPECT_EQ(std::string(f.last.head->terminalId), second);
    EXPECT_EQ(f.Part(first, 9, 2, 2, "a2"), "a1a2");
    EXPECT_EQ(std::string(f.last.head->terminalId), first);
}

TEST(Reassembly, TimeOutHandsOnThePartsThatCame) {
    Feeder f;
    ASSERT_TRUE(f.reassembler.Allocate(4, 1000));
    f.Part("139", 1, 3, 1, "AA", 0);
    f.Part("139", 1, 3, 3, "CC", 500);
    f.Part("138", 2, 2, 1, "xx", 800);
    EXPECT_FALSE(f.reassembler.Expire(999));
    Reassembler::Output output = f.reassembler.Expire(1000);
    ASSERT_TRUE(output);
    EXPECT_EQ(f.Take(output), "AACC");
    EXPECT_EQ(output.received, 2);
    EXPECT_EQ(output.total, 3);
    EXPECT_FALSE(f.reassembler.Expire(1000));  // the other is younger
    EXPECT_EQ(f.reassembler.Pending(), 1u);
}

// A gateway that missed our answer sends a part again after its message was handed on: it is
// not the start of a new message, which would come out later with that part alone.
TEST(Reassembly, PartSentAgainAfterItsMessageWasHandedOnIsDropped) {
    Feeder f;
    ASSERT_TRUE(f.reassembler.Allocate(4, 1000));
    EXPECT_EQ(f.Part("139", 5, 2, 1, "AA", 0), "-");
    EXPECT_EQ(f.Part("139", 5, 2, 2, "BB", 10), "AABB");
    EXPECT_EQ(f.Part("139", 5, 2, 2, "BB", 20), "-");
    EXPECT_EQ(f.Part("139", 5, 2, 1, "AA", 30), "-");
    EXPECT_EQ(f.reassembler.Pending(), 0u);
    EXPECT_FALSE(f.reassembler.Expire(5000));
    // The same reference with other content is a new message.
    EXPECT_EQ(f.Part("139", 5, 2, 1, "CC", 40), "-");
    EXPECT_EQ(f.Part("139", 5, 2, 2, "DD", 50), "CCDD");
    // A part of a message given up after the time-out is not handed on a second time either.
    EXPECT_EQ(f.Part("138", 6, 3, 1, "x1", 100), "-");
    Reassembler::Output expired = f.reassembler.Expire(1100);
    ASSERT_TRUE(expired);
    EXPECT_EQ(f.Take(expired), "x1");
    EXPECT_EQ(f.Part("138", 6, 3, 1, "x1", 1200), "-");
    EXPECT_FALSE(f.reassembler.Expire(5000));
    // Long after, the same bytes are a message of their own.
    EXPECT_EQ(f.Part("139", 5, 2, 1, "AA", 9000), "-");
    EXPECT_EQ(f.Part("139", 5, 2, 2, "BB", 9010), "AABB");
}

TEST(Reassembly, FullRoomGivesUpTheOldestNotTheNew) {
    Feeder f;
    ASSERT_TRUE(f.reassembler.Allocate(2, 60000));
    f.Part("131", 1, 2, 1, "a1", 0);
    f.Part("132", 1, 2, 1, "b1", 1);
    EXPECT_EQ(f.Part("133", 1, 2, 1, "c1", 2), "a1");  // no room: the oldest goes on as it is
    EXPECT_EQ(f.Part("132", 1, 2, 2, "b2", 3), "b1b2");
    EXPECT_EQ(f.Part("133", 1, 2, 2, "c2", 4), "c1c2");
    // Many missing parts never take more than the room allocated.
    for (uint16_t r = 0; r < 1000; ++r) f.Part("134", r, 3, 1, "z");
    EXPECT_EQ(f.reassembler.Pending(), 2u);
}

}  // namespace
}  // namespace brenvik
