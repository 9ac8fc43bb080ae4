// What every link shares: the settings, the output, the counters, the accounts, the Msg_Id
// numbering and the report scheduler.
#pragma once

#include "accounts.h"
#include "log.h"
#include "options.h"
#include "packets.h"
#include "reports.h"
#include "stats.h"

namespace brenvik::sim {

struct Context {
    const Options& options;
    Log& log;
    Stats& stats;
    Accounts& accounts;
    MsgIdSource& msgIds;
    ReportScheduler& reports;
};

}  // namespace brenvik::sim
