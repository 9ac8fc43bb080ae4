// CMPP_SUBMIT encoding checked byte for byte against hand-laid packets: the length rule, Msg_src,
// Src_Id, the fee texts and the Sequence_Id text, plus the sequence counter and the failure path.
#include "protocol/submit_encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace brenvik {
namespace {

using namespace std::string_literals;

// Field values of the base request; every one-byte field has a distinct low byte and junk above
// it, so a swapped or widened field shows in the packet.
const std::string kServiceId = "SVC-ABCDEF";                  // 10 bytes, no NUL
const std::string kFeeTerminalId = "861380000000000000021";   // 21 bytes
const std::string kValIdTime = "250102030405060+A";           // 17 bytes
const std::string kAtTime = "250607080910110+B";              // 17 bytes
const std::string kSrcId = "106575550001234567890";           // 21 bytes
const std::string kDestTerminalId = "861390000000000000042";  // 21 bytes
// Reserve starts with digits, so a Sequence_Id read past its 11 bytes shows.
const std::string kReserve = "98765432";
const std::string kDefaultMsgSrc = "DEFAULTSRC1";             // 11 characters
const std::string kDefaultSrcId = "DEFSRCID-0123456789ABCD";  // 23 characters
constexpr int32_t kCallerErrorCode = 0x5A5A;

template <size_t N>
void SetField(char (&field)[N], const std::string& bytes) {
    ASSERT_LE(bytes.size(), N);
    std::memset(field, 0, N);
    std::memcpy(field, bytes.data(), bytes.size());
}

// Content bytes that differ from their neighbours and are never NUL.
std::string ContentPattern(size_t length) {
    std::string content;
    for (size_t i = 0; i < length; ++i) content += static_cast<char>('A' + i % 26);
    return content;
}

// The base request already exercises Msg_Length 0 with "abc", FeeType "5" (wire "05"), FeeCode "100"
// ("000100"), Registered_Delivery 257 (1) and Sequence_Id "123"; each case changes one thing.
void FillBaseRequest(SubmitRequest& r) {
    std::memset(&r, 0xEE, sizeof r);  // the stretches the encoding must not read keep this
    r.UserRef1 = -7;
    r.UserRef2 = 0x01020304;
    SetField(r.Msg_src, "SP12345678");
    r.Registered_Delivery = 257;
    r.Msg_level = 0x0209;
    r.Msg_Fmt = -248;  // 0xFFFFFF08
    std::memcpy(r.Service_Id, kServiceId.data(), sizeof r.Service_Id);
    SetField(r.FeeType, "5");
    r.Fee_UserType = 0x1004;
    SetField(r.FeeCode, "100");
    std::memcpy(r.ValId_Time, kValIdTime.data(), sizeof r.ValId_Time);
    std::memcpy(r.At_Time, kAtTime.data(), sizeof r.At_Time);
    std::memcpy(r.Src_Id, kSrcId.data(), sizeof r.Src_Id);
    std::memcpy(r.Fee_terminal_Id, kFeeTerminalId.data(), sizeof r.Fee_terminal_Id);
    std::memcpy(r.Dest_terminal_Id, kDestTerminalId.data(), sizeof r.Dest_terminal_Id);
    r.Msg_Length = 0;
    SetField(r.Msg_Content, "abc");
    r.TP_pId = 0x1107;  // bytes 07 11: a length scan running past Msg_Content would count them
    r.TP_udhi = 0x2206;
    SetField(r.Sequence_Id, "123");
    std::memcpy(r.Reserve, kReserve.data(), sizeof r.Reserve);
    r.ErrorCode = kCallerErrorCode;
    r.Pk_total = 0x7703;
    r.Pk_number = 0x7702;
}

// What the packet of one case must carry where it differs from the base request's.
struct Expected {
    uint32_t sequenceId = 123;
    std::string msgSrcWire = "SP1234";
    std::string msgSrcText = "SP12345678";
    std::string feeType = "05";
    std::string feeCode = "000100";
    std::string srcId = kSrcId;
    std::string content = "abc";
    int32_t recordMsgLength = 3;
    int sequenceDraws = 0;
};

using Packet = std::array<uint8_t, wire::kPacketBufferSize>;

void PutWord(Packet& p, size_t at, uint32_t value) {
    p[at] = static_cast<uint8_t>(value >> 24);
    p[at + 1] = static_cast<uint8_t>(value >> 16);
    p[at + 2] = static_cast<uint8_t>(value >> 8);
    p[at + 3] = static_cast<uint8_t>(value);
}

void PutBytes(Packet& p, size_t at, const std::string& bytes) {
    std::memcpy(&p[at], bytes.data(), bytes.size());
}

Packet ExpectedPacket(const Expected& e) {
    Packet p{};
    const size_t length = e.content.size();
    PutWord(p, 0, static_cast<uint32_t>(159 + length));
    PutWord(p, 4, 4);
    PutWord(p, 8, e.sequenceId);
    // 12..19, Msg_Id, stay 0
    p[20] = 3;  // Pk_total
    p[21] = 2;  // Pk_number
    p[22] = 1;  // Registered_Delivery 257
    p[23] = 9;  // Msg_level
    PutBytes(p, 24, kServiceId);
    p[34] = 4;  // Fee_UserType
    PutBytes(p, 35, kFeeTerminalId);
    p[56] = 7;  // TP_pId
    p[57] = 6;  // TP_udhi
    p[58] = 8;  // Msg_Fmt
    PutBytes(p, 59, e.msgSrcWire);
    PutBytes(p, 65, e.feeType);
    PutBytes(p, 67, e.feeCode);
    PutBytes(p, 73, kValIdTime);
    PutBytes(p, 90, kAtTime);
    PutBytes(p, 107, e.srcId);
    p[128] = 1;  // DestUsr_tl
    PutBytes(p, 129, kDestTerminalId);
    p[150] = static_cast<uint8_t>(length);
    PutBytes(p, 151, e.content);
    PutBytes(p, 151 + length, kReserve);
    return p;
}

// Names the field at a wire offset, so a mismatch says which field went wrong.
const char* FieldAt(size_t at, size_t contentLength) {
    struct Span {
        size_t end;
        const char* name;
    };
    static const Span fixed[] = {{4, "Total_Length"},
                                 {8, "Command_Id"},
                                 {12, "Sequence_Id"},
                                 {20, "Msg_Id"},
                                 {21, "Pk_total"},
                                 {22, "Pk_number"},
                                 {23, "Registered_Delivery"},
                                 {24, "Msg_level"},
                                 {34, "Service_Id"},
                                 {35, "Fee_UserType"},
                                 {56, "Fee_terminal_Id"},
                                 {57, "TP_pId"},
                                 {58, "TP_udhi"},
                                 {59, "Msg_Fmt"},
                                 {65, "Msg_src"},
                                 {67, "FeeType"},
                                 {73, "FeeCode"},
                                 {90, "ValId_Time"},
                                 {107, "At_Time"},
                                 {128, "Src_Id"},
                                 {129, "DestUsr_tl"},
                                 {150, "Dest_terminal_Id"},
                                 {151, "Msg_Length"}};
    for (const Span& span : fixed) {
        if (at < span.end) return span.name;
    }
    if (at < 151 + contentLength) return "Msg_Content";
    if (at < 159 + contentLength) return "Reserve";
    return "beyond the packet";
}

::testing::AssertionResult PacketMatches(const uint8_t* actual, const Expected& e) {
    const Packet expected = ExpectedPacket(e);
    std::string mismatches;
    for (size_t at = 0; at < expected.size(); ++at) {
        if (actual[at] == expected[at]) continue;
        char line[96];
        std::snprintf(line, sizeof line, "\n  offset %zu (%s): 0x%02x, want 0x%02x", at,
                      FieldAt(at, e.content.size()), actual[at], expected[at]);
        mismatches += line;
    }
    if (mismatches.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "packet differs:" << mismatches;
}

// Stands in for the client's sequence counter.
struct FakeCounter {
    uint32_t next = 0x8000F00D;  // all four bytes distinct, so the byte order shows
    int draws = 0;
    bool fail = false;
};

uint32_t DrawSequence(void* context) {
    auto* counter = static_cast<FakeCounter*>(context);
    ++counter->draws;
    if (counter->fail) throw std::runtime_error("sequence counter unavailable");
    return counter->next++;
}

class SubmitEncodingTest : public ::testing::Test {
protected:
    void SetUp() override {
        FillBaseRequest(*request);
        std::memset(defaultMsgSrc.get(), 0, 12);
        std::memcpy(defaultMsgSrc.get(), kDefaultMsgSrc.data(), kDefaultMsgSrc.size());
        std::memset(defaultSrcId.get(), 0, 24);
        std::memcpy(defaultSrcId.get(), kDefaultSrcId.data(), kDefaultSrcId.size());
        std::memset(slot.get(), 0xCD, sizeof *slot);  // a slot that held something else
    }

    int Encode(SubmitSlot& into) {
        const SubmitDefaults defaults{defaultMsgSrc.get(), defaultSrcId.get(), DrawSequence, &counter};
        return EncodeSubmit(into, *request, defaults);
    }

    // Blocks of exactly their own size: under AddressSanitizer a read or write one byte outside the
    // request's 544 bytes, the default buffers or the slot is reported.
    std::unique_ptr<SubmitRequest> request = std::make_unique<SubmitRequest>();
    std::unique_ptr<char[]> defaultMsgSrc = std::make_unique<char[]>(12);
    std::unique_ptr<char[]> defaultSrcId = std::make_unique<char[]>(24);
    std::unique_ptr<SubmitSlot> slot = std::make_unique<SubmitSlot>();
    FakeCounter counter;
};

struct EncodingCase {
    const char* name;
    void (*change)(SubmitRequest&);
    void (*expect)(Expected&);
};

const EncodingCase kCases[] = {
    // Length rule: 0 measures up to the NUL (bounded to the 256-byte field) and writes the count
    // back; otherwise the low byte decides content, Reserve's place and Total_Length.
    {"MeasuredText", [](SubmitRequest&) {}, [](Expected&) {}},
    {"MeasuredEmptyText", [](SubmitRequest& r) { SetField(r.Msg_Content, ""); },
     [](Expected& e) {
         e.content = "";
         e.recordMsgLength = 0;
     }},
    {"MeasuredTextWithoutNul",
     [](SubmitRequest& r) { std::memset(r.Msg_Content, 'x', sizeof r.Msg_Content); },
     [](Expected& e) {
         e.content = "";  // 256 keeps only its low byte, 0
         e.recordMsgLength = 256;
     }},
    {"Length140",
     [](SubmitRequest& r) {
         r.Msg_Length = 140;
         std::memcpy(r.Msg_Content, ContentPattern(256).data(), 256);
     },
     [](Expected& e) {
         e.content = ContentPattern(140);
         e.recordMsgLength = 140;
     }},
    {"Length255",
     [](SubmitRequest& r) {
         r.Msg_Length = 255;
         std::memcpy(r.Msg_Content, ContentPattern(256).data(), 256);
     },
     [](Expected& e) {
         e.content = ContentPattern(255);
         e.recordMsgLength = 255;
     }},
    {"Length300KeepsLowByte",
     [](SubmitRequest& r) {
         r.Msg_Length = 300;
         std::memcpy(r.Msg_Content, ContentPattern(256).data(), 256);
     },
     [](Expected& e) {
         e.content = ContentPattern(44);
         e.recordMsgLength = 300;
     }},

    // Msg_src: the wire takes the array's first 6 bytes as they stand, the slot the whole text.
    {"MsgSrcEmptyTakesDefault", [](SubmitRequest& r) { SetField(r.Msg_src, ""); },
     [](Expected& e) {
         e.msgSrcWire = "DEFAUL";
         e.msgSrcText = kDefaultMsgSrc;
     }},
    {"MsgSrc3", [](SubmitRequest& r) { SetField(r.Msg_src, "abc"); },
     [](Expected& e) {
         e.msgSrcWire = "abc\0\0\0"s;
         e.msgSrcText = "abc";
     }},
    {"MsgSrc8", [](SubmitRequest& r) { SetField(r.Msg_src, "abcdefgh"); },
     [](Expected& e) {
         e.msgSrcWire = "abcdef";
         e.msgSrcText = "abcdefgh";
     }},
    {"MsgSrc11", [](SubmitRequest& r) { SetField(r.Msg_src, "abcdefghijk"); },
     [](Expected& e) {
         e.msgSrcWire = "abcdef";
         e.msgSrcText = "abcdefghijk";
     }},
    {"MsgSrcBytesAfterNulGoOnWire", [](SubmitRequest& r) { SetField(r.Msg_src, "ab\0WXYZ"s); },
     [](Expected& e) {
         e.msgSrcWire = "ab\0WXY"s;
         e.msgSrcText = "ab";
     }},
    {"MsgSrcWithoutNul", [](SubmitRequest& r) { SetField(r.Msg_src, "ABCDEFGHIJKL"); },
     [](Expected& e) {
         e.msgSrcWire = "ABCDEF";
         e.msgSrcText = "ABCDEFGHIJK";
     }},

    // Src_Id: a first byte of 0 selects the default whatever follows it.
    {"SrcIdFirstByteZeroTakesDefault", [](SubmitRequest& r) { r.Src_Id[0] = '\0'; },
     [](Expected& e) { e.srcId = kDefaultSrcId.substr(0, 21); }},

    // FeeType and FeeCode: '0'-filled on the left to 2 and 6, cut to 2 and 6, never past the field.
    {"FeeTypeEmpty", [](SubmitRequest& r) { SetField(r.FeeType, ""); },
     [](Expected& e) { e.feeType = "00"; }},
    {"FeeTypeLong", [](SubmitRequest& r) { SetField(r.FeeType, "123"); },
     [](Expected& e) { e.feeType = "12"; }},
    {"FeeTypeWithoutNul", [](SubmitRequest& r) { SetField(r.FeeType, "98765"); },
     [](Expected& e) { e.feeType = "98"; }},
    {"FeeTypeStopsAtNul", [](SubmitRequest& r) { SetField(r.FeeType, "7\0ZZZ"s); },
     [](Expected& e) { e.feeType = "07"; }},
    {"FeeCodeEmpty", [](SubmitRequest& r) { SetField(r.FeeCode, ""); },
     [](Expected& e) { e.feeCode = "000000"; }},
    {"FeeCodeWithoutNul", [](SubmitRequest& r) { SetField(r.FeeCode, "12345678901234"); },
     [](Expected& e) { e.feeCode = "123456"; }},

    // Sequence_Id text: white space, one sign, digits up to the first other character, modulo 2^32.
    {"SequenceIdSpaceDigitsLetter", [](SubmitRequest& r) { SetField(r.Sequence_Id, " 42x"); },
     [](Expected& e) { e.sequenceId = 42; }},
    {"SequenceIdLettersReadAsZero", [](SubmitRequest& r) { SetField(r.Sequence_Id, "abc"); },
     [](Expected& e) { e.sequenceId = 0; }},
    {"SequenceIdMinusOne", [](SubmitRequest& r) { SetField(r.Sequence_Id, "-1"); },
     [](Expected& e) { e.sequenceId = 0xFFFFFFFFu; }},
    {"SequenceIdBeyond32Bits", [](SubmitRequest& r) { SetField(r.Sequence_Id, "4294967297"); },
     [](Expected& e) { e.sequenceId = 1; }},
    {"SequenceIdWhiteSpaceAndPlus", [](SubmitRequest& r) { SetField(r.Sequence_Id, " \t\n\v\f\r+8"); },
     [](Expected& e) { e.sequenceId = 8; }},
    {"SequenceIdSecondSignStops", [](SubmitRequest& r) { SetField(r.Sequence_Id, "+-5"); },
     [](Expected& e) { e.sequenceId = 0; }},
    {"SequenceIdWithoutNul", [](SubmitRequest& r) { SetField(r.Sequence_Id, "12345678901"); },
     [](Expected& e) { e.sequenceId = 3755744309u; }},  // 12345678901 mod 2^32; Reserve's digits unread
    {"SequenceIdEmptyDrawsCounter", [](SubmitRequest& r) { SetField(r.Sequence_Id, ""); },
     [](Expected& e) {
         e.sequenceId = 0x8000F00D;
         e.sequenceDraws = 1;
     }},
};

class SubmitEncodingCaseTest : public SubmitEncodingTest,
                               public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(SubmitEncodingCaseTest, EncodesByteForByte) {
    const EncodingCase& c = GetParam();
    c.change(*request);
    Expected e;
    c.expect(e);
    SubmitRequest before = *request;

    ASSERT_EQ(Encode(*slot), 0);

    EXPECT_TRUE(PacketMatches(slot->Packet, e));
    EXPECT_TRUE(SlotOccupied(*slot));
    EXPECT_EQ(counter.draws, e.sequenceDraws);

    // The slot's bookkeeping: caller references, the Msg_src text used, the rest zero.
    EXPECT_EQ(slot->UserRef1, -7);
    EXPECT_EQ(slot->UserRef2, 0x01020304);
    char msgSrc[12] = {};
    std::memcpy(msgSrc, e.msgSrcText.data(), e.msgSrcText.size());
    EXPECT_EQ(std::memcmp(slot->MsgSrc, msgSrc, sizeof msgSrc), 0) << std::string(slot->MsgSrc, 12);
    EXPECT_EQ(slot->Attempts, 0);
    EXPECT_EQ(slot->SubmitTime, 0u);
    EXPECT_EQ(slot->State, 0u);

    // Of the request only Msg_Length may change; ErrorCode keeps the caller's value.
    before.Msg_Length = e.recordMsgLength;
    EXPECT_EQ(request->Msg_Length, e.recordMsgLength);
    EXPECT_EQ(request->ErrorCode, kCallerErrorCode);
    EXPECT_EQ(std::memcmp(&before, request.get(), sizeof before), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SubmitEncodingCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EncodingCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SubmitEncodingTest, EmptySequenceIdsTakeSuccessiveNumbersAndGivenOnesDrawNone) {
    SetField(request->Sequence_Id, "");
    auto second = std::make_unique<SubmitSlot>();
    ASSERT_EQ(Encode(*slot), 0);
    ASSERT_EQ(Encode(*second), 0);
    EXPECT_EQ(wire::ReadU32(slot->Packet + wire::kSequenceIdOffset), 0x8000F00Du);
    EXPECT_EQ(wire::ReadU32(second->Packet + wire::kSequenceIdOffset), 0x8000F00Eu);

    SetField(request->Sequence_Id, "0");
    ASSERT_EQ(Encode(*second), 0);
    EXPECT_EQ(wire::ReadU32(second->Packet + wire::kSequenceIdOffset), 0u);
    EXPECT_EQ(counter.draws, 2);
}

TEST_F(SubmitEncodingTest, FailureLeavesSlotFreeAndReportsEncodeFailed) {
    SetField(request->Sequence_Id, "");
    counter.fail = true;
    ASSERT_TRUE(SlotOccupied(*slot));  // the 0xCD fill

    EXPECT_EQ(Encode(*slot), -1);
    EXPECT_EQ(request->ErrorCode, ERR_ENCODE_FAILED);
    EXPECT_FALSE(SlotOccupied(*slot));
    EXPECT_EQ(request->Msg_Length, 3);  // measured before the failure, and kept
}

}  // namespace
}  // namespace brenvik
