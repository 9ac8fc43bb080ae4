// The packet functions: the header around the field walker, and the status report inside a
// CMPP_DELIVER's content.
#include "protocol/packet_codec.h"

#include <cstring>
#include <type_traits>

#include "protocol/field_walker.h"
#include "protocol/packet_layouts.h"
#include "protocol/wire.h"

namespace brenvik::codec {
namespace {

using namespace layouts;

template <class Fields>
void Clear(Fields& fields) {
    static_assert(std::is_trivially_copyable_v<Fields>);
    std::memset(&fields, 0, sizeof fields);
}

template <const auto& Table, class Fields>
size_t BuildWith(uint32_t commandId, const Fields& fields, uint32_t sequenceId, uint8_t* out,
                 size_t capacity) {
    const size_t body = EncodedBodyLength<Table>(fields);
    if (body == 0 || body > capacity || capacity - body < wire::kHeaderSize) return 0;
    const size_t total = wire::kHeaderSize + body;
    WriteBody<Table>(fields, out + wire::kHeaderSize);
    wire::WriteU32(out + wire::kTotalLengthOffset, static_cast<uint32_t>(total));
    wire::WriteU32(out + wire::kSequenceIdOffset, sequenceId);
    // Last: a buffer whose Command_Id word is still 0 holds no packet (the submit window's rule).
    wire::WriteU32(out + wire::kCommandIdOffset, commandId);
    return total;
}

template <const auto& Table, class Fields>
ParseResult ParseWith(uint32_t commandId, const uint8_t* packet, size_t size, Fields& fields) {
    Clear(fields);
    if (size < wire::kHeaderSize) return ParseResult::Truncated;
    if (wire::ReadU32(packet + wire::kCommandIdOffset) != commandId) return ParseResult::WrongCommand;
    const uint32_t total = wire::ReadU32(packet + wire::kTotalLengthOffset);
    if (total < wire::kHeaderSize) return ParseResult::BadLength;
    if (total > size) return ParseResult::Truncated;
    const size_t body = total - wire::kHeaderSize;
    size_t used = 0;
    if (!ReadBody<Table>(packet + wire::kHeaderSize, body, fields, &used) || used != body) {
        Clear(fields);
        return ParseResult::BadLength;
    }
    return ParseResult::Ok;
}

// The layout of each version, chosen once per call; each is a walker of its own.
template <const auto& V20, const auto& V30, class Fields>
size_t Build(ProtocolVersion version, uint32_t commandId, const Fields& fields, uint32_t sequenceId,
             uint8_t* out, size_t capacity) {
    return version == ProtocolVersion::V30 ? BuildWith<V30>(commandId, fields, sequenceId, out, capacity)
                                           : BuildWith<V20>(commandId, fields, sequenceId, out, capacity);
}

template <const auto& V20, const auto& V30, class Fields>
ParseResult Parse(ProtocolVersion version, uint32_t commandId, const uint8_t* packet, size_t size,
                  Fields& fields) {
    return version == ProtocolVersion::V30 ? ParseWith<V30>(commandId, packet, size, fields)
                                           : ParseWith<V20>(commandId, packet, size, fields);
}

// The status report inside a CMPP_DELIVER's content, read from or written to Msg_Content. A 3.0
// report comes in two layouts, told apart by Msg_Length: 71 bytes (Dest_terminal_Id of 32), and
// the 60 of 2.0 (Dest_terminal_Id of 21) that many 3.0 gateways send.
constexpr size_t kReportLength30 = [] {
    size_t length = 0;
    for (const LayoutField& field : kReport30) length += field.width;
    return length;
}();
static_assert(kReportLength30 == 71);

bool ReadReport(ProtocolVersion version, DeliverFields& fields) {
    size_t used = 0;
    const bool wide = version == ProtocolVersion::V30 && fields.Msg_Length >= kReportLength30;
    return wide ? ReadBody<kReport30>(fields.Msg_Content, fields.Msg_Length, fields.Report, &used)
                : ReadBody<kReport20>(fields.Msg_Content, fields.Msg_Length, fields.Report, &used);
}

template <const auto& Table>
bool WriteReport(const ReportFields& report, DeliverFields& sent) {
    const size_t length = EncodedBodyLength<Table>(report);
    if (length == 0) return false;
    std::memset(sent.Msg_Content, 0, sizeof sent.Msg_Content);
    WriteBody<Table>(report, sent.Msg_Content);
    sent.Msg_Length = static_cast<uint8_t>(length);
    return true;
}

}  // namespace

size_t BuildConnect(ProtocolVersion version, const ConnectFields& fields, uint32_t sequenceId, uint8_t* out,
                    size_t capacity) {
    ConnectFields sent = fields;
    sent.Version = VersionByte(version);
    return Build<kConnect, kConnect>(version, wire::kConnect, sent, sequenceId, out, capacity);
}

size_t EncodeSubmit(ProtocolVersion version, const SubmitFields& fields, uint32_t sequenceId, uint8_t* out,
                    size_t capacity) {
    return Build<kSubmit20, kSubmit30>(version, wire::kSubmit, fields, sequenceId, out, capacity);
}

size_t SubmitLength(ProtocolVersion version, const SubmitFields& fields) {
    const size_t body = version == ProtocolVersion::V30 ? EncodedBodyLength<kSubmit30>(fields)
                                                        : EncodedBodyLength<kSubmit20>(fields);
    return body == 0 ? 0 : wire::kHeaderSize + body;
}

size_t BuildDeliverResp(ProtocolVersion version, const DeliverRespFields& fields, uint32_t sequenceId,
                        uint8_t* out, size_t capacity) {
    return Build<kDeliverResp20, kDeliverResp30>(version, wire::kDeliverResp, fields, sequenceId, out,
                                                 capacity);
}

ParseResult ParseConnectResp(ProtocolVersion version, const uint8_t* packet, size_t size,
                             ConnectRespFields& fields) {
    return Parse<kConnectResp20, kConnectResp30>(version, wire::kConnectResp, packet, size, fields);
}

ParseResult ParseSubmitResp(ProtocolVersion version, const uint8_t* packet, size_t size,
                            SubmitRespFields& fields) {
    return Parse<kSubmitResp20, kSubmitResp30>(version, wire::kSubmitResp, packet, size, fields);
}

ParseResult ParseDeliver(ProtocolVersion version, const uint8_t* packet, size_t size, DeliverFields& fields) {
    const ParseResult result = Parse<kDeliver20, kDeliver30>(version, wire::kDeliver, packet, size, fields);
    if (result != ParseResult::Ok || fields.Registered_Delivery == 0) return result;
    // The report fills the start of the content; content bytes after it are left in Msg_Content.
    if (!ReadReport(version, fields)) {
        Clear(fields);
        return ParseResult::BadLength;
    }
    return ParseResult::Ok;
}

ParseResult ParseConnect(const uint8_t* packet, size_t size, ConnectFields& fields) {
    // Both versions share the layout; the Version byte inside tells them apart.
    return ParseWith<kConnect>(wire::kConnect, packet, size, fields);
}

size_t BuildConnectResp(ProtocolVersion version, const ConnectRespFields& fields, uint32_t sequenceId,
                        uint8_t* out, size_t capacity) {
    return Build<kConnectResp20, kConnectResp30>(version, wire::kConnectResp, fields, sequenceId, out,
                                                 capacity);
}

ParseResult ParseSubmit(ProtocolVersion version, const uint8_t* packet, size_t size, SubmitFields& fields) {
    return Parse<kSubmit20, kSubmit30>(version, wire::kSubmit, packet, size, fields);
}

size_t BuildSubmitResp(ProtocolVersion version, const SubmitRespFields& fields, uint32_t sequenceId,
                       uint8_t* out, size_t capacity) {
    return Build<kSubmitResp20, kSubmitResp30>(version, wire::kSubmitResp, fields, sequenceId, out, capacity);
}

size_t BuildDeliver(ProtocolVersion version, const DeliverFields& fields, uint32_t sequenceId, uint8_t* out,
                    size_t capacity) {
    if (fields.Registered_Delivery == 0) {
        return Build<kDeliver20, kDeliver30>(version, wire::kDeliver, fields, sequenceId, out, capacity);
    }
    DeliverFields sent = fields;
    const bool written = version == ProtocolVersion::V30 ? WriteReport<kReport30>(fields.Report, sent)
                                                         : WriteReport<kReport20>(fields.Report, sent);
    if (!written) return 0;
    return Build<kDeliver20, kDeliver30>(version, wire::kDeliver, sent, sequenceId, out, capacity);
}

ParseResult ParseDeliverResp(ProtocolVersion version, const uint8_t* packet, size_t size,
                             DeliverRespFields& fields) {
    return Parse<kDeliverResp20, kDeliverResp30>(version, wire::kDeliverResp, packet, size, fields);
}

}  // namespace brenvik::codec
