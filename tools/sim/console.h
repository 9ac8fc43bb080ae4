// Commands typed on the simulator's standard input: mo FROM TEXT, stats, help, quit.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "log.h"
#include "server.h"
#include "stats.h"

namespace brenvik::sim {

class Console {
public:
    Console(Server& server, const Stats& stats, Log& log, std::function<void()> quit)
        : server_(server), stats_(stats), log_(log), quit_(std::move(quit)) {}
    ~Console() { Stop(); }
    void Start();
    // Ends the reading thread (it polls, so it never blocks the stop).
    void Stop();
    // One command line; public so the behaviour is the same from any source.
    void Execute(const std::string& line);

private:
    void Run();

    Server& server_;
    const Stats& stats_;
    Log& log_;
    std::function<void()> quit_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace brenvik::sim
