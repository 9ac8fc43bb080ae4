// What the C++ interface's tests open links with: the login the fake gateway takes, and a short
// text told apart by its userRef.
#pragma once

#include <cstdint>

#include "brenvik/client.hpp"
#include "support/fake_gateway.h"

namespace brenvik::test {

// Each test adds the settings it is about.
inline Options GatewayOptions(const FakeGateway& gateway) {
    Options options;
    options.port = gateway.port();
    options.account = "901234";
    options.secret = "secret";
    return options;
}

inline Message ShortMessage(int64_t userRef) {
    static const uint8_t content[] = {'h', 'i'};
    Message message;
    message.to = "13900000000";
    message.content = content;
    message.userRef = userRef;
    return message;
}

}  // namespace brenvik::test
