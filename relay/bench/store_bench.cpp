// brenvik-relay-store-bench: the SQLite store alone, without HTTP or links, driven as the relay
// drives it: posters enqueue batches, one sender per account claims and marks each accepted
// (with --reports 1 the gateway's report of each follows a claim later, as reports come behind
// the answers and in among the next ones).
// Prints the rate through the store and the CPU each message costs; checks nothing.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.h"
#include "store/sqlite/sqlite_store.h"

using namespace brenvik::relay;

namespace {

// User and system time of the whole process, summed over its threads, so the store's work and both
// sides of every account are counted. Only the difference between two readings is used.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    long total = 200000;
    int accounts = 4, batch = 500, claim = 256;
    bool reports = false;
    // Options come in pairs, name then value; the bound i + 1 < argc keeps argv[i + 1] inside the
    // arguments.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        long value = std::atol(argv[i + 1]);
        if (option == "--messages")
            total = value;
        else if (option == "--accounts")
            accounts = static_cast<int>(std::max(1L, value));
        else if (option == "--reports")
            reports = value != 0;
        else {
            std::fprintf(stderr,
                         "usage: brenvik-relay-store-bench [--messages N] [--accounts N] [--reports 0|1]\n");
            return 2;
        }
    }
    // Declared before the store and so destroyed after it: the directory outlives the open
    // database.
    test::TempDir dir;
    std::string error;
    auto store = SqliteStore::Open(dir.path() + "/relay.db", error);
    if (!store) {
        std::fprintf(stderr, "brenvik-relay-store-bench: %s\n", error.c_str());
        return 1;
    }
    // accounts is at least 1 by now, so the division is defined. It drops a remainder: 10 messages
    // over 4 accounts make 2 for each.
    const long perAccount = total / accounts;
    std::atomic<long> done{0};
    double cpuBefore = ProcessCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int a = 0; a < accounts; ++a) {
        std::string account = "acct" + std::to_string(a);
        // account is copied because the loop's string ends with each turn while the thread runs
        // on; what is shared by reference lives until the joins below.
        threads.emplace_back([&, account] {
            std::vector<NewMessage> messages(static_cast<size_t>(batch));
            std::vector<EnqueueOutcome> outcomes;
            // Posts whole batches only: a share of 1200 goes in as three batches of 500, which is
            // 1500 messages.
            for (long n = 0; n < perAccount; n += batch) {
                for (int i = 0; i < batch; ++i) {
                    NewMessage& message = messages[static_cast<size_t>(i)];
                    // 8 + 8 + 16 hex digits and the terminator take 33 of the 40 bytes. The last
                    // part is the message's position, so ids within one account differ even where
                    // the random parts repeat.
                    char id[40];
                    // Random ids, as the relay makes them when a poster gives none.
                    std::snprintf(id, sizeof id, "%08x%08x%016lx", std::rand(), std::rand(), n + i);
                    message.id = id;
                    message.account = account;
                    message.to = {"13900000000"};
                    message.body = "bench message";
                }
                // A failed post ends the whole run; otherwise the account's sender would wait for
                // messages that never come.
                if (store->Enqueue(messages, outcomes) != StoreStatus::Ok) std::abort();
            }
        });
        threads.emplace_back([&, account] {
            std::vector<Submission> claimed;
            long mine = 0;
            int64_t msgId = 1000000000000, reported = msgId;
            while (mine < perAccount) {
                if (store->Claim(account, claim, claimed) != StoreStatus::Ok) std::abort();
                if (claimed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Taken before this claim's answers move msgId on, so the report loop stops short
                // of them. With two claims of 256, the first sends no reports, and the second
                // marks its own 256 and then reports ids 1000000000000 to 1000000000255.
                const int64_t answered = msgId;
                for (const Submission& submission : claimed)
                    store->MarkAccepted(submission, {{std::to_string(msgId++), 0}});
                // The reports of the claim before this one.
                for (; reports && reported < answered; ++reported)
                    store->RecordReport(
                        account,
                        StatusReport{std::to_string(reported), "DELIVRD", "2612251200", "2612251201"}, {});
                mine += static_cast<long>(claimed.size());
                done += static_cast<long>(claimed.size());
            }
            // The last claim has no later one to carry its reports, so they go out here.
            for (; reports && reported < msgId; ++reported)
                store->RecordReport(
                    account, StatusReport{std::to_string(reported), "DELIVRD", "2612251200", "2612251201"},
                    {});
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Closed before the clocks are read again, so the time and CPU that closing takes count in the
    // result.
    store->Close();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = ProcessCpuSeconds() - cpuBefore;
    std::printf("brenvik-relay-store-bench: %ld messages, %d accounts, posts of %d, claims of %d%s\n",
                done.load(), accounts, batch, claim, reports ? ", a report for each" : "");
    std::printf("  through the store  %.0f msg/s (%.2f s)\n", static_cast<double>(done) / seconds, seconds);
    // For example, 200000 messages in 4 s of wall time and 6 s of CPU print 50000 msg/s, 30.0 us
    // per message and 1.50 cores.
    std::printf("  CPU                %.1f us per message (%.2f cores)\n",
                1e6 * cpu / static_cast<double>(done), cpu / seconds);
    return 0;
}
