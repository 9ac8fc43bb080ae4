// The bench's command line: asking for help or giving a bad option never starts a run.
#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace brenvik::relay::test {
namespace {

TEST(RelayBenchOptions, HelpAndBadOptionsAnswerWithoutRunning) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: brenvik-relay-bench"},
        {{"-h"}, 0, "usage: brenvik-relay-bench"},
        {{"--seconds"}, 2, "--seconds: needs a positive number"},
        {{"--seconds", "ten"}, 2, "--seconds: needs a positive number"},
        {{"--links", "0"}, 2, "--links: needs a positive number"},
        {{"--bogus", "3"}, 2, "--bogus: unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        std::vector<std::string> argv = {BRENVIK_RELAY_BENCH_PATH};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess bench(argv);
        // A full run takes well over this; an answer to the options takes milliseconds.
        EXPECT_EQ(bench.Wait(5000), c.status);
        EXPECT_NE(bench.Output().find(c.output), std::string::npos) << bench.Output();
    }
}

}  // namespace
}  // namespace brenvik::relay::test
