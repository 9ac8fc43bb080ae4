// The texts the relay writes directly instead of through a JSON document (an outcome's event, a
// post's answer): byte for byte what nlohmann::json gives the same document, whatever the
// strings hold, so no reader and no stored event can tell the difference.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/message_input.h"
#include "message_state.h"
#include "sending/gateway_text.h"
#include "store/sqlite/sqlite_store.h"

namespace brenvik::relay::test {
namespace {

using nlohmann::json;

// Strings the direct writer must escape or hand over: quotes, backslashes, control characters,
// UTF-8, bytes that are not UTF-8, DEL, a slash.
const std::vector<std::string> kStrings = {"plain-id-1",
                                           "",
                                           "quote\"back\\slash",
                                           "line\nfeed\ttab\x01",
                                           "\xe4\xb8\xad\xe6\x96\x87",
                                           "bad\xff\xfe",
                                           "del\x7f/slash"};

TEST(RelayWrittenJson, AnOutcomeEventIsTheTextOfItsDocument) {
    for (const std::string& text : kStrings)
        for (int error : {0, 8, 5003}) {
            Submission submission;
            submission.account = "acct-" + text;
            submission.messageId = text;
            submission.to = "+86" + text;
            std::vector<PartResult> parts = {{"12345678901234567890", 0}, {text, error}};
            const State state = error == 0 ? State::Accepted : State::Refused;
            json document = {{"type", "outcome"},         {"account", submission.account},
                             {"message_id", text},        {"to", submission.to},
                             {"state", StateName(state)}, {"at_ms", int64_t{1766660000123}}};
            if (error != 0) document["result"] = error, document["meaning"] = ResultMeaning(error);
            document["parts"] = json::array();
            for (const PartResult& part : parts)
                document["parts"].push_back({{"msg_id", part.msgId}, {"result", part.error}});
            EXPECT_EQ(OutcomeEventText(submission, state, error, parts, 1766660000123), JsonText(document))
                << "id " << json(text).dump(-1, ' ', true, json::error_handler_t::replace) << ", error "
                << error;
        }
}

TEST(RelayWrittenJson, APostsAnswerIsTheTextOfItsDocument) {
    std::vector<EnqueueOutcome> outcomes;
    for (const std::string& text : kStrings) {
        EnqueueOutcome outcome;
        outcome.id = text;
        outcome.created = outcomes.size() % 2 == 0;
        outcome.state = outcomes.size() % 3 == 0 ? State::Queued : State::Delivered;
        outcomes.push_back(outcome);
    }
    json list = json::array();
    for (const EnqueueOutcome& outcome : outcomes)
        list.push_back(
            {{"id", outcome.id}, {"state", StateName(outcome.state)}, {"created", outcome.created}});
    EXPECT_EQ(AcceptedAnswer(outcomes, true), JsonText(json{{"messages", list}}));
    for (size_t i = 0; i < outcomes.size(); ++i)
        EXPECT_EQ(AcceptedAnswer({outcomes[i]}, false), JsonText(list[i])) << i;
}

}  // namespace
}  // namespace brenvik::relay::test
