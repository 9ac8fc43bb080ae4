// brenvik-bench rows at the rates gateways allow: N links each held to a fixed rate, the library
// (N Clients, or one LinkGroup, fed by one thread) against a reference that serves every link
// from one thread with epoll, both against the same gateway (brenvik-sim, on cores of its own).
#pragma once

#include <cstdint>

#include "link_group_rows.h"

namespace brenvik::bench {

struct PacedSetup {
    int links = 16;
    uint32_t ratePerLink = 100;  // offered to each link, and each library link's maxPerSecond
    bool group = false;          // the library's links as one LinkGroup instead of N Clients
    int seconds = 10;
    int32_t window = 16;
    bool reports = true;    // Registered_Delivery 1: the gateway sends a report for each message
    int32_t sendBurst = 1;  // the library's Options::sendBurst
    bool idle = false;      // nothing offered: what logged-in links cost while they wait
};

// Prints the reference's row and the library's; 0, or 1 when a side could not log in or stalled.
// An idle row prints each side's share of a core, context switches per second and memory per link.
int RunPacedRows(const LinkGroupTarget& target, const PacedSetup& setup);

}  // namespace brenvik::bench
