// Building and reading CMPP packets in either version: the client's CONNECT, SUBMIT and
// DELIVER_RESP and the gateway's answers, and the gateway's side of the same packets (for the
// simulator). Bytes in, fields out; the layouts are the tables of packet_layouts.h, the code that
// walks them is in field_walker.h.
//
// Every Build/Encode function computes the packet's length first and writes nothing when the
// fields do not fit the version (a text longer than the version's width, a number too large for
// its width, DestUsr_tl outside 1 to 100) or the packet does not fit capacity; then it writes the
// body, Total_Length and Sequence_Id, and Command_Id last. It returns the packet's length, or 0.
//
// Every Parse function reads one packet from the size bytes at packet (the received bytes,
// header included), clears fields first and fills them only on Ok. It reads nothing beyond
// Total_Length or size, and fails when the Command_Id is not the packet's or the lengths do not
// add up to this version's shape: a 30-byte CMPP_CONNECT_RESP on a 3.0 link, a 21-byte
// CMPP_SUBMIT_RESP on 3.0, a 24-byte one on 2.0, a Msg_Length that ends the content anywhere but
// where Total_Length puts it. The Sequence_Id is the header's (wire::ReadU32 at offset 8).
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/packet_fields.h"
#include "protocol/protocol_version.h"

namespace brenvik::codec {

enum class ParseResult : uint8_t {
    Ok,
    Truncated,     // fewer bytes than a header, or than Total_Length says
    WrongCommand,  // the Command_Id is not that of the packet asked for
    BadLength,     // Total_Length or a length inside is not what this version's fields add up to
};

// --- the client's side -------------------------------------------------------------------------

// CMPP_CONNECT (39 bytes in both versions) with the version's Version byte; fields.Version is
// not read.
size_t BuildConnect(ProtocolVersion version, const ConnectFields& fields, uint32_t sequenceId, uint8_t* out,
                    size_t capacity);

// CMPP_SUBMIT: 138 + 21 * DestUsr_tl + Msg_Length bytes on 2.0, 163 + 32 * DestUsr_tl +
// Msg_Length on 3.0 (a one-destination packet of 255 content bytes: 414 and 450).
size_t EncodeSubmit(ProtocolVersion version, const SubmitFields& fields, uint32_t sequenceId, uint8_t* out,
                    size_t capacity);

// The length EncodeSubmit would give the packet, or 0 when the fields do not fit the version.
size_t SubmitLength(ProtocolVersion version, const SubmitFields& fields);

// CMPP_DELIVER_RESP (21 bytes on 2.0, 24 on 3.0), Sequence_Id that of the CMPP_DELIVER answered.
size_t BuildDeliverResp(ProtocolVersion version, const DeliverRespFields& fields, uint32_t sequenceId,
                        uint8_t* out, size_t capacity);

// CMPP_CONNECT_RESP: 30 bytes on 2.0, 33 on 3.0.
ParseResult ParseConnectResp(ProtocolVersion version, const uint8_t* packet, size_t size,
                             ConnectRespFields& fields);

// CMPP_SUBMIT_RESP: 21 bytes on 2.0, 24 on 3.0.
ParseResult ParseSubmitResp(ProtocolVersion version, const uint8_t* packet, size_t size,
                            SubmitRespFields& fields);

// CMPP_DELIVER: 85 + Msg_Length bytes on 2.0, 109 + Msg_Length on 3.0. When Registered_Delivery
// is not 0, the status report in the content is read into fields.Report as well (60 bytes on
// 2.0; on 3.0 71 bytes, or 60 with a Dest_terminal_Id of 21 when Msg_Length is below 71; at the
// start of the content); a content shorter than 60 is BadLength.
ParseResult ParseDeliver(ProtocolVersion version, const uint8_t* packet, size_t size, DeliverFields& fields);

// --- the gateway's side ------------------------------------------------------------------------

// CMPP_CONNECT in either version; fields.Version tells which the client asks for (VersionFromByte).
ParseResult ParseConnect(const uint8_t* packet, size_t size, ConnectFields& fields);

size_t BuildConnectResp(ProtocolVersion version, const ConnectRespFields& fields, uint32_t sequenceId,
                        uint8_t* out, size_t capacity);

ParseResult ParseSubmit(ProtocolVersion version, const uint8_t* packet, size_t size, SubmitFields& fields);

size_t BuildSubmitResp(ProtocolVersion version, const SubmitRespFields& fields, uint32_t sequenceId,
                       uint8_t* out, size_t capacity);

// CMPP_DELIVER. When Registered_Delivery is not 0 the content sent is fields.Report, encoded for
// the version (Msg_Length and Msg_Content are not read); otherwise Msg_Content as it stands.
size_t BuildDeliver(ProtocolVersion version, const DeliverFields& fields, uint32_t sequenceId, uint8_t* out,
                    size_t capacity);

ParseResult ParseDeliverResp(ProtocolVersion version, const uint8_t* packet, size_t size,
                             DeliverRespFields& fields);

}  // namespace brenvik::codec
