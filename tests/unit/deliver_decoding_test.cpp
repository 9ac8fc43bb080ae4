// DecodeDeliver: CMPP_DELIVER packets built field by field, decoded into a record that held
// 0xAA, and compared byte for byte with the whole record expected, gaps and padding included.
#include "protocol/deliver_decoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace brenvik {
namespace {

// Checks DecodeDeliver on whole records rather than chosen fields. A case starts from a default
// DeliverPacket, with a StatusReport as its content for reports; its arrange step changes the
// input and its expect step changes the default expected record. Decode encodes the packet and
// runs the decoder, and Differences lists the offsets that disagree. The packet defaults and the
// two expected records mirror each other by hand, so a default changed on one side must be changed
// on the other. Chars builds texts with zero bytes inside, where a plain literal would end early.
std::string Chars(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) bytes.push_back(static_cast<char>(v));
    return bytes;
}

// A CMPP_DELIVER by its fields; texts are zero-padded to their wire width on encoding.
struct DeliverPacket {
    uint32_t sequenceId = 12345;
    // The halves differ (7 above, 9 below), so a decoder that takes the wrong one for MsgIdHigh is
    // noticed.
    std::string msgId = Chars({0, 0, 0, 7, 0, 0, 0, 9});
    std::string destId = "10658888";
    std::string serviceId = "MYSVC";
    uint8_t tpPid = 0x11;  // not carried: non-zero so that a leak shows
    uint8_t tpUdhi = 0x22;
    uint8_t msgFmt = 0;
    std::string srcTerminalId = "13800138000";
    uint8_t registeredDelivery = 0;
    std::string content = "hello";  // Msg_Length is its size
    std::string reserved = "RSV";
    std::string trailer;  // bytes after Reserved, still inside the receive buffer

    // Client settings the decoding copies in.
    uint32_t deliverTag = 77;
    std::string msgSrc = "SRC01";

    // Lays the fields out in wire order behind the header, with at as the running offset. The
    // fixed fields before the content take 8 + 21 + 10 + 3 + 21 + 2 = 65 bytes; with the default 5
    // of content and 8 of Reserved the body is 78 bytes. The buffer is zeroed first, which gives
    // short texts their padding.
    void Encode(uint8_t (&packet)[wire::kPacketBufferSize]) const {
        std::memset(packet, 0, sizeof packet);
        size_t at = 0;
        auto put = [&](std::string_view field, size_t width) {
            // A failed assertion leaves just this lambda: the field is skipped, at stays put, and
            // the test is already marked as failed.
            ASSERT_LE(field.size(), width);
            ASSERT_LE(at + width, sizeof packet);
            std::memcpy(packet + at, field.data(), field.size());
            at += width;
        };
        // Msg_Length is a single byte on the wire, so a longer content could not be described.
        ASSERT_LE(content.size(), 255u);
        at = wire::kHeaderSize;
        put(msgId, 8);
        put(destId, 21);
        put(serviceId, 10);
        put(Chars({tpPid, tpUdhi, msgFmt}), 3);
        put(srcTerminalId, 21);
        put(Chars({registeredDelivery, static_cast<int>(content.size())}), 2);
        put(content, content.size());
        put(reserved, 8);
        // The header comes after the body because its length is known only now, and before the
        // trailer so that Total_Length does not count those bytes.
        wire::WriteHeader(packet, static_cast<uint32_t>(at), wire::kDeliver, sequenceId);
        put(trailer, trailer.size());
    }
};

// The 60-byte status report carried as Msg_Content; length cuts it short or, with extra, longer.
struct StatusReport {
    std::string msgId = Chars({0, 0, 0, 1, 0, 0, 0, 2});
    std::string stat = "DELIVRD";
    std::string submitTime = "2401011200";
    std::string doneTime = "2401011201";
    std::string destTerminalId = "13900139000";
    uint32_t smscSequence = 16;
    size_t length = 60;
    std::string extra;

    // The fields add up to 8 + 7 + 10 + 10 + 21 + 4 = 60 bytes. The last resize then cuts or
    // zero-pads to length, so a case that sets extra must raise length as well or the extra bytes
    // are cut off again.
    std::string Content() const {
        std::string content;
        auto put = [&](const std::string& field, size_t width) {
            EXPECT_LE(field.size(), width);
            content += field;
            // Size minus field is where the field began; adding width gives its end. The default
            // destTerminalId starts at 35 and brings the size to 46, and 46 - 11 + 21 = 56 pads it
            // to its 21 bytes.
            content.resize(content.size() - field.size() + width, '\0');
        };
        put(msgId, 8);
        put(stat, 7);
        put(submitTime, 10);
        put(doneTime, 10);
        put(destTerminalId, 21);
        uint8_t sequence[4];
        wire::WriteU32(sequence, smscSequence);
        content.append(reinterpret_cast<const char*>(sequence), 4);
        content += extra;
        content.resize(length, '\0');
        return content;
    }
};

EventRecord Decode(const DeliverPacket& deliver) {
    uint8_t packet[wire::kPacketBufferSize];
    deliver.Encode(packet);
    char msgSrc[12] = {};
    // Copies up to all 12 bytes, so a 12-character setting reaches the decoder without a NUL;
    // shorter ones keep the zeros behind them.
    std::memcpy(msgSrc, deliver.msgSrc.data(), std::min(deliver.msgSrc.size(), sizeof msgSrc));
    EventRecord record;
    // A byte the decoder leaves unwritten stays 0xAA and differs from the expected zero.
    std::memset(&record, 0xAA, sizeof record);  // whatever the producer's storage held
    DecodeDeliver(packet, &record, deliver.deliverTag, msgSrc);
    return record;
}

// Writes bytes at the start of a field of the expected record; the rest stays zero.
template <size_t N>
void Put(char (&field)[N], std::string_view bytes) {
    // No terminator is added and nothing behind the text is cleared. A text shorter than the
    // default leaves the default's tail, "-1" over "12345" giving "-1345", so such cases clear the
    // field with memset first.
    ASSERT_LE(bytes.size(), N);
    std::memcpy(field, bytes.data(), bytes.size());
}

// Lists every record offset where got and want differ, with both bytes; empty when equal.
std::string Differences(const EventRecord& got, const EventRecord& want) {
    const auto* g = reinterpret_cast<const uint8_t*>(&got);
    const auto* w = reinterpret_cast<const uint8_t*>(&want);
    std::string text;
    char line[48];
    for (size_t i = 0; i < sizeof(EventRecord); ++i) {
        if (g[i] == w[i]) continue;
        // With a three-digit offset the line is 41 characters and a NUL, which fits the 48 bytes.
        std::snprintf(line, sizeof line, "\n  record offset %3zu: got %02X, expected %02X", i, g[i], w[i]);
        text += line;
    }
    return text;
}

// Uses memset because an initializer need not clear padding bytes, and Differences compares those
// too.
EventRecord ZeroRecord() {
    EventRecord record;
    std::memset(&record, 0, sizeof record);
    return record;
}

// What the default DeliverPacket decodes to.
EventRecord MessageExpected() {
    EventRecord record = ZeroRecord();
    record.EventType = CMPP_EVENT_DELIVER;
    DeliverEvent& e = record.Payload.Deliver;
    e.DeliverTag = 77;
    Put(e.Msg_src, "SRC01");
    Put(e.MsgIdHigh, "7");
    Put(e.Sequence_Id, "12345");
    Put(e.Service_Id, "MYSVC");
    Put(e.Reserved, "RSV");
    e.Msg_Fmt = 0;
    Put(e.Src_terminal_Id, "13800138000");
    Put(e.Dest_Id, "10658888");
    e.Msg_Length = 5;
    Put(e.Msg_Content, "hello");
    return record;
}

// What the default DeliverPacket carrying the default StatusReport decodes to.
EventRecord ReportExpected() {
    EventRecord record = ZeroRecord();
    record.EventType = CMPP_EVENT_REPORT;
    ReportEvent& e = record.Payload.Report;
    Put(e.Msg_src, "SRC01");
    Put(e.Dest_Id, "10658888");
    Put(e.Dest_terminal_Id, "13900139000");
    Put(e.Msg_Id, "4294967298");  // 2^32 + 2
    Put(e.SMSC_sequence, "16");
    Put(e.Submit_time, "2401011200");
    Put(e.Done_time, "2401011201");
    Put(e.Stat, "DELIVRD");
    Put(e.MsgIdLow, "2");
    return record;
}

// arrange edits the input before it is encoded; expect states just what that edit changes in the
// result.
struct MessageCase {
    const char* name;
    std::function<void(DeliverPacket&)> arrange;
    std::function<void(DeliverEvent&)> expect;  // changes to MessageExpected()
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class DecodeMessage : public testing::TestWithParam<MessageCase> {};

// Comparing the text of Differences with an empty string puts the differing offsets straight into
// the failure message.
TEST_P(DecodeMessage, FillsTheWholeRecord) {
    DeliverPacket packet;
    GetParam().arrange(packet);
    EventRecord want = MessageExpected();
    GetParam().expect(want.Payload.Deliver);
    EXPECT_EQ(Differences(Decode(packet), want), "");
}

// 37 is odd, so the 255 values are all different and a shifted byte shows. The zero falls at i =
// 159, where 159 * 37 + 5 = 5888 = 23 * 256; a copy that stops at a zero would lose the rest.
std::string Pattern255() {
    std::string content;
    for (int i = 0; i < 255; ++i) content.push_back(static_cast<char>(i * 37 + 5));  // zeros included
    return content;
}

// The name at the head of a case becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeMessage,
    testing::Values(
        MessageCase{"Defaults", [](DeliverPacket&) {}, [](DeliverEvent&) {}},
        MessageCase{"Ucs2ConvertedInPlace",
                    [](DeliverPacket& p) {
                        p.msgFmt = 8;
                        p.content = Chars({0x4F, 0x60, 0x59, 0x7D, 0x00, 0x41, 0x00, 0x42});
                    },
                    [](DeliverEvent& e) {
                        // The content is GBK after the conversion, so the reported format changes
                        // from 8 to 15. The length is that of the result: 2 + 2 + 1 + 1 = 6 bytes
                        // from 8.
                        e.Msg_Fmt = 15;
                        e.Msg_Length = 6;
                        // The terminator lands at offset 6, and the 0x42 at offset 7 is the last
                        // source byte, left over by the conversion in place.
                        Put(e.Msg_Content, Chars({0xC4, 0xE3, 0xBA, 0xC3, 0x41, 0x42, 0x00, 0x42}));
                    }},
        MessageCase{"Ucs2Empty",
                    [](DeliverPacket& p) {
                        p.msgFmt = 8;
                        p.content = "";
                    },
                    [](DeliverEvent& e) {
                        // The format is reported as 15 even when there is nothing to convert.
                        e.Msg_Fmt = 15;
                        e.Msg_Length = 0;
                        std::memset(e.Msg_Content, 0, sizeof e.Msg_Content);
                    }},
        MessageCase{"Ucs2OneByte",
                    [](DeliverPacket& p) {
                        p.msgFmt = 8;
                        p.content = "A";
                    },
                    [](DeliverEvent& e) {
                        e.Msg_Fmt = 15;
                        e.Msg_Length = 0;
                        // Half a code unit gives no character, and the terminator at offset 0
                        // overwrites the 'A', so the whole field is zero.
                        std::memset(e.Msg_Content, 0, sizeof e.Msg_Content);
                    }},
        MessageCase{"Ucs2OddFifthByteIgnored",
                    [](DeliverPacket& p) {
                        p.msgFmt = 8;
                        p.content = Chars({0x00, 0x41, 0x4F, 0x60, 0x43});
                    },
                    [](DeliverEvent& e) {
                        e.Msg_Fmt = 15;
                        e.Msg_Length = 3;
                        std::memset(e.Msg_Content, 0, sizeof e.Msg_Content);
                        // Two units give 1 + 2 = 3 bytes. The terminator replaces the 0x60 at
                        // offset 3, and the odd 0x43 at offset 4 stays where it was copied.
                        Put(e.Msg_Content, Chars({0x41, 0xC4, 0xE3, 0x00, 0x43}));
                    }},
        MessageCase{"OtherFormatKeepsZeroBytes",
                    [](DeliverPacket& p) {
                        p.content = Chars({'a', 0, 'b', 0, 0, 'c'});
                    },
                    [](DeliverEvent& e) {
                        // The length comes from Msg_Length, not from a search for a zero, and the
                        // bytes behind the zeros are copied as well.
                        e.Msg_Length = 6;
                        Put(e.Msg_Content, Chars({'a', 0, 'b', 0, 0, 'c'}));
                    }},
        MessageCase{"SignedFormatNotConverted",
                    [](DeliverPacket& p) {
                        p.msgFmt = 0x88;
                        p.content = Chars({0x4F, 0x60});
                    },
                    [](DeliverEvent& e) {
                        // 0x88 is 136, which a signed byte holds as 136 - 256 = -120. Its low four
                        // bits are 8, so this also shows that the whole format value decides about
                        // the conversion.
                        e.Msg_Fmt = -120;
                        e.Msg_Length = 2;
                        std::memset(e.Msg_Content, 0, sizeof e.Msg_Content);
                        Put(e.Msg_Content, Chars({0x4F, 0x60}));
                    }},
        MessageCase{"LongestContentAndReservedBehindIt",
                    [](DeliverPacket& p) {
                        // Reserved sits behind the content, so its place depends on the length
                        // byte. Read as signed, 255 would become -1 and send the decoder to the
                        // wrong offset.
                        p.content = Pattern255();
                        p.reserved = "ABCDEFGH";
                        p.trailer = "ZZZZ";
                    },
                    [](DeliverEvent& e) {
                        e.Msg_Length = 255;
                        Put(e.Msg_Content, Pattern255());
                        Put(e.Reserved, "ABCDEFGH");
                    }},
        MessageCase{"OnlyTheUpperHalfOfTheMsgId",
                    [](DeliverPacket& p) {
                        p.msgId = Chars({0, 0, 0, 1, 0, 0, 0, 2});
                    },
                    [](DeliverEvent& e) { Put(e.MsgIdHigh, "1"); }},
        MessageCase{"UpperHalfIsUnsigned", [](DeliverPacket& p) { p.msgId = std::string(8, '\xFF'); },
                    [](DeliverEvent& e) { Put(e.MsgIdHigh, "4294967295"); }},
        MessageCase{"ElevenCharacterSequenceFillsItsField",
                    [](DeliverPacket& p) {
                        // As a signed number this is -2^31, whose 11 characters are the longest
                        // decimal text a 32-bit value can give.
                        p.sequenceId = 0x80000000;
                        p.serviceId = "ABCDEFGHIJ";
                    },
                    [](DeliverEvent& e) {
                        Put(e.Sequence_Id, "-2147483648");
                        Put(e.Service_Id, "ABCDEFGHIJ");
                    }},
        MessageCase{"SequenceIsSigned", [](DeliverPacket& p) { p.sequenceId = 0xFFFFFFFF; },
                    [](DeliverEvent& e) {
                        // The default "12345" is longer than "-1", so its tail has to go.
                        std::memset(e.Sequence_Id, 0, sizeof e.Sequence_Id);
                        Put(e.Sequence_Id, "-1");
                    }},
        // Full-width wire texts with non-zero bytes right behind them (Service_Id behind
        // Dest_Id, TP_pid behind Service_Id, the trailer behind Reserved).
        MessageCase{"FullWidthTextsStopAtTheirWidth",
                    [](DeliverPacket& p) {
                        // These texts fill their wire fields and leave no zero between them, so a
                        // decoder that looks for a terminator alone would run on into the next
                        // field.
                        p.destId = "106588881234567890123";
                        p.serviceId = "SERVICE_ID";
                        p.srcTerminalId = "861380013800012345678";
                        p.reserved = "RESERVED";
                        p.trailer = "TRAILER";
                        p.msgSrc = "ABCDEFGHIJKL";  // 12 characters, no NUL: 11 are taken
                        p.deliverTag = 0xFFFFFFFF;
                    },
                    [](DeliverEvent& e) {
                        Put(e.Dest_Id, "106588881234567890123");
                        Put(e.Service_Id, "SERVICE_ID");
                        Put(e.Src_terminal_Id, "861380013800012345678");
                        Put(e.Reserved, "RESERVED");
                        Put(e.Msg_src, "ABCDEFGHIJK");
                        // The tag keeps its bits but is signed in the record, so 0xFFFFFFFF reads
                        // as -1.
                        e.DeliverTag = -1;
                    }},
        // Texts end at their first zero byte even when bytes follow inside the wire field.
        MessageCase{"TextsStopAtTheirFirstZero",
                    [](DeliverPacket& p) {
                        // The two nines lie inside the 21 bytes but behind the zero, so they must
                        // not reach the record. The report fields copied whole behave the other
                        // way.
                        p.destId = Chars({'1', '0', 0, '9', '9'});
                        p.reserved = Chars({'R', 0, 'X'});
                    },
                    [](DeliverEvent& e) {
                        std::memset(e.Dest_Id, 0, sizeof e.Dest_Id);
                        Put(e.Dest_Id, "10");
                        std::memset(e.Reserved, 0, sizeof e.Reserved);
                        Put(e.Reserved, "R");
                    }}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// 21 bytes with a zero inside: a whole copy keeps what follows it.
std::string TerminalWithBytesAfterZero() {
    // 7 + 14 = 21 bytes, the full width of the field, so no padding is added.
    return Chars({'1', '3', '9', 0, 'X', 'Y', 'Z'}) + std::string(14, 'Q');
}

struct ReportCase {
    const char* name;
    std::function<void(DeliverPacket&, StatusReport&)> arrange;
    std::function<void(ReportEvent&)> expect;  // changes to ReportExpected()
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class DecodeReport : public testing::TestWithParam<ReportCase> {};

TEST_P(DecodeReport, FillsTheWholeRecord) {
    DeliverPacket packet;
    // Set before arrange runs, so a case can choose another value.
    packet.registeredDelivery = 1;
    StatusReport report;
    GetParam().arrange(packet, report);
    // Built after arrange, so changes to the report take effect; anything a case puts in
    // packet.content itself is replaced here.
    packet.content = report.Content();
    EventRecord want = ReportExpected();
    GetParam().expect(want.Payload.Report);
    EXPECT_EQ(Differences(Decode(packet), want), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeReport,
    testing::Values(ReportCase{"Defaults", [](DeliverPacket&, StatusReport&) {}, [](ReportEvent&) {}},
                    ReportCase{"AnyNonZeroRegisteredDeliveryIsAReport",
                               [](DeliverPacket& p, StatusReport&) { p.registeredDelivery = 2; },
                               [](ReportEvent&) {}},
                    ReportCase{"TwoToTheSixtyThirdKeepsItsTerminator",
                               [](DeliverPacket&, StatusReport& r) {
                                   // The id is 2^63, one more than a signed 64-bit number can
                                   // hold, so it must be printed as unsigned.
                                   r.msgId = Chars({0x80, 0, 0, 0, 0, 0, 0, 0});
                               },
                               [](ReportEvent& e) {
                                   Put(e.Msg_Id, "9223372036854775808");
                                   std::memset(e.MsgIdLow, 0, sizeof e.MsgIdLow);
                                   // A lower half of zero is written as the digit "0", not as an
                                   // empty text.
                                   Put(e.MsgIdLow, "0");
                               }},
                    ReportCase{"TwentyDigitsFillTheMsgIdField",
                               [](DeliverPacket&, StatusReport& r) {
                                   // 0x90000000FFFFFFFF needs 20 digits, as many as any unsigned
                                   // 64-bit value can. The lower half, 2^32 - 1, must stay
                                   // unsigned too.
                                   r.msgId = Chars({0x90, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
                                   r.smscSequence = 0x80000000;
                               },
                               [](ReportEvent& e) {
                                   Put(e.Msg_Id, "10376293545756590079");
                                   Put(e.SMSC_sequence, "-2147483648");  // 11 characters, Submit_time behind
                                   Put(e.MsgIdLow, "4294967295");
                               }},
                    ReportCase{"SmscSequenceIsSigned",
                               [](DeliverPacket&, StatusReport& r) { r.smscSequence = 0xFFFFFFFF; },
                               [](ReportEvent& e) {
                                   std::memset(e.SMSC_sequence, 0, sizeof e.SMSC_sequence);
                                   Put(e.SMSC_sequence, "-1");
                               }},
                    // Whole copies keep the bytes after a zero; the Dest_Id text does not take Service_Id.
                    ReportCase{"WholeFieldsCopiedWithTheirZeroBytes",
                               [](DeliverPacket& p, StatusReport& r) {
                                   p.destId = "106588881234567890123";
                                   // Stat fills its 7 bytes with zeros in between; a copy that
                                   // ended at the first one would lose "K" and "WN".
                                   r.stat = Chars({'U', 'N', 0, 'K', 0, 'W', 'N'});
                                   r.submitTime = Chars({'2', '4', 0, 0, 0, 0, 0, 0, '9', '9'});
                                   r.destTerminalId = TerminalWithBytesAfterZero();
                               },
                               [](ReportEvent& e) {
                                   Put(e.Dest_Id, "106588881234567890123");
                                   Put(e.Stat, Chars({'U', 'N', 0, 'K', 0, 'W', 'N'}));
                                   std::memset(e.Submit_time, 0, sizeof e.Submit_time);
                                   Put(e.Submit_time, Chars({'2', '4', 0, 0, 0, 0, 0, 0, '9', '9'}));
                                   Put(e.Dest_terminal_Id, TerminalWithBytesAfterZero());
                               }},
                    // Only the first 20 bytes of the report arrived; Reserved and more follow in the packet.
                    ReportCase{"ShortReportReadsMissingBytesAsZero",
                               [](DeliverPacket& p, StatusReport& r) {
                                   // 8 bytes of id and 7 of Stat leave 5 for the submit time,
                                   // hence "24010" below.
                                   r.length = 20;
                                   p.reserved = "ZZZZZZZZ";
                                   // 20 + 8 + 60 bytes reach past the 60 of a full report, so a
                                   // decoder that reads beyond Msg_Length picks up non-zero bytes
                                   // and the case fails.
                                   p.trailer = std::string(60, '\x55');
                               },
                               [](ReportEvent& e) {
                                   std::memset(e.Submit_time, 0, sizeof e.Submit_time);
                                   Put(e.Submit_time, "24010");
                                   std::memset(e.Done_time, 0, sizeof e.Done_time);
                                   std::memset(e.Dest_terminal_Id, 0, sizeof e.Dest_terminal_Id);
                                   std::memset(e.SMSC_sequence, 0, sizeof e.SMSC_sequence);
                                   // Four missing bytes make the number zero, which is still
                                   // written out as a digit.
                                   Put(e.SMSC_sequence, "0");
                               }},
                    ReportCase{"ContentLongerThanTheReportIsIgnored",
                               [](DeliverPacket&, StatusReport& r) {
                                   // 60 + 195 = 255, the largest Msg_Length. The report is taken
                                   // from the first 60 bytes, and no 'E' may show up in the
                                   // record.
                                   r.length = 255;
                                   r.extra = std::string(195, 'E');
                               },
                               [](ReportEvent&) {}}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvik
