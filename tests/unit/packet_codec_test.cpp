// The packet codec in both versions: every packet type built or read against packets laid out by
// hand at their absolute offsets, the shapes that must be refused, the fields that do not fit, and
// the gateway side read back from the client side. Packets under test sit in heap buffers of their
// exact size, so a read past the end shows under AddressSanitizer.
#include "protocol/packet_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/packet_layouts.h"
#include "protocol/submit_slot.h"
#include "protocol/wire.h"

namespace brenvik::codec {
namespace {

using V = ProtocolVersion;
using Bytes = std::vector<uint8_t>;

// A packet laid out by hand: every field put at its absolute offset.
struct Laid {
    // The size is fixed at construction and every byte starts at zero, so whatever a test does not
    // place is expected as zero in the packet, padding and unset fields alike.
    Bytes bytes;
    explicit Laid(size_t length) : bytes(length, 0) {}
    // Copies the characters without a terminator. A shorter text needs no padding call, since the
    // rest is still zero, and one that fills its field runs straight into the next, as on the
    // wire.
    Laid& Text(size_t at, const std::string& text) {
        EXPECT_LE(at + text.size(), bytes.size()) << "at " << at;
        std::memcpy(bytes.data() + at, text.data(), text.size());
        return *this;
    }
    Laid& Byte(size_t at, uint8_t value) {
        bytes.at(at) = value;
        return *this;
    }
    Laid& Number(size_t at, uint64_t value, size_t width) {
        // Big-endian: the first byte takes the highest shift. For 0x00010002 in 4 bytes the shifts
        // are 24, 16, 8 and 0, which give 00 01 00 02. The width must not exceed 8, the size of
        // the value, or the shift would be undefined.
        for (size_t i = 0; i < width; ++i)
            bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
        return *this;
    }
    // The total length in bytes 0 to 3 is the buffer's own size, so a Laid must be constructed
    // with the packet's final size. Packets whose stated length has to differ come from the free
    // Header function or from Cut.
    Laid& Header(uint32_t commandId, uint32_t sequenceId) {
        return Number(0, bytes.size(), 4).Number(4, commandId, 4).Number(8, sequenceId, 4);
    }
};

template <size_t N>
void Set(char (&field)[N], const std::string& text) {
    // The strict comparison keeps room for a terminator. ASSERT_LT returns from this function
    // only: after a failure the field is unchanged, the test is marked failed and the caller goes
    // on.
    ASSERT_LT(text.size(), N);
    // Clearing the whole array first leaves no tail of a longer text when a case overwrites what
    // BaseSubmit put there.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
}

// Prints both packets in hex on a mismatch.
std::string Hex(const Bytes& bytes) {
    std::string out;
    char cell[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, i % 16 == 15 ? "%02x\n" : "%02x ", bytes[i]);
        out += cell;
    }
    return out;
}

// Both arguments appear twice in the expansion. GoogleTest evaluates the streamed part only after
// a failed comparison, so a builder passed as an argument then runs a second time and has to give
// the same bytes again.
#define EXPECT_PACKET(expected, actual) \
    EXPECT_EQ(expected, actual) << "want\n" << Hex(expected) << "\ngot\n" << Hex(actual)

// Cuts the buffer to the length the builder returns. A byte the builder counts but never writes
// stays 0xEE and differs from the hand-laid packet; a refusal returns 0 and yields an empty
// vector. The default capacity exceeds the largest packet built here, 3433 bytes.
template <class BuildFn>
Bytes Built(BuildFn build, size_t capacity = 4096) {
    Bytes out(capacity, 0xEE);
    size_t length = build(out.data(), out.size());
    out.resize(length);
    return out;
}

// --- CMPP_CONNECT --------------------------------------------------------------------------------

TEST(PacketCodec, ConnectCarriesTheVersionByteAndIsTheSameOtherwise) {
    ConnectFields fields{};
    Set(fields.Source_Addr, "901234");
    for (int i = 0; i < 16; ++i) fields.AuthenticatorSource[i] = static_cast<uint8_t>(0xA0 + i);
    fields.Version = 0x77;  // not read: the version argument decides
    fields.Timestamp = 1224135959;
    for (auto [version, byte] : {std::pair{V::V20, 0x20}, std::pair{V::V30, 0x30}}) {
        // 12 header bytes, Source_Addr 6 at 12, AuthenticatorSource 16 at 18, the version byte at
        // 34 and Timestamp 4 at 35 make 39.
        Laid want(39);
        want.Header(0x00000001, 41)
            .Text(12, "901234")
            .Byte(34, static_cast<uint8_t>(byte))
            .Number(35, 1224135959, 4);
        for (int i = 0; i < 16; ++i) want.Byte(18 + i, static_cast<uint8_t>(0xA0 + i));
        EXPECT_PACKET(want.bytes,
                      Built([&](uint8_t* o, size_t c) { return BuildConnect(version, fields, 41, o, c); }));
    }
}

// --- CMPP_SUBMIT ---------------------------------------------------------------------------------

const std::string kFeeTerminal = "8613800000000000000000000000031";  // 31 characters: 3.0 only
const std::string kFeeTerminal20 = "861380000000000000021";          // 21 characters

// Fills the fields of both versions at once, Reserve as well as LinkID, so the packets also show
// that the encoder leaves out what its version does not carry. Neighbouring one-byte flags hold
// different values, so a swap shows. The content may have at most 255 bytes, since the cast to
// Msg_Length would wrap.
SubmitFields BaseSubmit(const std::string& feeTerminal, size_t destinations, const std::string& content) {
    SubmitFields f{};
    f.Pk_total = 3;
    f.Pk_number = 2;
    f.Registered_Delivery = 1;
    f.Msg_level = 9;
    Set(f.Service_Id, "SVC-ABCDEF");
    f.Fee_UserType = 4;
    Set(f.Fee_terminal_Id, feeTerminal);
    f.Fee_terminal_type = 1;
    f.TP_pId = 7;
    f.TP_udhi = 6;
    f.Msg_Fmt = 8;
    Set(f.Msg_src, "SP1234");
    Set(f.FeeType, "05");
    Set(f.FeeCode, "000100");
    Set(f.ValId_Time, "250102030405060+A");
    Set(f.At_Time, "250607080910110+B");
    Set(f.Src_Id, "106575550001234567890");
    f.DestUsr_tl = static_cast<uint8_t>(destinations);
    for (size_t i = 0; i < destinations; ++i)
        Set(f.Dest_terminal_Id[i], "1390000" + std::to_string(1000 + i));
    f.Dest_terminal_type = 1;
    f.Msg_Length = static_cast<uint8_t>(content.size());
    // Copied by length and not with Set: the content is binary, may hold zero bytes and may fill
    // 255 bytes without a terminator.
    std::memcpy(f.Msg_Content, content.data(), content.size());
    Set(f.Reserve, "RSV-2.0!");
    Set(f.LinkID, "LINK-0123456789-3.0");
    return f;
}

// 2.0: Fee_terminal_Id 21 at 35, Src_Id at 107, DestUsr_tl at 128, 21-byte destinations from
// 129, then Msg_Length, the content and the 8 Reserve bytes.
Bytes Submit20ByHand(const std::string& feeTerminal, size_t n, const std::string& content) {
    // Offset just behind the destinations, where Msg_Length sits. One destination gives 129 + 21 =
    // 150, and with no content the packet is 150 + 1 + 0 + 8 = 159 bytes.
    const size_t list = 129 + 21 * n;
    Laid p(list + 1 + content.size() + 8);
    // Nothing is placed at 12 to 19, so the encoder has to write zeros there.
    p.Header(0x00000004, 555)
        .Byte(20, 3)
        .Byte(21, 2)
        .Byte(22, 1)
        .Byte(23, 9)
        .Text(24, "SVC-ABCDEF")
        .Byte(34, 4);
    p.Text(35, feeTerminal)
        .Byte(56, 7)
        .Byte(57, 6)
        .Byte(58, 8)
        .Text(59, "SP1234")
        .Text(65, "05")
        .Text(67, "000100");
    // Each of these texts fills its field, 17, 17 and 21 bytes, with no zero between them. An
    // encoder that reserved a byte for a terminator would lose a character or shift what follows.
    p.Text(73, "250102030405060+A").Text(90, "250607080910110+B").Text(107, "106575550001234567890");
    p.Byte(128, static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) p.Text(129 + 21 * i, "1390000" + std::to_string(1000 + i));
    p.Byte(list, static_cast<uint8_t>(content.size()))
        .Text(list + 1, content)
        .Text(list + 1 + content.size(), "RSV-2.0!");
    return p.bytes;
}

// 3.0: Fee_terminal_Id 32 at 35 and Fee_terminal_type at 67 move everything after by 12; 32-byte
// destinations from 141, Dest_terminal_type after the list, and LinkID (20) after the content.
Bytes Submit30ByHand(const std::string& feeTerminal, size_t n, const std::string& content) {
    // One destination gives 141 + 32 = 173; two single bytes, the content and 20 bytes of LinkID
    // follow, so 195 bytes with empty content. With 100 destinations and 70 bytes of content it is
    // 3341 + 2 + 70 + 20 = 3433.
    const size_t list = 141 + 32 * n;
    Laid p(list + 2 + content.size() + 20);
    p.Header(0x00000004, 555)
        .Byte(20, 3)
        .Byte(21, 2)
        .Byte(22, 1)
        .Byte(23, 9)
        .Text(24, "SVC-ABCDEF")
        .Byte(34, 4);
    // The shift of 12 is 11 more bytes for the terminal, 32 against 21, and one for its type: what
    // 2.0 has at 56 is here at 68.
    p.Text(35, feeTerminal).Byte(67, 1).Byte(68, 7).Byte(69, 6).Byte(70, 8).Text(71, "SP1234").Text(77, "05");
    p.Text(79, "000100").Text(85, "250102030405060+A").Text(102, "250607080910110+B");
    p.Text(119, "106575550001234567890").Byte(140, static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) p.Text(141 + 32 * i, "1390000" + std::to_string(1000 + i));
    p.Byte(list, 1).Byte(list + 1, static_cast<uint8_t>(content.size())).Text(list + 2, content);
    p.Text(list + 2 + content.size(), "LINK-0123456789-3.0");
    return p.bytes;
}

struct SubmitCase {
    const char* name;
    V version;
    size_t destinations;
    size_t contentLength;
    size_t totalLength;  // stated, not derived: the figure a gateway checks
};

class SubmitBytes : public testing::TestWithParam<SubmitCase> {};

TEST_P(SubmitBytes, MatchesThePacketLaidByHand) {
    const SubmitCase& c = GetParam();
    std::string content;
    // Every index that leaves 3 when divided by 7 becomes a zero byte: abc, zero, efghij, zero and
    // so on. A codec that took the content for a C string would lose everything from index 3.
    for (size_t i = 0; i < c.contentLength; ++i) content += static_cast<char>(i % 7 == 3 ? 0 : 'a' + i % 26);
    // The 31-character terminal goes only into the 32-byte field of 3.0; 2.0 refuses it, as
    // SubmitMisfit shows, and gets the one that exactly fills its 21 bytes.
    const std::string& fee = c.version == V::V30 ? kFeeTerminal : kFeeTerminal20;
    const SubmitFields fields = BaseSubmit(fee, c.destinations, content);
    const Bytes want = c.version == V::V30 ? Submit30ByHand(fee, c.destinations, content)
                                           : Submit20ByHand(fee, c.destinations, content);
    ASSERT_EQ(c.totalLength, want.size());
    EXPECT_PACKET(want,
                  Built([&](uint8_t* o, size_t n) { return EncodeSubmit(c.version, fields, 555, o, n); }));
}

// The cases reach the limits: no content, the 255 bytes that one byte of Msg_Length can state, and
// 100 destinations, the last count accepted, since 101 is among the misfits.
INSTANTIATE_TEST_SUITE_P(Cases, SubmitBytes,
                         testing::Values(SubmitCase{"v20_one_empty", V::V20, 1, 0, 159},
                                         SubmitCase{"v20_one_255", V::V20, 1, 255, 414},
                                         SubmitCase{"v20_three_140", V::V20, 3, 140, 341},
                                         SubmitCase{"v30_one_empty", V::V30, 1, 0, 195},
                                         SubmitCase{"v30_one_255", V::V30, 1, 255, 450},
                                         SubmitCase{"v30_three_140", V::V30, 3, 140, 399},
                                         SubmitCase{"v30_hundred_70", V::V30, 100, 70, 3433}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketCodec, ASingleDestinationSubmitOfEitherVersionFitsAWindowSlot) {
    // 255 bytes of content make the longest packet with one destination. A slot too small for 450
    // bytes would make the second call return 0, because sizeof hands the encoder the slot's real
    // capacity.
    const SubmitFields fields = BaseSubmit(kFeeTerminal20, 1, std::string(255, 'x'));
    SubmitSlot slot{};
    EXPECT_EQ(414u, EncodeSubmit(V::V20, fields, 1, slot.Packet, sizeof slot.Packet));
    EXPECT_EQ(450u, EncodeSubmit(V::V30, fields, 1, slot.Packet, sizeof slot.Packet));
}

// Where the window reads a stored packet's Src_Id and first Dest_terminal_Id back.
TEST(PacketCodec, SubmitOffsetsOfTheFieldsReadBack) {
    const PacketLayout& v20 = LayoutOf(PacketType::Submit, V::V20);
    const PacketLayout& v30 = LayoutOf(PacketType::Submit, V::V30);
    // The two constants are 2.0 offsets, 107 and 129 in the hand layout. On 3.0 both fields lie 12
    // bytes further on, so the constants do not serve a 3.0 packet; its offsets come from the
    // layout.
    EXPECT_EQ(kSubmitSrcIdOffset, PacketOffsetOf(v20, FieldId::Src_Id));
    EXPECT_EQ(kSubmitDestTerminalIdOffset, PacketOffsetOf(v20, FieldId::Dest_terminal_Id));
    EXPECT_EQ(119u, PacketOffsetOf(v30, FieldId::Src_Id));
    EXPECT_EQ(141u, PacketOffsetOf(v30, FieldId::Dest_terminal_Id));
    EXPECT_EQ(std::nullopt, PacketOffsetOf(v30, FieldId::LinkID));  // behind the content
}

struct MisfitCase {
    const char* name;
    V version;
    void (*change)(SubmitFields&);
};

class SubmitMisfit : public testing::TestWithParam<MisfitCase> {};

TEST_P(SubmitMisfit, WritesNothingAndReturnsZero) {
    // The base fits both versions, with a 21-character terminal and one destination, so each case
    // fails through its one change alone.
    SubmitFields fields = BaseSubmit(kFeeTerminal20, 1, "abc");
    GetParam().change(fields);
    Bytes out(4096, 0xEE);
    // The length function and the encoder have to agree on a refusal, and the untouched 0xEE bytes
    // show that the fields are checked before the first byte is written.
    EXPECT_EQ(0u, SubmitLength(GetParam().version, fields));
    EXPECT_EQ(0u, EncodeSubmit(GetParam().version, fields, 1, out.data(), out.size()));
    EXPECT_EQ(Bytes(4096, 0xEE), out);
}

// Each text goes past its field: 31 and 22 characters for 21 bytes, 33 for 32, 11 for 10. The
// memset cases write straight into the array because Set would also demand room for a terminator.
// The destination count must be 1 to 100; the case with 101 fills in no further destinations, so
// the count alone has to cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubmitMisfit,
    testing::Values(MisfitCase{"v20_fee_terminal_of_31", V::V20,
                               [](SubmitFields& f) { Set(f.Fee_terminal_Id, kFeeTerminal); }},
                    MisfitCase{"v20_destination_of_22", V::V20,
                               [](SubmitFields& f) { Set(f.Dest_terminal_Id[0], "8613900000000000000022"); }},
                    MisfitCase{"v30_destination_of_33", V::V30,
                               [](SubmitFields& f) { std::memset(f.Dest_terminal_Id[0], '9', 33); }},
                    MisfitCase{"v30_service_id_of_11", V::V30,
                               [](SubmitFields& f) { std::memset(f.Service_Id, 'S', 11); }},
                    MisfitCase{"v20_no_destination", V::V20, [](SubmitFields& f) { f.DestUsr_tl = 0; }},
                    MisfitCase{"v30_101_destinations", V::V30, [](SubmitFields& f) { f.DestUsr_tl = 101; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketCodec, SubmitIsRefusedWhenTheBufferIsOneByteShort) {
    const SubmitFields fields = BaseSubmit(kFeeTerminal20, 2, "hello");
    for (V version : {V::V20, V::V30}) {
        Bytes out(4096, 0xEE);
        const size_t length = EncodeSubmit(version, fields, 1, out.data(), out.size());
        // With a length of 0 the subtraction below would wrap round to a huge size, so the test
        // must stop here.
        ASSERT_NE(0u, length);
        Bytes shortOut(length - 1, 0xEE);
        EXPECT_EQ(0u, EncodeSubmit(version, fields, 1, shortOut.data(), shortOut.size()));
        EXPECT_EQ(Bytes(length - 1, 0xEE), shortOut);
    }
}

// --- the answers: CONNECT_RESP, SUBMIT_RESP, and the DELIVER_RESP the client sends --------------

TEST(PacketCodec, ConnectRespStatusIsOneByteOn20AndFourOn30) {
    // 12 + 1 + 16 + 1 = 30 bytes on 2.0 and 12 + 4 + 16 + 1 = 33 on 3.0, so the wider Status moves
    // AuthenticatorISMG from 13 to 16 and Version from 29 to 32.
    Laid v20(30);
    v20.Header(0x80000001, 9).Byte(12, 3).Byte(29, 0x20);
    for (int i = 0; i < 16; ++i) v20.Byte(13 + i, static_cast<uint8_t>(i + 1));
    Laid v30(33);
    v30.Header(0x80000001, 9).Number(12, 0x01020304, 4).Byte(32, 0x30);
    for (int i = 0; i < 16; ++i) v30.Byte(16 + i, static_cast<uint8_t>(i + 1));

    ConnectRespFields f{};
    ASSERT_EQ(ParseResult::Ok, ParseConnectResp(V::V20, v20.bytes.data(), v20.bytes.size(), f));
    EXPECT_EQ(3u, f.Status);
    EXPECT_EQ(0x20, f.Version);
    EXPECT_EQ(16, f.AuthenticatorISMG[15]);
    ASSERT_EQ(ParseResult::Ok, ParseConnectResp(V::V30, v30.bytes.data(), v30.bytes.size(), f));
    EXPECT_EQ(0x01020304u, f.Status);
    EXPECT_EQ(0x30, f.Version);
    EXPECT_EQ(1, f.AuthenticatorISMG[0]);
    EXPECT_EQ(16, f.AuthenticatorISMG[15]);
}

TEST(PacketCodec, SubmitRespResultIsOneByteOn20AndFourOn30) {
    Laid v20(21);
    // 0xFE has its top bit set: a Result widened through a signed char would come back as
    // 0xFFFFFFFE.
    v20.Header(0x80000004, 5).Number(12, 0x0102030405060708, 8).Byte(20, 0xFE);
    Laid v30(24);
    v30.Header(0x80000004, 5).Number(12, 0x0102030405060708, 8).Number(20, 0x00010002, 4);
    SubmitRespFields f{};
    ASSERT_EQ(ParseResult::Ok, ParseSubmitResp(V::V20, v20.bytes.data(), v20.bytes.size(), f));
    EXPECT_EQ(0x0102030405060708u, f.Msg_Id);
    EXPECT_EQ(0xFEu, f.Result);
    ASSERT_EQ(ParseResult::Ok, ParseSubmitResp(V::V30, v30.bytes.data(), v30.bytes.size(), f));
    EXPECT_EQ(0x0102030405060708u, f.Msg_Id);
    EXPECT_EQ(0x00010002u, f.Result);
}

TEST(PacketCodec, DeliverRespResultIsOneByteOn20AndFourOn30) {
    const DeliverRespFields f{0x8877665544332211, 9};
    Laid v20(21);
    v20.Header(0x80000005, 77).Number(12, 0x8877665544332211, 8).Byte(20, 9);
    Laid v30(24);
    v30.Header(0x80000005, 77).Number(12, 0x8877665544332211, 8).Number(20, 9, 4);
    EXPECT_PACKET(v20.bytes,
                  Built([&](uint8_t* o, size_t n) { return BuildDeliverResp(V::V20, f, 77, o, n); }));
    EXPECT_PACKET(v30.bytes,
                  Built([&](uint8_t* o, size_t n) { return BuildDeliverResp(V::V30, f, 77, o, n); }));
    // A Result that needs more than one byte exists only in 3.0.
    const DeliverRespFields wide{1, 256};
    EXPECT_EQ(0u,
              Built([&](uint8_t* o, size_t n) { return BuildDeliverResp(V::V20, wide, 1, o, n); }).size());
    EXPECT_EQ(24u,
              Built([&](uint8_t* o, size_t n) { return BuildDeliverResp(V::V30, wide, 1, o, n); }).size());
}

// --- CMPP_DELIVER --------------------------------------------------------------------------------

// 2.0: Src_terminal_Id 21 at 54, Registered_Delivery 75, Msg_Length 76, content 77, Reserved 8.
Bytes Deliver20ByHand(uint8_t registered, const std::string& content) {
    Laid p(77 + content.size() + 8);
    p.Header(0x00000005, 0xFFFFFFFE).Number(12, 0x0000000100000002, 8).Text(20, "106588881234567890123");
    p.Text(41, "MYSVC").Byte(51, 0x11).Byte(52, 1).Byte(53, 8).Text(54, "13800138000").Byte(75, registered);
    p.Byte(76, static_cast<uint8_t>(content.size())).Text(77, content).Text(77 + content.size(), "RSV");
    return p.bytes;
}

// 3.0: Src_terminal_Id 32 at 54, Src_terminal_type 86, Registered_Delivery 87, Msg_Length 88,
// content 89, LinkID 20.
Bytes Deliver30ByHand(uint8_t registered, const std::string& content) {
    Laid p(89 + content.size() + 20);
    p.Header(0x00000005, 0xFFFFFFFE).Number(12, 0x0000000100000002, 8).Text(20, "106588881234567890123");
    // This Src_terminal_Id has all 32 characters and ends right before its type at 86, so the
    // reader finds no zero byte to stop at and has to go by the width.
    p.Text(41, "MYSVC").Byte(51, 0x11).Byte(52, 1).Byte(53, 8).Text(54, "13800138000-pseudonym-of-32-byte");
    p.Byte(86, 1).Byte(87, registered).Byte(88, static_cast<uint8_t>(content.size())).Text(89, content);
    p.Text(89 + content.size(), "LINKID-OF-TWENTY-20!");
    return p.bytes;
}

// 2.0 report: Dest_terminal_Id 21 at 35, SMSC_sequence at 56 (60 bytes); 3.0: 32 at 35, 67 (71).
// width 21 on 3.0 is the 60-byte layout many 3.0 gateways send.
std::string ReportByHand(V version, size_t width = 0) {
    if (width == 0) width = version == V::V30 ? 32 : 21;
    Laid r(35 + width + 4);
    // These texts fill their fields of 7, 10 and 10 bytes and touch at 15 and 25, so each has to
    // be cut by width.
    r.Number(0, 0x8000000000000001, 8).Text(8, "DELIVRD").Text(15, "2401011200").Text(25, "2401011201");
    r.Text(35, width == 32 ? "13900139000-pseudonym-of-32-byte" : "139001390001234567890");
    r.Number(35 + width, 0xFFFFFFFF, 4);
    // Built from the range, not from a pointer to text: Msg_Id is zero from its second byte on,
    // where a C string would end.
    return std::string(r.bytes.begin(), r.bytes.end());
}

TEST(PacketCodec, DeliverMessageFieldsOfEitherVersion) {
    // The length is given because the third byte is zero; without it the string would end after
    // two bytes.
    const std::string content("\x4f\x60\x00\x41", 4);
    DeliverFields f{};
    const Bytes v20 = Deliver20ByHand(0, content);
    ASSERT_EQ(ParseResult::Ok, ParseDeliver(V::V20, v20.data(), v20.size(), f));
    EXPECT_EQ(0x0000000100000002u, f.Msg_Id);
    EXPECT_STREQ("106588881234567890123", f.Dest_Id);
    EXPECT_STREQ("MYSVC", f.Service_Id);
    EXPECT_EQ(0x11, f.TP_pid);
    EXPECT_EQ(1, f.TP_udhi);
    EXPECT_EQ(8, f.Msg_Fmt);
    EXPECT_STREQ("13800138000", f.Src_terminal_Id);
    EXPECT_EQ(4, f.Msg_Length);
    EXPECT_EQ(0, std::memcmp(content.data(), f.Msg_Content, 4));
    EXPECT_STREQ("RSV", f.Reserved);
    EXPECT_STREQ("", f.LinkID);

    const Bytes v30 = Deliver30ByHand(0, content);
    // f still holds the 2.0 packet. The parser has to clear it: Reserved is not in a 3.0 packet,
    // yet must be empty below instead of RSV.
    ASSERT_EQ(ParseResult::Ok, ParseDeliver(V::V30, v30.data(), v30.size(), f));
    EXPECT_EQ(0x0000000100000002u, f.Msg_Id);
    EXPECT_STREQ("106588881234567890123", f.Dest_Id);
    EXPECT_STREQ("13800138000-pseudonym-of-32-byte", f.Src_terminal_Id);
    EXPECT_EQ(1, f.Src_terminal_type);
    EXPECT_EQ(4, f.Msg_Length);
    EXPECT_EQ(0, std::memcmp(content.data(), f.Msg_Content, 4));
    EXPECT_STREQ("LINKID-OF-TWENTY-20!", f.LinkID);
    EXPECT_STREQ("", f.Reserved);
}

// A 3.0 report comes in either layout, told apart by Msg_Length: 71 bytes (Dest_terminal_Id of
// 32) or 60 (of 21, as on 2.0).
TEST(PacketCodec, DeliverReportFieldsOfEitherVersionAndBoth30Layouts) {
    struct Case {
        V version;
        size_t width;
    };
    for (const Case c : {Case{V::V20, 21}, Case{V::V30, 32}, Case{V::V30, 21}}) {
        SCOPED_TRACE((c.version == V::V30 ? "3.0, width " : "2.0, width ") + std::to_string(c.width));
        const std::string report = ReportByHand(c.version, c.width);
        // Registered_Delivery is 2 here and 1 in the other report tests; both make ParseDeliver
        // read the content as a report.
        const Bytes packet = c.version == V::V30 ? Deliver30ByHand(2, report) : Deliver20ByHand(2, report);
        DeliverFields f{};
        ASSERT_EQ(ParseResult::Ok, ParseDeliver(c.version, packet.data(), packet.size(), f));
        EXPECT_EQ(2, f.Registered_Delivery);
        EXPECT_EQ(report.size(), f.Msg_Length);
        EXPECT_EQ(0x8000000000000001u, f.Report.Msg_Id);
        EXPECT_STREQ("DELIVRD", f.Report.Stat);
        EXPECT_STREQ("2401011200", f.Report.Submit_time);
        EXPECT_STREQ("2401011201", f.Report.Done_time);
        EXPECT_STREQ(c.width == 32 ? "13900139000-pseudonym-of-32-byte" : "139001390001234567890",
                     f.Report.Dest_terminal_Id);
        EXPECT_EQ(0xFFFFFFFFu, f.Report.SMSC_sequence);
    }
}

// --- shapes that are refused ---------------------------------------------------------------------

enum class Reader { ConnectResp, SubmitResp, Deliver, DeliverResp };

struct ShapeCase {
    const char* name;
    Reader reader;
    V version;
    Bytes packet;
    ParseResult expected;
};

ParseResult Read(const ShapeCase& c) {
    const uint8_t* p = c.packet.data();
    const size_t n = c.packet.size();
    ConnectRespFields connect{};
    SubmitRespFields submit{};
    DeliverFields deliver{};
    DeliverRespFields deliverResp{};
    switch (c.reader) {
        case Reader::ConnectResp:
            return ParseConnectResp(c.version, p, n, connect);
        case Reader::SubmitResp:
            return ParseSubmitResp(c.version, p, n, submit);
        case Reader::Deliver:
            return ParseDeliver(c.version, p, n, deliver);
        case Reader::DeliverResp:
            return ParseDeliverResp(c.version, p, n, deliverResp);
    }
    return ParseResult::Ok;
}

// The stated length and the real size are separate so that they can disagree: 33 stated in 30
// bytes is a cut packet, 11 stated in 21 an impossible length. The real size must be at least 12,
// as the header fields are put with at().
Bytes Header(uint32_t total, uint32_t commandId, size_t actual) {
    Laid p(actual);
    p.Number(0, total, 4).Number(4, commandId, 4).Number(8, 1, 4);
    return p.bytes;
}

Bytes WithMsgLength(Bytes packet, size_t at, uint8_t length) {
    packet.at(at) = length;
    return packet;
}

// Drops the tail but leaves the total length in the header at its old value, which makes the
// packet truncated.
Bytes Cut(Bytes packet, size_t length) {
    packet.resize(length);
    return packet;
}

// The expected results imply an order of checks. Fewer bytes than the stated total length is
// Truncated even where that total is wrong for the version: 33 stated in 30 bytes gives Truncated
// on 2.0, while all 33 bytes give BadLength. The WrongCommand case has the right length, 30, so
// only the command can fail it.
class RefusedShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(RefusedShape, FailsCleanly) { EXPECT_EQ(GetParam().expected, Read(GetParam())); }

// 60 bytes long; its first 59 match neither report size, 60 or 71, so both versions refuse them
// although the packet around them is consistent.
const std::string kReport20 = ReportByHand(V::V20);

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedShape,
    testing::Values(ShapeCase{"v20_connect_resp_on_v30", Reader::ConnectResp, V::V30,
                              Header(30, 0x80000001, 30), ParseResult::BadLength},
                    ShapeCase{"v30_connect_resp_on_v20", Reader::ConnectResp, V::V20,
                              Header(33, 0x80000001, 33), ParseResult::BadLength},
                    ShapeCase{"v30_connect_resp_read_as_30_bytes", Reader::ConnectResp, V::V30,
                              Header(33, 0x80000001, 30), ParseResult::Truncated},
                    // A 3.0 gateway's refusal (Status 4 in four bytes) met by a 2.0 login reading 30 bytes.
                    ShapeCase{"v30_refusal_read_as_30_bytes_on_v20", Reader::ConnectResp, V::V20,
                              Cut(Laid(33).Header(0x80000001, 1).Number(12, 4, 4).bytes, 30),
                              ParseResult::Truncated},
                    ShapeCase{"connect_resp_with_another_command", Reader::ConnectResp, V::V20,
                              Header(30, 0x80000004, 30), ParseResult::WrongCommand},
                    ShapeCase{"v20_submit_resp_on_v30", Reader::SubmitResp, V::V30,
                              Header(21, 0x80000004, 21), ParseResult::BadLength},
                    ShapeCase{"v30_submit_resp_on_v20", Reader::SubmitResp, V::V20,
                              Header(24, 0x80000004, 24), ParseResult::BadLength},
                    ShapeCase{"fewer_bytes_than_a_header", Reader::SubmitResp, V::V20, Bytes(11, 0),
                              ParseResult::Truncated},
                    ShapeCase{"total_length_below_a_header", Reader::SubmitResp, V::V20,
                              Header(11, 0x80000004, 21), ParseResult::BadLength},
                    ShapeCase{"deliver_resp_of_v20_on_v30", Reader::DeliverResp, V::V30,
                              Header(21, 0x80000005, 21), ParseResult::BadLength},
                    ShapeCase{"v20_deliver_on_v30", Reader::Deliver, V::V30, Deliver20ByHand(0, "hello"),
                              ParseResult::BadLength},
                    ShapeCase{"v30_deliver_on_v20", Reader::Deliver, V::V20, Deliver30ByHand(0, "hello"),
                              ParseResult::BadLength},
                    ShapeCase{"v30_msg_length_past_total_length", Reader::Deliver, V::V30,
                              WithMsgLength(Deliver30ByHand(0, "hello"), 88, 6), ParseResult::BadLength},
                    ShapeCase{"v30_msg_length_short_of_total_length", Reader::Deliver, V::V30,
                              WithMsgLength(Deliver30ByHand(0, "hello"), 88, 4), ParseResult::BadLength},
                    ShapeCase{"v20_msg_length_255_in_a_short_packet", Reader::Deliver, V::V20,
                              WithMsgLength(Deliver20ByHand(0, "hello"), 76, 255), ParseResult::BadLength},
                    ShapeCase{"v30_deliver_cut_before_its_end", Reader::Deliver, V::V30,
                              Cut(Deliver30ByHand(0, "hello"), 100), ParseResult::Truncated},
                    ShapeCase{"v30_report_cut_short_of_60_bytes", Reader::Deliver, V::V30,
                              Deliver30ByHand(1, kReport20.substr(0, 59)), ParseResult::BadLength},
                    ShapeCase{"v20_report_cut_short", Reader::Deliver, V::V20,
                              Deliver20ByHand(1, kReport20.substr(0, 59)), ParseResult::BadLength}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketCodec, ARefusedPacketLeavesTheFieldsZero) {
    const Bytes packet = WithMsgLength(Deliver30ByHand(0, "hello"), 88, 4);
    DeliverFields f;
    // With the struct full of 0xAA, the zeros found below can come only from ParseDeliver. The
    // comparison covers every byte, so leftovers behind a terminator count as well.
    std::memset(&f, 0xAA, sizeof f);
    ASSERT_EQ(ParseResult::BadLength, ParseDeliver(V::V30, packet.data(), packet.size(), f));
    DeliverFields zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &f, sizeof f));
}

// --- the gateway's side reads what the client's side builds, and the other way round ------------

class GatewaySide : public testing::TestWithParam<V> {};

TEST_P(GatewaySide, ReadsTheClientsPackets) {
    const V version = GetParam();
    ConnectFields connect{};
    Set(connect.Source_Addr, "901234");
    connect.Timestamp = 1010101010;
    Bytes packet = Built([&](uint8_t* o, size_t n) { return BuildConnect(version, connect, 1, o, n); });
    ConnectFields readConnect{};
    // ParseConnect takes no version: the login packet has the same shape in both, and the version
    // byte read from it tells the gateway which one the client speaks.
    ASSERT_EQ(ParseResult::Ok, ParseConnect(packet.data(), packet.size(), readConnect));
    EXPECT_EQ(version, VersionFromByte(readConnect.Version));
    EXPECT_STREQ("901234", readConnect.Source_Addr);
    EXPECT_EQ(1010101010u, readConnect.Timestamp);

    const SubmitFields submit = BaseSubmit(kFeeTerminal20, 3, std::string("\0bin\xff", 5));
    packet = Built([&](uint8_t* o, size_t n) { return EncodeSubmit(version, submit, 2, o, n); });
    SubmitFields readSubmit{};
    ASSERT_EQ(ParseResult::Ok, ParseSubmit(version, packet.data(), packet.size(), readSubmit));
    // What the version carries comes back; encoding the read fields gives the same packet.
    EXPECT_STREQ("13900001002", readSubmit.Dest_terminal_Id[2]);
    EXPECT_EQ(5, readSubmit.Msg_Length);
    EXPECT_STREQ(version == V::V30 ? "LINK-0123456789-3.0" : "", readSubmit.LinkID);
    EXPECT_STREQ(version == V::V30 ? "" : "RSV-2.0!", readSubmit.Reserve);
    // Encoding again covers the fields not compared one by one; it needs the same sequence id, 2,
    // or the headers would differ.
    EXPECT_PACKET(packet,
                  Built([&](uint8_t* o, size_t n) { return EncodeSubmit(version, readSubmit, 2, o, n); }));

    DeliverRespFields deliverResp{42, 0};
    packet = Built([&](uint8_t* o, size_t n) { return BuildDeliverResp(version, deliverResp, 3, o, n); });
    DeliverRespFields readResp{};
    ASSERT_EQ(ParseResult::Ok, ParseDeliverResp(version, packet.data(), packet.size(), readResp));
    EXPECT_EQ(42u, readResp.Msg_Id);
}

TEST_P(GatewaySide, BuildsWhatTheClientReads) {
    const V version = GetParam();
    // 4 fits in one byte, so the same Status serves both versions, as does the Result of 8 below.
    ConnectRespFields connectResp{4, {}, 0x30};
    Bytes packet =
        Built([&](uint8_t* o, size_t n) { return BuildConnectResp(version, connectResp, 1, o, n); });
    ConnectRespFields readConnect{};
    ASSERT_EQ(ParseResult::Ok, ParseConnectResp(version, packet.data(), packet.size(), readConnect));
    EXPECT_EQ(4u, readConnect.Status);

    SubmitRespFields submitResp{0x0102030405060708, 8};
    packet = Built([&](uint8_t* o, size_t n) { return BuildSubmitResp(version, submitResp, 2, o, n); });
    SubmitRespFields readSubmit{};
    ASSERT_EQ(ParseResult::Ok, ParseSubmitResp(version, packet.data(), packet.size(), readSubmit));
    EXPECT_EQ(0x0102030405060708u, readSubmit.Msg_Id);
    EXPECT_EQ(8u, readSubmit.Result);

    // A report: the content sent is the report itself, of the version's size.
    DeliverFields report{};
    // Msg_Length and Msg_Content are left at zero: with Registered_Delivery set, BuildDeliver
    // makes the content from Report.
    report.Registered_Delivery = 1;
    Set(report.Src_terminal_Id, "13800138000");
    report.Report.Msg_Id = 0x0102030405060708;
    Set(report.Report.Stat, "EXPIRED");
    Set(report.Report.Dest_terminal_Id, "13800138000");
    report.Report.SMSC_sequence = 7;
    packet = Built([&](uint8_t* o, size_t n) { return BuildDeliver(version, report, 3, o, n); });
    EXPECT_EQ(version == V::V30 ? 109u + 71u : 85u + 60u, packet.size());
    DeliverFields read{};
    ASSERT_EQ(ParseResult::Ok, ParseDeliver(version, packet.data(), packet.size(), read));
    EXPECT_EQ(0x0102030405060708u, read.Report.Msg_Id);
    EXPECT_STREQ("EXPIRED", read.Report.Stat);
    EXPECT_STREQ("13800138000", read.Report.Dest_terminal_Id);
    EXPECT_EQ(7u, read.Report.SMSC_sequence);
}

INSTANTIATE_TEST_SUITE_P(Versions, GatewaySide, testing::Values(V::V20, V::V30),
                         [](const auto& info) { return info.param == V::V30 ? "v30" : "v20"; });

}  // namespace
}  // namespace brenvik::codec
