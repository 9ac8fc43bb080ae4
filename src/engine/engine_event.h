// An event as the engine hands it on: the record the C interface defines, and beside it the
// fields only the C++ layer reads, so nothing is hidden in the caller's fields of the record.
#pragma once

#include <cstdint>

#include "brenvik.h"

namespace brenvik {

struct EngineEvent {
    EventRecord record;
    uint64_t tag = 0;   // a submission's outcome: the reference it was stored with
    // A submission's outcome: whether a CMPP_SUBMIT_RESP came, and its Result as sent (a byte on
    // 2.0, four bytes on 3.0). Only this tells an answer from the library's own 500x codes.
    bool answered = false;
    uint32_t gatewayResult = 0;
    bool udhi = false;  // a delivered message: the CMPP_DELIVER's TP_udhi
    // On a 3.0 link: the whole terminal number (a message's Src_terminal_Id, a report's
    // Dest_terminal_Id, up to 32 characters), its type, and the LinkID.
    char terminalId[33] = {};
    uint8_t terminalType = 0;
    char linkId[21] = {};
    // A CMPP_DELIVER: its Msg_Id and Sequence_Id, and the connection it came on when it is left
    // for the application to answer (0: the library answered it before handing it on).
    uint64_t deliverMsgId = 0;
    uint32_t deliverSequence = 0;
    uint64_t unansweredOn = 0;
};

}  // namespace brenvik
