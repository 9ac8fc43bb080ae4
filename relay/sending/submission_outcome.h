// What the sender does with a claimed submission: hand it to a link, and
// write back what a refused submit or an outcome means for the store and the counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brenvik/client.hpp"
#include "sending/link_status.h"
#include "store/store.h"

namespace brenvik::relay {

// Refusals of the library itself, before anything went out, numbered apart from the gateway's.
inline constexpr int kLibraryRefusalBase = 6000;
// A submission the library could not take now (full window, busy) is tried again after this.
inline constexpr int kWindowFullRetryMs = 200;

int64_t WallClockMs();
int64_t SteadyMs();

// The CMPP_SUBMITs the submission takes: one for raw content; for a text, as many as the library
// splits it into (more than 159 ASCII bytes or 70 UCS-2 characters: 134 bytes or 67 each).
int PartsOf(const Submission& submission);

// Submits the recipient through a Client or a LinkGroup, its userRef the recipient's id.
template <typename Target>
SubmitError SubmitRecipient(Target& target, const Submission& submission,
                            const std::string& defaultServiceId);

// A submit that returned an error: nothing went out, so it is queued again, or refused for good
// when the library will never take it.
void SettleRefusedSubmit(Store& store, AccountCounts& counts, const Submission& submission,
                         SubmitError error);

// A status report received: counted, and in the last hour as delivered or not.
void CountReport(AccountCounts& counts, std::string_view stat);

// A submission's one outcome: accepted, queued again after retryDelayMs (nothing went out),
// unknown (sent and never answered: it may reach the handset) or refused.
void SettleOutcome(Store& store, AccountCounts& counts, const Submission& submission,
                   const SubmitResultView& view, int64_t retryDelayMs);

}  // namespace brenvik::relay
