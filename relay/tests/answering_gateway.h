// What the tests that count SUBMITs at the gateway start from: a gateway of the tests' own that
// answers every SUBMIT, a temporary folder for the relay's files, and an account on that
// gateway's port. Taken apart where it is made:
//     AnsweringGateway setUp;
//     auto& [gateway, dir, account] = setUp;
#pragma once

#include "relay_fixture.h"
#include "support/fake_gateway.h"

namespace brenvik::relay::test {

struct AnsweringGateway {
    AnsweringGateway() {
        gateway.SetAnswerSubmits(true);
        account.port = gateway.port();
    }
    brenvik::test::FakeGateway gateway;
    TempDir dir;
    AccountSpec account;
};

}  // namespace brenvik::relay::test
