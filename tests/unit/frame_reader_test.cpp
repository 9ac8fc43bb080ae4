// Cutting packets out of a byte stream: whatever way TCP splits it, packets come out whole and
// in order; lengths the packet buffer cannot take are skipped or declared a lost framing.
#include "protocol/frame_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/packets.h"

namespace brenvik::test {
namespace {

// Drives a FrameReader with byte streams cut at chosen sizes and checks which packets, skips and
// framing losses come out. Feed copies each piece into the reader's free space, commits it, then
// calls Next until it needs more bytes, gathering the results in an Outcome. The reader belongs to
// the caller, so a partial packet survives from one Feed call to the next, while each call returns
// a fresh Outcome. A lost framing ends the feeding, and the rest of the stream goes unread.
struct Outcome {
    std::vector<Bytes> packets;
    int skipped = 0;
    bool framingLost = false;
};

// Feeds the stream in pieces of the given size and collects what comes out.
Outcome Feed(FrameReader& reader, const Bytes& stream, size_t pieceSize) {
    Outcome outcome;
    // Shared by all Next calls of one Feed, so a short packet after a longer one would show
    // leftover bytes in the zero check below.
    uint8_t packet[wire::kPacketBufferSize];
    for (size_t at = 0; at < stream.size() && !outcome.framingLost; at += pieceSize) {
        size_t n = std::min(pieceSize, stream.size() - at);
        EXPECT_LE(n, reader.FreeSpaceSize());
        // EXPECT_LE only records the failure; this break keeps memcpy from writing past the free
        // space.
        if (n > reader.FreeSpaceSize()) break;
        std::memcpy(reader.FreeSpace(), stream.data() + at, n);
        reader.Commit(n);
        // One commit can complete several packets, so Next runs until NeedMore; stopping earlier
        // would leave finished packets uncollected.
        for (;;) {
            size_t length = 0;
            FrameReader::Status status = reader.Next(packet, &length);
            if (status == FrameReader::Status::NeedMore) break;
            if (status == FrameReader::Status::FramingLost) {
                outcome.framingLost = true;
                break;
            }
            if (status == FrameReader::Status::Skipped) {
                ++outcome.skipped;
                continue;
            }
            // Everything behind the packet in the buffer is zero.
            for (size_t i = length; i < sizeof packet; ++i) EXPECT_EQ(packet[i], 0) << "offset " << i;
            outcome.packets.emplace_back(packet, packet + length);
        }
    }
    return outcome;
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(FrameReader, PacketsComeOutWholeHoweverTheStreamIsSplit) {
    DeliverFields longest;
    longest.content = Bytes(255, 0x5A);
    std::vector<Bytes> sent = {MakeActiveTest(0x55), MakeSubmitResp(7, 123, 0), MakeDeliver(9, longest),
                               MakeConnectResp(1, 0), MakePacket(0x80000008, 3, {0})};
    Bytes stream = Concat(sent);
    for (size_t piece : {1u, 2u, 5u, 11u, 12u, 13u, 100u, 4096u}) {
        FrameReader reader;
        Outcome outcome = Feed(reader, stream, piece);
        EXPECT_FALSE(outcome.framingLost) << "pieces of " << piece;
        EXPECT_EQ(outcome.packets, sent) << "pieces of " << piece;
        EXPECT_FALSE(reader.InPacket());
    }
}

TEST(FrameReader, InPacketWhileAPacketIsIncomplete) {
    FrameReader reader;
    Bytes packet = MakeSubmitResp(7, 1, 0);
    // Five bytes cover the length field and one byte more, so InPacket must hold before the
    // 12-byte header is complete.
    Outcome outcome = Feed(reader, Bytes(packet.begin(), packet.begin() + 5), 5);
    EXPECT_TRUE(outcome.packets.empty());
    EXPECT_TRUE(reader.InPacket());
    outcome = Feed(reader, Bytes(packet.begin() + 5, packet.end()), 100);
    ASSERT_EQ(outcome.packets.size(), 1u);
    EXPECT_FALSE(reader.InPacket());
}

TEST(FrameReader, PacketLongerThanTheBufferIsSkippedAndTheStreamGoesOn) {
    for (uint32_t length : {453u, 1000u, 4096u}) {
        // The length counts the 12-byte header, so 453 means a 441-byte body.
        Bytes oversized = MakePacket(0x00000005, 1, Bytes(length - 12, 0xEE));
        Bytes after = MakeActiveTest(2);
        for (size_t piece : {1u, 7u, 512u, 4096u}) {
            FrameReader reader;
            Outcome outcome = Feed(reader, Concat({oversized, after}), piece);
            // Skipped must be reported once per packet, not once per piece: 453 bytes fed singly
            // still count as 1.
            EXPECT_EQ(outcome.skipped, 1) << length << " in pieces of " << piece;
            ASSERT_EQ(outcome.packets.size(), 1u) << length << " in pieces of " << piece;
            EXPECT_EQ(outcome.packets[0], after);
        }
    }
}

TEST(FrameReader, LengthsThatCannotBeAPacketLoseTheFraming) {
    // 11 is one short of a header, and 4097 is one past the 4096 that the previous test expects to
    // be skipped.
    for (uint32_t length : {0u, 11u, 4097u, 0xFFFFFFFFu}) {
        Bytes header;
        AppendBe32(header, length);
        AppendBe32(header, 0x00000005);
        AppendBe32(header, 1);
        FrameReader reader;
        EXPECT_TRUE(Feed(reader, Concat({MakeActiveTest(1), header}), 3).framingLost) << length;
    }
}

TEST(FrameReader, ClearDropsAPartialPacket) {
    FrameReader reader;
    Bytes packet = MakeActiveTest(1);
    Feed(reader, Bytes(packet.begin(), packet.begin() + 6), 6);
    reader.Clear();
    EXPECT_FALSE(reader.InPacket());
    Outcome outcome = Feed(reader, MakeActiveTest(2), 12);
    ASSERT_EQ(outcome.packets.size(), 1u);
    // Without Clear, the six stale bytes would come first, and offset 8 would hold bytes 2 to 5 of
    // the new packet instead of its sequence number.
    EXPECT_EQ(ReadBe32(outcome.packets[0].data() + 8), 2u);
}

}  // namespace
}  // namespace brenvik::test
