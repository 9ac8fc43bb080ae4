// The Lua scripts the Redis store runs: each is one atomic step on one account's keys, so that a
// step is whole or not at all, in one round trip.
#pragma once

#include <string>
#include <vector>

namespace brenvik::relay::redis_scripts {

enum Script {
    kEnqueue,
    kClaim,
    kSettle,
    kReport,
    kExpire,
    kFind,
    kLeaseRenew,
    kLeaseRelease,
    kHeartbeat,
    kMo,
    kRelease,
    kWithdraw,
    kDue,
    kRecoverUnseen,
    kScriptCount
};

// The sources, in the order of Script.
const std::vector<std::string>& Sources();

}  // namespace brenvik::relay::redis_scripts
