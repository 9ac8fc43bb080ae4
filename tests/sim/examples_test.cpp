// The example programs, run as an application developer would run them, against brenvik-sim.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <string>

#include "sim_fixture.h"

namespace brenvik::test {
namespace {

struct ProgramRun {
    int status = -1;
    std::string output;
};

ProgramRun RunProgram(const std::string& command) {
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[1024];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, got);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class ExamplesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExamplesTest, RunsAgainstTheSimulatorAndSeesEveryEvent) {
    // The examples use the demo account when BRENVIK_ACCOUNT and BRENVIK_SECRET are not set.
    SimProcess sim({"--account", "901234:brenvik-demo", "--report-delay", "100"});
    ASSERT_NE(sim.port(), 0);
    std::string command = std::string("env -u BRENVIK_ACCOUNT -u BRENVIK_SECRET ") + BRENVIK_EXAMPLES_DIR +
                          "/" + GetParam() + " 127.0.0.1 " + std::to_string(sim.port()) + " 2>&1";
    auto program = std::async(std::launch::async, [&] { return RunProgram(command); });
    ASSERT_TRUE(sim.WaitForOutput("login of account 901234 accepted", 10000));
    sim.Type("mo 13800138000 你好");
    ProgramRun run = program.get();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("result  #1: accepted"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("result  #2: accepted"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("DELIVRD for 13900000000"), std::string::npos) << run.output;
    // The GBK the library delivers, shown as UTF-8 again.
    EXPECT_NE(run.output.find("from 13800138000"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"你好\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("everything arrived as expected"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExamplesTest, ::testing::Values("quickstart", "callbacks"));

}  // namespace
}  // namespace brenvik::test
