// What comes in from the gateway, turned into store records: status reports (matched to their
// message by Msg_Id in the store, whichever link brought them) and messages from handsets.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "brenvik/client.hpp"
#include "store/store.h"

namespace brenvik::relay {

StatusReport ReportFromView(const ReportView& view);
// Long messages arrive reassembled by the library; the text is decoded to UTF-8 when it can be.
IncomingMessage IncomingFromView(const std::string& account, const DeliverView& view);

// Runs what a thread of the library or of the relay calls back into; an exception that left it
// would end the whole relay, so it ends here, logged.
template <typename Body>
void Guarded(const char* what, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brenvik-relay: %s: %s\n", what, error.what());
    } catch (...) {
        std::fprintf(stderr, "brenvik-relay: %s: an unknown exception\n", what);
    }
}

std::string ToHex(std::span<const uint8_t> bytes);
// False when text is not an even number of hex digits.
bool FromHex(std::string_view text, std::vector<uint8_t>& out);

}  // namespace brenvik::relay
