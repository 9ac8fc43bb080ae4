// Incoming messages through a Client: content as received with its coding, and concatenated
// parts put back together whatever their order and whatever comes between them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/fast_client_timing.h"
#include "support/wait.h"

namespace brenvik {
namespace {

using test::Bytes;

using test::kFast;

// Owns its strings, so an entry stays readable after the view it was copied from is gone. parts is
// the total the header announced and received is how many came; they differ when a message is
// given up incomplete.
struct Received {
    std::string handset;
    std::string text;
    int32_t msgFmt;
    int parts;
    int received;
};

// Collects what onDeliver hands over. The callback captures this, so a Deliveries object has to
// outlive the client using it: the tests declare it before the Client, which is therefore
// destroyed first. The mutex guards the list between the callback and the test's own thread.
class Deliveries {
public:
    void Attach(Options& options) {
        options.onDeliver = [this](const DeliverView& view) {
            // Decoded before the lock is taken, so the lock covers just the append.
            DecodedText text = ContentToUtf8(view.msgFmt, view.content);
            std::lock_guard<std::mutex> hold(mutex_);
            all_.push_back({std::string(view.srcTerminalId), text.text, view.msgFmt, view.partsTotal,
                            view.partsReceived});
        };
    }
    std::vector<Received> All() {
        std::lock_guard<std::mutex> hold(mutex_);
        return all_;
    }
    // Each check takes a fresh copy through All, so the mutex is free between checks and the
    // callback can add entries. True means at least count entries; tests that need an exact number
    // check the size afterwards.
    bool WaitFor(size_t count, int timeoutMs = 5000) {
        return test::WaitUntil([&] { return All().size() >= count; }, timeoutMs);
    }

private:
    std::mutex mutex_;
    std::vector<Received> all_;
};

Options DeliverOptions(const test::FakeGateway& gateway) {
    Options options;
    options.port = gateway.port();
    options.account = "901234";
    options.secret = "secret";
    options.reassemble = true;
    return options;
}

// One part of a concatenated UCS-2 message, header in front, TP_udhi set.
Bytes Part(uint32_t sequence, const std::string& handset, uint8_t reference, uint8_t total, uint8_t seq,
           const std::string& utf8) {
    test::DeliverFields fields;
    fields.msgFmt = 8;
    fields.srcTerminalId = handset;
    // The six-byte concatenation header: five bytes follow the first, then the element's type 0
    // and length 3, then reference, total and part number. The text is appended after it, so the
    // content length covers both.
    fields.content = {0x05, 0x00, 0x03, reference, total, seq};
    EncodedText body = ToUcs2(utf8);
    fields.content.insert(fields.content.end(), body.bytes.begin(), body.bytes.end());
    Bytes packet = test::MakeDeliver(sequence, fields);
    // Patched in the finished packet: 12 bytes of packet header, then Msg_Id 8, Dest_Id 21,
    // Service_Id 10 and TP_pid 1 put this byte at 52. Without it the six header bytes would count
    // as text.
    packet[52] = 1;  // TP_udhi
    return packet;
}

TEST(ClientDeliver, ThreePartsOutOfOrderInterleavedComeOutWhole) {
    test::FakeGateway gateway;
    Deliveries deliveries;
    Options options = DeliverOptions(gateway);
    deliveries.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    ASSERT_TRUE(gateway.Send(Part(1, "13800000001", 42, 3, 3, "丙三")));
    // Parts must be grouped by handset as well as by reference, or this one would be mixed into
    // the other handset's message.
    ASSERT_TRUE(gateway.Send(Part(2, "13800000002", 42, 2, 2, "二")));  // same reference, other handset
    ASSERT_TRUE(gateway.Send(Part(3, "13800000001", 42, 3, 1, "甲一")));
    ASSERT_TRUE(gateway.Send(Part(4, "13800000002", 42, 2, 1, "一")));
    ASSERT_TRUE(gateway.Send(Part(5, "13800000001", 42, 3, 2, "乙二")));
    ASSERT_TRUE(deliveries.WaitFor(2));
    // Acknowledgements are counted by packet, not by message: five parts came in, although the
    // application saw two deliveries.
    ASSERT_TRUE(gateway.WaitForCount(test::kDeliverResp, 5));  // every part acknowledged
    std::vector<Received> all = deliveries.All();
    ASSERT_EQ(all.size(), 2u);
    // The order is that of completion: the second handset's message is whole at packet 4, the
    // first one's at packet 5, although the first began earlier.
    EXPECT_EQ(all[0].handset, "13800000002");
    EXPECT_EQ(all[0].text, "一二");
    EXPECT_EQ(all[1].handset, "13800000001");
    EXPECT_EQ(all[1].text, "甲一乙二丙三");
    EXPECT_EQ(all[1].msgFmt, 8);
    EXPECT_EQ(all[1].parts, 3);
    EXPECT_EQ(all[1].received, 3);
}

TEST(ClientDeliver, MissingPartGivesUpAfterTheTimeOutWithWhatCame) {
    test::FakeGateway gateway;
    Deliveries deliveries;
    Options options = DeliverOptions(gateway);
    // Short, so that the incomplete message is given up well within WaitFor's five seconds.
    options.reassemblyTimeout = std::chrono::milliseconds(200);
    deliveries.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    ASSERT_TRUE(gateway.Send(Part(1, "13800000001", 7, 3, 1, "甲")));
    ASSERT_TRUE(gateway.Send(Part(2, "13800000001", 7, 3, 3, "丙")));
    // A plain message meanwhile is not held up.
    test::DeliverFields plain;
    plain.content = {'h', 'i'};
    ASSERT_TRUE(gateway.Send(test::MakeDeliver(3, plain)));
    ASSERT_TRUE(deliveries.WaitFor(2));
    std::vector<Received> all = deliveries.All();
    // The plain message overtakes the two parts that came before it, because they are held until
    // the time-out.
    EXPECT_EQ(all[0].text, "hi");
    EXPECT_EQ(all[1].text, "甲丙");
    // Parts 1 and 3 are joined in order with nothing marking the gap; the counts below, 2 of 3,
    // are what tells the application that text is missing.
    EXPECT_EQ(all[1].parts, 3);
    EXPECT_EQ(all[1].received, 2);
}

TEST(ClientDeliver, PollReassemblesToo) {
    test::FakeGateway gateway;
    // No onDeliver is set here, so the reassembled message comes out through Poll.
    Client client(DeliverOptions(gateway), &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    ASSERT_TRUE(gateway.Send(Part(1, "13800000001", 9, 2, 2, "界")));
    ASSERT_TRUE(gateway.Send(Part(2, "13800000001", 9, 2, 1, "世")));
    Event event;
    ASSERT_TRUE(test::WaitUntil([&] {
        // The loop stops at the first event that is not empty and keeps it in the outer variable,
        // since the view read below belongs to that event.
        event = client.Poll(std::chrono::milliseconds(20));
        return !std::holds_alternative<std::monostate>(event);
    }));
    ASSERT_TRUE(std::holds_alternative<DeliverView>(event));
    const DeliverView& view = std::get<DeliverView>(event);
    EXPECT_EQ(ContentToUtf8(view.msgFmt, view.content).text, "世界");
    // Complete holds because both announced parts came, even though part 2 arrived first.
    EXPECT_TRUE(view.Complete());
}

}  // namespace
}  // namespace brenvik
