// A stand-alone fake gateway on 127.0.0.1 for a client in another process (the Windows build of
// the login demo under Wine): prints "port N", answers the login and every submission, and exits
// once the client has logged in, submitted and terminated (status 0), or after 60 s (status 1).
#include <cstdio>

#include "support/fake_gateway.h"

int main() {
    using namespace brenvik::test;
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true, 0);
    std::printf("port %u\n", static_cast<unsigned>(gateway.port()));
    std::fflush(stdout);
    bool done = gateway.WaitForCount(kTerminate, 1, 60000);
    size_t logins = gateway.CountOf(kConnect);
    size_t submits = gateway.CountOf(kSubmit);
    std::printf("logins %zu, submissions %zu, terminated %s\n", logins, submits, done ? "yes" : "no");
    return done && logins == 1 && submits == 1 ? 0 : 1;
}
