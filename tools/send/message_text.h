// A message text typed in UTF-8, as CMPP content: ASCII as it is (Msg_Fmt 0), anything else as
// big-endian UCS-2 (Msg_Fmt 8).
#pragma once

#include <cstdint>
#include <string>

namespace brenvik::send {

struct MessageContent {
    int32_t msgFmt = 0;
    std::string bytes;
};

// False with a reason for text that is not UTF-8, has characters beyond UCS-2, or does not fit
// one message (140 bytes).
bool EncodeMessageText(const std::string& utf8, MessageContent& content, std::string& error);

}  // namespace brenvik::send
