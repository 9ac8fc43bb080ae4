// The one place where what is known of the links and the engine becomes status, metrics and log
// lines: links up or down and since when, login refusals, the last errors, and the relay's own
// counts per account. Each change of a link's state is logged once, with its reason; a problem
// that repeats unchanged is logged once a minute at most. Links are numbered from 1 in every
// text a person reads, as the simulator numbers its links. Today the sender feeds it by polling LinkUp() and
// counting outcomes; link-state and log callbacks of the library, and its own counters, feed the same
// functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenvik/client.hpp"
#include "sending/minute_ring.h"

namespace brenvik::relay {

struct LinkState {
    bool up = false;      // logged in
    int64_t sinceMs = 0;  // when it last went up or down (0: never seen up)
    std::string lastProblem;
    int64_t openSinceMs = 0;  // the socket open, as LinkUp() reports, since then (0: closed)
    bool known = false;       // its first state is in the history
};

struct AccountCounts {
    std::atomic<uint64_t> submitted{0};  // handed to the library
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> requeued{0};
    std::atomic<uint64_t> unknown{0};
    std::atomic<uint64_t> reports{0};
    std::atomic<uint64_t> mo{0};
    std::atomic<uint64_t> webhookDelivered{0};  // events the receiver took
    std::atomic<uint64_t> webhookSetAside{0};   // events it kept refusing, passed over
    // Per minute for the last hour, indexed by Minutely.
    MinuteRing<4> lastHour;
};

// What the last hour counts per minute: submissions accepted or refused, and status reports
// DELIVRD or not (one per part that asked for one).
enum Minutely : size_t { kMinuteAccepted, kMinuteRefused, kMinuteDelivered, kMinuteUndelivered };

// A link that went up or down, for the status page's history.
struct LinkChange {
    int64_t atMs = 0;
    std::string account;
    int link = 0;  // its index in the account, from 0
    bool up = false;
    std::string problem;  // why it went down, when known
};

struct ProblemRecord {
    int64_t atMs = 0;
    std::string account;
    std::string text;  // never holds a secret
};

class LinkStatus {
public:
    void AddAccount(const std::string& account, int links);
    // A link known to be logged in or not (a login's outcome; later, the library's link-state
    // callback).
    void LinkLoggedIn(const std::string& account, int link, bool up);
    // What LinkUp() (logged in now) says.
    void ObserveOpen(const std::string& account, int link, bool open);
    bool AnyLinkUp(const std::string& account);
    // Shown on the status page; logged too unless the caller logs it in its own words.
    void RecordProblem(const std::string& account, int link, const std::string& text, bool log = true);
    AccountCounts& Counts(const std::string& account);

    struct AccountSnapshot {
        std::string account;
        std::vector<LinkState> links;
        uint64_t submitted = 0, accepted = 0, refused = 0, requeued = 0, unknown = 0, reports = 0, mo = 0;
        uint64_t webhookDelivered = 0, webhookSetAside = 0;
        double ratePerSecond = 0;  // submissions over the last few seconds
    };
    std::vector<AccountSnapshot> Snapshot();
    std::vector<ProblemRecord> Problems();
    // The last link changes, the newest first.
    std::vector<LinkChange> History();
    // Every account's minutes added up, oldest first.
    std::vector<MinuteRing<4>::Minute> LastHour(int64_t nowMs);
    // Every configured link logged in.
    bool AllLinksUp();
    // The library's own counters of every account's links, for /metrics: each group registered
    // while it lives.
    void AddGroup(const std::string& account, const LinkGroup* group);
    void RemoveGroup(const LinkGroup* group);
    std::string LibraryMetrics();

private:
    // What the log last said of a link or an account.
    struct Logged {
        bool downPending = false;  // went down; its reason is logged with the problem that follows
        std::string text;
        int64_t atMs = 0;
    };
    using Lines = std::vector<std::pair<int, std::string>>;  // level and text, logged after unlocking
    struct Account {
        std::vector<LinkState> links;
        std::vector<Logged> logged;  // beside links
        Logged accountLogged;
        std::unique_ptr<AccountCounts> counts = std::make_unique<AccountCounts>();
        int64_t rateMs = 0;
        uint64_t rateSubmitted = 0;
        double rate = 0;
    };
    LinkState* Find(const std::string& account, int link);
    // reasonFollows: the caller records the reason next (RecordProblem), which says "down" with it.
    void SetUp(const std::string& account, int link, bool up, int64_t now, bool reasonFollows, Lines& lines);
    static void Emit(const Lines& lines);

    std::mutex mutex_;
    std::map<std::string, Account> accounts_;
    std::deque<ProblemRecord> problems_;                            // the newest last, a few dozen at most
    std::deque<LinkChange> history_;                                // the newest last, a hundred at most
    std::vector<std::pair<const LinkGroup*, std::string>> groups_;  // with their account label
};

}  // namespace brenvik::relay
