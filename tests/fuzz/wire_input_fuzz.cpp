// Fuzz target for everything that reads bytes from outside: the frame reader over a stream cut
// at arbitrary places, the deliver decoding of every packet it yields, the UCS-2 conversion, and
// the submit encoding of an arbitrary caller record. Built with clang's libFuzzer (see
// tests/fuzz/README.md); the sanitizers do the checking, plus the invariants asserted here.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brenvik.h"
#include "protocol/cp936.h"
#include "protocol/deliver_decoding.h"
#include "protocol/frame_reader.h"
#include "protocol/submit_encoding.h"

namespace {

uint32_t Counter(void* context) { return ++*static_cast<uint32_t*>(context); }

void FuzzStream(const uint8_t* data, size_t size) {
    // The first byte chooses the piece size, the rest is the stream.
    if (size == 0) return;
    size_t piece = data[0] % 64 + 1;
    ++data;
    --size;
    brenvik::FrameReader reader;
    uint8_t packet[brenvik::wire::kPacketBufferSize];
    const char msgSrc[12] = "901234";
    for (size_t at = 0; at < size;) {
        size_t n = size - at < piece ? size - at : piece;
        if (n > reader.FreeSpaceSize()) return;
        std::memcpy(reader.FreeSpace(), data + at, n);
        reader.Commit(n);
        at += n;
        for (;;) {
            size_t length = 0;
            auto status = reader.Next(packet, &length);
            if (status == brenvik::FrameReader::Status::NeedMore) break;
            if (status == brenvik::FrameReader::Status::FramingLost) return;
            if (status != brenvik::FrameReader::Status::Packet) continue;
            assert(length >= 12 && length <= sizeof packet);
            EventRecord record;
            brenvik::DecodeDeliver(packet, &record, 7, msgSrc);
            assert(record.EventType == CMPP_EVENT_DELIVER || record.EventType == CMPP_EVENT_REPORT);
            if (record.EventType == CMPP_EVENT_DELIVER) {
                assert(record.Payload.Deliver.Msg_Length >= 0 && record.Payload.Deliver.Msg_Length <= 255);
            }
        }
    }
}

void FuzzUcs2(const uint8_t* data, size_t size) {
    uint8_t text[260] = {};
    size_t n = size < 255 ? size : 255;
    std::memcpy(text, data, n);
    size_t c = brenvik::Ucs2ToGbk(text, n);
    assert(c <= (n / 2) * 2);
    assert(text[c] == 0);
}

void FuzzEncode(const uint8_t* data, size_t size) {
    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(&request, data, size < sizeof request ? size : sizeof request);
    brenvik::SubmitSlot slot;
    uint32_t sequence = 0;
    const char msgSrc[12] = "901234";
    const char srcId[24] = "10690000";
    brenvik::SubmitDefaults defaults{msgSrc, srcId, &Counter, &sequence};
    int result = brenvik::EncodeSubmit(slot, request, defaults);
    assert(result == 0);
    uint32_t total = brenvik::wire::ReadU32(slot.Packet);
    assert(total >= 159 && total <= 414);
    assert(slot.MsgSrc[11] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStream(data, size);
    FuzzUcs2(data, size);
    FuzzEncode(data, size);
    return 0;
}
