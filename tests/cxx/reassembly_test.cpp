// Reassembly of concatenated incoming messages: order, interleaving, time-outs and bounded room.
#include "cxx/reassembly.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace brenvik {
namespace {

DeliverEvent From(const char* handset) {
    DeliverEvent event;
    std::memset(&event, 0, sizeof event);
    std::strcpy(event.Src_terminal_Id, handset);
    std::strcpy(event.Dest_Id, "10690");
    return event;
}

struct Feeder {
    Reassembler reassembler;
    std::string Take(Reassembler::Output output) {
        return output ? std::string(output.content.begin(), output.content.end()) : std::string("-");
    }
    std::string Part(const char* handset, uint16_t reference, uint8_t total, uint8_t seq,
                     const std::string& body, int64_t nowMs = 0) {
        DeliverEvent event = From(handset);
        std::memcpy(event.Msg_Content, body.data(), body.size());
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
