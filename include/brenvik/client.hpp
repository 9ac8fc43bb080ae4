// The C++ interface: any number of CMPP 2.0 links in one process, each a brenvik::Client on its
// own engine, and brenvik::LinkGroup, several links to one gateway and account behind one
// Submit. Texts go in as UTF-8 and are coded and split here; long incoming messages can be put
// back together. Nothing here throws.
//
// Threads: every link runs on an event loop, one thread serving many links (Options::loopThreads
// of them in the process, links spread over them). Callbacks run on the link's loop thread (and
// on a housekeeping thread for long incoming messages given up after reassemblyTimeout), so a
// callback that takes its time holds up the other links of its loop. A callback may submit
// again; a Submit from a loop thread never waits for a window place (it returns WindowFull at
// once), since the place would come from the loop it holds up. The views
// handed to a callback, or returned by Poll, point into the library's storage and are valid only
// during the callback, or until the next Poll on the same client (a view's DeliveryAck values are
// copies to keep: answer them whenever the delivery is kept). Callbacks run with no lock of
// the library held, so a callback may submit to any client or group. Close called from inside a
// callback (onLinkState and onLog included) returns at once without closing anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brenvik/text.hpp"

namespace brenvik {

// The answer owed to one CMPP_DELIVER under Options::acknowledgeDeliveries = Manual: a small
// value to copy and keep, answered with Client::Acknowledge or LinkGroup::Acknowledge from any
// thread, inside a callback or long after it.
struct DeliveryAck {
    // The connection the DELIVER came on; 0 when the library has answered it already
    // (Automatic), and Acknowledge then does nothing.
    uint64_t connection = 0;
    uint64_t msgId = 0;       // the DELIVER's Msg_Id, as its answer carries it back
    uint32_t sequenceId = 0;  // the DELIVER's Sequence_Id, as its answer carries it back
    int32_t link = 0;         // the link's index in its LinkGroup; 0 for a Client
    bool Pending() const { return connection != 0; }
};

// A message from a handset. With Options::reassemble, the parts of a concatenated message come as
// one view: content is the parts' bodies without their headers, in order; partsReceived is below
// partsTotal when the message was given up after reassemblyTimeout (or to make room) and holds
// only the parts that came.
struct DeliverView {
    std::string_view srcTerminalId;  // the sending handset (up to 32 characters on 3.0)
    uint8_t srcTerminalType = 0;     // 3.0: 0 a real number, 1 a pseudonym
    std::string_view linkId;         // 3.0: the LinkID, else empty
    std::string_view destId;         // the service number it sent to
    std::string_view serviceId;
    std::string_view msgIdHigh;  // upper 32 bits of the gateway's Msg_Id, decimal
    int32_t msgFmt = 0;          // 0 ASCII, 8 UCS-2, 15 GBK ...; content is as received
    bool udhi = false;           // content starts with a user data header (not reassembled)
    std::span<const uint8_t> content;
    uint8_t partsTotal = 1;
    uint8_t partsReceived = 1;
    bool Complete() const { return partsReceived == partsTotal; }
    // One per CMPP_DELIVER that made up the message: one for a message in one part, else one for
    // each part that came (a part the gateway sent twice before the message was whole has both),
    // in the order they came. Each DELIVER has its own answer; Acknowledge(acks) answers them all.
    // Their msgId fields name the message for an application that drops repeats.
    std::span<const DeliveryAck> acks;
};

// A status report on an earlier submission; msgId names the part it reports on (one of the
// PartOutcome::msgId of its SubmitResultView).
struct ReportView {
    std::string_view msgId;  // decimal
    std::string_view stat;   // "DELIVRD" ...
    std::string_view destTerminalId;  // up to 32 characters on 3.0
    std::string_view destId;
    std::string_view submitTime;  // YYMMDDHHMM
    std::string_view doneTime;
    DeliveryAck ack;  // the CMPP_DELIVER that carried the report
};

// What became of one submitted part. error: 0 accepted by the gateway, another gateway Result
// (2.0: the byte as a signed number; 3.0: 1 to 255, or 5008 for a Result above 255), or 5001
// (not stored: the window stayed full), 5002 (not sent), 5003 (no answer within responseTimeout
// of the write that sent it, or still outstanding at Close).
struct PartOutcome {
    int32_t error = 0;
    // The gateway's Result as sent (a byte on 2.0, four bytes on 3.0) when a CMPP_SUBMIT_RESP
    // came; empty when none did, so an answer never reads as one of the codes above.
    std::optional<uint32_t> gatewayResult;
    uint64_t msgId = 0;       // the gateway's Msg_Id when it answered, else 0
    char msgIdText[21] = {};  // the same as decimal text, as status reports carry it; empty if 0
    std::string_view MsgIdText() const { return msgIdText; }
};

// The one outcome of a Submit or SubmitText, once every part has its own.
struct SubmitResultView {
    int64_t userRef = 0;  // as given to the submit
    int32_t error = 0;    // 0 when every part was accepted, else the first part's non-zero error
    std::string_view destTerminalId;
    std::span<const PartOutcome> parts;  // one per part, in order
};

// Poll's result: nothing within the time-out, or one event.
using Event = std::variant<std::monostate, DeliverView, ReportView, SubmitResultView>;

// What a link is doing, as Options::onLinkState hears it.
enum class LinkState {
    Connecting,          // a connection attempt begins
    LoggedIn,            // the gateway accepted the login
    Refused,             // the gateway refused the login: see LinkStateView::status
    Lost,                // the link is gone: see LinkStateView::reason
    ReconnectScheduled,  // the next attempt comes after LinkStateView::delay
};
enum class LinkLoss {
    None,
    ClosedByGateway,  // an orderly close from the gateway
    ReadFailed,       // an error or reset while reading
    WriteFailed,      // a write failed, made no progress for 5 s, or was not done 10 s after the
                      // socket filled (a gateway taking a byte now and then)
    ProtocolError,    // bytes that are no CMPP packet, or a login answer of the wrong shape
    Stalled,          // a packet begun and not finished within 30 s
    LoginRefused,     // given up after a refused login
    ConnectFailed,    // the connection could not be made
    LinkTestsUnanswered,  // Options::unansweredLinkTests link tests in a row went unanswered
    // The login was answered in the other CMPP version's shape (a 33-byte CMPP_CONNECT_RESP to a
    // 2.0 login, a 30-byte one to 3.0): the gateway speaks the other version. status holds the
    // Status read in that shape.
    OtherVersion,
    LoginUnanswered,  // no answer to the login within 3 s: nothing else may go out on the link
};
struct LinkStateView {
    int link = 0;  // the link's index in its LinkGroup; 0 for a Client
    LinkState state = LinkState::Connecting;
    int status = -1;  // LoggedIn and Refused: the Status byte as the gateway sent it, 0 to 255;
                      // Lost for OtherVersion: the Status in that version's shape
    std::string_view statusText;  // its meaning, for Refused
    LinkLoss reason = LinkLoss::None;
    std::chrono::milliseconds delay{0};  // ReconnectScheduled: how long until the next attempt
};
const char* ToString(LinkState state);
const char* ToString(LinkLoss reason);
// The meaning of a CMPP_CONNECT_RESP Status byte.
const char* LoginStatusText(int status);

enum class LogLevel { Error, Warning, Info, Debug };
const char* ToString(LogLevel level);

// What a link has done since its object was made (restarts included), read at any time without
// stopping traffic. A LinkGroup sums them over its links.
struct Counters {
    uint64_t submitted = 0;       // stored in the window
    uint64_t accepted = 0;        // answered with Result 0
    uint64_t refused = 0;         // answered with another Result (refusedByResult by Result)
    // Result as the gateway sent it (unsigned: a byte on 2.0, four bytes on 3.0), count;
    // ascending. Results above 255 are listed for the first 16 distinct ones a link saw; refused
    // counts every refusal.
    std::vector<std::pair<uint32_t, uint64_t>> refusedByResult;
    uint64_t flowControlled = 0;  // answers with Result 8, retried or not
    uint64_t resent = 0;          // sent again: after a failed write, or after Result 8
    uint64_t timedOut = 0;        // 5003
    uint64_t unsent = 0;          // 5002
    uint64_t reports = 0;
    std::vector<std::pair<std::string, uint64_t>> reportsByStat;  // Stat, count; by Stat
    uint64_t mo = 0;
    uint64_t logins = 0;
    uint64_t loginsRefused = 0;
    uint64_t reconnects = 0;
    uint64_t linkTestsSent = 0;
    uint64_t linkTestsAnswered = 0;
    // From a submission's write to its answer, over the last minute: the median and 99th
    // percentile as the upper bound of their power-of-two bucket, and the largest seen.
    uint64_t responses = 0;
    double responseMedianSeconds = 0;
    double responseP99Seconds = 0;
    double responseMaxSeconds = 0;
    int linksUp = 0;  // logged in now
};

enum class StartResult {
    Accepted,        // logged in
    Refused,         // the gateway answered with a non-zero Status (see StartOutcome::status)
    Unreachable,     // the host could not be resolved or connected to
    TimedOut,        // connected, but no answer to the login in time
    OtherVersion,    // the login was answered in the other CMPP version's shape: see LinkLoss
    InvalidOptions,  // an option out of range; nothing was started
    AlreadyStarted,
    Failed,  // the engine could not start (out of memory, threads)
};
struct StartOutcome {
    StartResult result = StartResult::Failed;
    // The gateway's Status byte when refused, 1 to 255; for OtherVersion, its Status as read in
    // that version's shape.
    int32_t status = 0;
};
const char* ToString(StartResult result);

enum class SubmitError {
    None,
    NotStarted,
    WindowFull,       // no place in the window within the wait
    InvalidArgument,  // empty or too long destination, content too long, out-of-range field
    InvalidText,      // the UTF-8 is not valid
    TooLong,          // more than 255 parts
    Busy,             // too many submissions awaiting their outcome; try again
    EncodeFailed,
    LinkDown,  // LinkGroup: no link is logged in now (a link takes messages only while it is)
};
const char* SubmitErrorText(SubmitError error);

// The CMPP version a link speaks. Every link of a LinkGroup speaks the group's.
enum class CmppVersion { V20, V30 };
const char* ToString(CmppVersion version);  // "2.0", "3.0"

struct Options {
    CmppVersion version = CmppVersion::V20;
    std::string host = "127.0.0.1";  // a name or dotted IPv4 address, resolved at Start
    uint16_t port = 7890;
    std::string account;                       // Source_Addr, 1 to 6 characters
    std::string secret;                        // the shared secret, at most 19 characters
    std::string msgSrc;                        // default Msg_src, at most 11 characters (6 go on the wire)
    std::string srcId;                         // default Src_Id, at most 21 characters
    int32_t window = 16;                       // 1 to 65536 submissions in flight
    // 1 s to 24 h, counted from the write that sent the submission, not from Submit.
    std::chrono::seconds responseTimeout{60};
    // 0 to 100. Nothing goes out on a link until its login is accepted; a wait of a second for
    // it that ends with the link still down counts as a failed send of what waits, so a link
    // that stays down gives its messages up (5002) instead of keeping them until Close.
    int32_t maxRetries = 3;
    enum class Mode { SendAndReceive, ReceiveOnly } mode = Mode::SendAndReceive;
    uint32_t deliverTag = 0;
    // Sends at most this many submissions on this link in any 1000 ms of its millisecond clock,
    // 0 to 1 000 000; 0 for no limit. Anything else makes Start return InvalidOptions. Sends are
    // spaced evenly, one every 1/maxPerSecond s, so a gateway that counts per second sees no
    // burst; one offered while the link is within the rate goes out at once, and sends the
    // application missed in the last 100 ms (a stall of its own) are made up at twice the rate,
    // never closer than half an interval. At exactly the rate no second can carry more, so what
    // such a stall left behind waits at that place of every later second. A submission waiting
    // behind the rate keeps its window place until it is sent, and its responseTimeout starts at
    // that write.
    int64_t maxPerSecond = 0;
    // With maxPerSecond: after a pause, at most this many sends go at once before the spacing
    // resumes, 1 to 1000. The bound of maxPerSecond in any second holds whatever the burst.
    int32_t sendBurst = 1;
    // A submission answered with Result 8 (flow control) is sent again after a short pause,
    // counting against maxRetries, instead of being reported.
    bool retryFlowControl = false;
    // An idle link is tested every 60 s; after this many tests in a row without an answer (at
    // most 100) it is rebuilt. 0: never.
    int32_t unansweredLinkTests = 3;
    // Concatenated incoming messages are handed on whole (see DeliverView).
    bool reassemble = false;
    // When a CMPP_DELIVER (a message or a report) is answered. Automatic: before it is handed on,
    // as the C interface does. Manual: only when the application calls Acknowledge with the
    // view's handle, once it has kept what came; the gateway sends again, on a later connection,
    // whatever was left unanswered when a connection ended, so an acknowledgement for a
    // connection that has since gone does nothing and the DELIVER is handed on anew (drop
    // repeats by Msg_Id). With reassemble, parts wait unanswered in the reassembly, and a part
    // sent again after its message was handed on begins the message anew instead of being
    // dropped (its first DELIVER may never have been answered).
    enum class Acknowledgement { Automatic, Manual } acknowledgeDeliveries = Acknowledgement::Automatic;
    // Manual: deliveries handed on and not yet answered on a link, 1 to 65536. At the bound the
    // link reads nothing more from the gateway (answers to submissions and link tests included)
    // until an acknowledgement frees a place. With reassemble, parts held for their message count
    // too: keep the bound above reassemblySlots times the parts of the longest message expected,
    // or messages are handed on in part after reassemblyTimeout. A link whose link tests go
    // unanswered meanwhile is rebuilt, and what it held unanswered comes again.
    int32_t maxUnacknowledgedDeliveries = 64;
    std::chrono::milliseconds reassemblyTimeout{60000};  // 1 ms to 24 h
    uint32_t reassemblySlots = 8;                        // unfinished messages at once, 1 to 64
    // The threads of the event loops that serve every link of this interface in the process,
    // 1 to 64 (links are spread over them). Read when the loops are made, by the first link to
    // start while none is open; links that start while they run share them whatever they ask.
    // The loops' threads end when the last link closes.
    int32_t loopThreads = 1;
    // Without a callback for a kind, its events wait for Poll.
    std::function<void(const DeliverView&)> onDeliver;
    std::function<void(const ReportView&)> onReport;
    std::function<void(const SubmitResultView&)> onSubmitResult;
    // What the link is doing; on the link's loop thread.
    std::function<void(const LinkStateView&)> onLinkState;
    // One line per event of the link; never the secret, and never message content at Info and
    // above. Without it nothing is logged.
    std::function<void(LogLevel, std::string_view)> onLog;
};

// One short message as the caller codes it; Submit sends it as one CMPP_SUBMIT.
struct Message {
    std::string_view to;               // Dest_terminal_Id, 1 to 21 characters (32 on 3.0)
    std::span<const uint8_t> content;  // at most 255 bytes
    int32_t msgFmt = 0;
    bool udhi = false;
    uint8_t pkTotal = 1;
    uint8_t pkNumber = 1;
    int64_t userRef = 0;
    bool statusReport = false;
    std::string_view serviceId;  // at most 10 characters
    std::string_view srcId;      // empty: Options::srcId
    // 3.0 only (ignored on 2.0): the destination's type (0 a real number, 1 a pseudonym), the
    // fee terminal's, and a LinkID of at most 20 characters.
    uint8_t destTerminalType = 0;
    uint8_t feeTerminalType = 0;
    std::string_view linkId;
};

struct TextOptions {
    int64_t userRef = 0;
    bool statusReport = false;
    std::string_view serviceId;
    std::string_view srcId;
    uint8_t destTerminalType = 0;  // 3.0 only, as in Message
    std::string_view linkId;
};

namespace detail {
struct EngineTiming;  // the library's own tests shorten the engine's waits through this
}

class Client {
public:
    explicit Client(Options options, const detail::EngineTiming* timing = nullptr);
    ~Client();  // closes
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Resolves the host, connects and logs in. Whatever the result (but InvalidOptions,
    // AlreadyStarted and Failed), the link stays up and keeps reconnecting until Close.
    StartOutcome Start();
    // Reports what is still in the window (5003) through onSubmitResult, and stops. Idempotent.
    // From inside a callback it returns at once and closes nothing.
    void Close();

    // Stores one message in the window; its outcome comes later as a SubmitResultView.
    SubmitError Submit(const Message& message);
    // Codes a UTF-8 text (ASCII when it is all ASCII, else UCS-2) and sends it as one message, or
    // as concatenated parts when it is longer than one message holds (159 ASCII bytes, 70 UCS-2
    // characters): at most 134 bytes or 67 characters each. One SubmitResultView comes when
    // every part has its outcome. A failure returned here means nothing was sent.
    SubmitError SubmitText(std::string_view to, std::string_view utf8, const TextOptions& options = {});

    // The next event without a callback, waiting at most timeout.
    Event Poll(std::chrono::milliseconds timeout);

    // Answers a delivery left unanswered under Acknowledgement::Manual: writes its
    // CMPP_DELIVER_RESP (Result 0, the DELIVER's Msg_Id and Sequence_Id) on the connection it came
    // on. True once written; false when it was answered before, its connection has been replaced
    // (the gateway sends the DELIVER again), the link could not write it (it is then rebuilt), the
    // handle is of another client, or the client is closed. A DELIVER the gateway sent again on
    // its connection before it was answered comes with an equal handle: one answer serves both
    // copies, and the second Acknowledge returns false. From any thread, callbacks included.
    bool Acknowledge(const DeliveryAck& ack);
    // Each of them (a reassembled message's parts, or a batch kept together): how many were
    // written. The answers of one connection go out together, in one write for up to 64.
    int Acknowledge(std::span<const DeliveryAck> acks);
    // Deliveries handed on and not yet answered on the link now.
    int32_t UnacknowledgedDeliveries() const;

    // Free places in the submit window now.
    int32_t FreeWindow() const;
    Counters GetCounters() const;
    // The counters in the Prometheus text format, each series labelled link="0" and with
    // labels (for example account="901234"), ready to publish as they stand.
    std::string Metrics(std::string_view labels = {}) const;
    // Logged in now: the gateway accepted the link's last login and the link has not been lost
    // since.
    bool LinkUp() const;

    struct Impl;

private:
    friend class LinkGroup;  // its links share one numbering of long-message references
    std::unique_ptr<Impl> impl_;
};

// Links to one gateway and account. Messages go round the logged-in links that have a free place
// in their window, each on the next such link after the previous message's, so they spread evenly
// and a link that falls behind or breaks has its share taken by the others; a placement costs the
// same whatever the number of links and of submitting threads. Only when no link has a place does
// Submit wait, on one open link, as Client::Submit does. With
// onSubmitResult given, a message that a broken link gave up unsent (ERR_SEND_FAILED, 5002) is
// placed on another logged-in link by the group's own thread; a text is not, since some of its
// parts may already be at the gateway. Each message gets one outcome, whatever link carried it.
// Only logged-in links take messages: with none, Submit returns LinkDown. Without
// onSubmitResult, Poll each Link(i).
class LinkGroup {
public:
    // links clients of the same options (their callbacks are the group's), 1 to 64; with
    // another count the group has no links and Start returns one InvalidOptions.
    LinkGroup(const Options& options, int links, const detail::EngineTiming* timing = nullptr);
    ~LinkGroup();
    LinkGroup(const LinkGroup&) = delete;
    LinkGroup& operator=(const LinkGroup&) = delete;

    // Starts every link; the outcome of each, in order.
    std::vector<StartOutcome> Start();
    void Close();

    SubmitError Submit(const Message& message);
    SubmitError SubmitText(std::string_view to, std::string_view utf8, const TextOptions& options = {});

    // Answers a delivery through the link that brought it (DeliveryAck::link), as
    // Client::Acknowledge does; false for a link index out of range. A span sorted by link has
    // each link's answers written together.
    bool Acknowledge(const DeliveryAck& ack);
    int Acknowledge(std::span<const DeliveryAck> acks);

    int Links() const;
    Client& Link(int index);
    // Summed over the links (response times over all their answers).
    Counters GetCounters() const;
    // Every link's series, labelled link="i", in the Prometheus text format.
    std::string Metrics(std::string_view labels = {}) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Several groups in one Prometheus exposition (each family once), every group's links with the
// group's labels, for example {&group, "account=\"901234\""}.
std::string Metrics(const std::vector<std::pair<const LinkGroup*, std::string>>& groups);

}  // namespace brenvik
