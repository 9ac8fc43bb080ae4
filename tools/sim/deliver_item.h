// A CMPP_DELIVER waiting for its link: built elsewhere, numbered and sent by the link's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packets.h"

namespace brenvik::sim {

struct DeliverItem {
    uint8_t bytes[kMaxDeliverLength];
    size_t length = 0;
    bool report = false;
    bool fillDestId = false;  // an MO: Dest_Id becomes the service number the link last used
};

}  // namespace brenvik::sim
