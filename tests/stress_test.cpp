// The monitor over a long run: a program that dies as fast as it starts,
// under a storm of the signals the monitor drops, then the quiet that must
// follow once the program stays up; and the same crash loop under memcheck.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "kernel.hpp"

using namespace vt;

namespace {

// The program has found the "calm" file and sleeps: nothing will die any
// more, and the monitor has handled everything up to that start.
bool CalmedDown(const Monitor& m, pid_t daemon) {
    std::vector<pid_t> starts = m.Starts();
    if (starts.empty() || ChildList(daemon) != std::vector<pid_t>{starts.back()}) {
        return false;
    }
    return Wchan(starts.back()).find("pause") != std::string::npos && IdleInSigwait(daemon);
}

// Spins until none of the monitor's six signals is pending: it has taken
// every one sent so far. Yields rather than sleeps, to keep the storm going.
bool TookEverything(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (((StatusBits(pid, "ShdPnd") | StatusBits(pid, "SigPnd")) & MonitoredBits()) == 0) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

struct Memory {
    uint64_t rss_kb;
    uint64_t private_dirty_kb;
};

// Read while the program sleeps: a child that has just been forked and not
// yet executed shares the monitor's written pages, which then do not count
// as private.
Memory MemoryOf(pid_t pid) { return {RssKb(pid), PrivateDirtyKb(pid)}; }

}  // namespace

TEST(Stress, CrashLoopUnderSignalStormThenIdle) {
    Monitor m({.probe_action = "signal:9", .probe_brief = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    const fs::path calm = m.dir() / "calm";
    // The first restarts touch the monitor's pages for the first time; the
    // memory baseline is taken after them.
    ASSERT_TRUE(m.WaitStarts(100, 60s));
    std::ofstream(calm).flush();
    ASSERT_TRUE(Eventually([&] { return CalmedDown(m, d); }, 30s));
    const Memory early = MemoryOf(d);
    // Back to crashing.
    fs::remove(calm);
    ASSERT_TRUE(Send(m.Starts().back(), SIGKILL));

    // One round sends the five dropped signals once each. Every few rounds
    // a look at the monitor's children: at most one, zombie or not, at every
    // look, since the next start comes only after the reap.
    constexpr int kDropped[] = {SIGHUP, SIGINT, SIGPIPE, SIGALRM, SIGTERM};
    size_t most_children = 0;
    long rounds = 0;
    auto round = [&] {
        for (int sig : kDropped) {
            if (!Send(d, sig)) {
                return false;
            }
        }
        if (++rounds % 16 == 0) {
            most_children = std::max(most_children, ChildList(d).size());
        }
        return true;
    };
    using Clock = std::chrono::steady_clock;

    // A flood, as fast as this process can send. sigwait takes the
    // lowest-numbered pending signal first, so while the five (1 to 15)
    // come faster than the monitor takes them, SIGCHLD (17) waits, and the
    // restarts with it. Under the flood only the monitor's survival, its
    // children and its memory are checked.
    constexpr std::chrono::milliseconds kFlood{1500};
    auto flood_end = Clock::now() + kFlood;
    for (long r = 0; r < 10'000'000 && Clock::now() < flood_end; ++r) {
        ASSERT_TRUE(round()) << "the monitor is gone";
    }

    // A storm the monitor keeps pace with: each round goes out once it has
    // taken everything sent before, SIGCHLD included. The restarts go on all
    // through it: it lasts a few seconds and at least until a good number of
    // restarts, however slow the machine.
    constexpr std::chrono::seconds kStorm{2};
    constexpr size_t kRestarts = 100;
    constexpr std::chrono::seconds kLongest{30};
    const size_t storm_from = m.Starts().size();
    size_t starts = storm_from;
    const auto storm_end = Clock::now() + kStorm;
    const auto deadline = Clock::now() + kLongest;
    for (long r = 0; r < 100'000'000 && Clock::now() < deadline; ++r) {
        ASSERT_TRUE(round()) << "the monitor is gone";
        ASSERT_TRUE(TookEverything(d)) << "signals left pending";
        if (r % 64 == 0) {
            starts = m.Starts().size();
            if (starts >= storm_from + kRestarts && Clock::now() >= storm_end) {
                break;
            }
        }
    }
    EXPECT_GE(starts, storm_from + kRestarts) << "the restarts stalled under the storm";
    EXPECT_TRUE(Alive(d));
    EXPECT_EQ(most_children, 1U);

    // Once the program stays up the monitor does nothing at all: no CPU
    // time, not one wake-up. And all those restarts and signals later it
    // holds no more memory than a few pages of slack.
    std::ofstream(calm).flush();
    ASSERT_TRUE(Eventually([&] { return CalmedDown(m, d); }, 30s));
    const Memory late = MemoryOf(d);
    constexpr uint64_t kSlackKb = 16;
    EXPECT_LE(late.rss_kb, early.rss_kb + kSlackKb) << "after " << rounds << " rounds";
    EXPECT_LE(late.private_dirty_kb, early.private_dirty_kb + kSlackKb) << "after " << rounds << " rounds";

    const pid_t program = m.Starts().back();
    const uint64_t ticks = CpuTicks(d);
    const uint64_t switches = ContextSwitches(d);
    // An observation window, not a wait for anything: whatever it lasts,
    // the counters must not move.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(CpuTicks(d), ticks);
    EXPECT_EQ(ContextSwitches(d), switches);
    // Still the same program, and nothing was started.
    EXPECT_EQ(ChildList(d), std::vector<pid_t>{program});
    EXPECT_TRUE(IdleInSigwait(d));
}

TEST(Stress, MemcheckCleanThroughCrashLoop) {
#ifndef VESK_MONITOR_DYNAMIC_BIN
    GTEST_SKIP() << "no plainly built, dynamically linked monitor here (a sanitizer build cannot run under valgrind)";
#else
    if (!Installed("valgrind")) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    // memcheck follows the daemon's fork by itself; each copy the monitor
    // forks executes the program natively (--trace-children=no), so only
    // the monitor's own code is checked. One log per process.
    MonitorOptions o;
    o.probe_action = "signal:9";
    o.probe_brief = true;
    o.binary = VESK_MONITOR_DYNAMIC_BIN;
    o.wrapper = {"valgrind",
                 "--tool=memcheck",
                 "--trace-children=no",
                 "--error-exitcode=99",
                 "--leak-check=full",
                 "--errors-for-leak-kinds=definite",
                 "--log-file=memcheck.%p"};
    Monitor m(o);
    int status = m.StarterStatus(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid_t d = m.Daemon(60s);
    ASSERT_GT(d, 0);
    ASSERT_TRUE(m.WaitStarts(20, 60s));
    // A signal that ends the monitor by its default action: memcheck
    // reports before it lets the process die.
    ASSERT_TRUE(Send(d, SIGUSR1));
    std::optional<int> end = m.DaemonStatus(60s);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(WIFSIGNALED(*end) && WTERMSIG(*end) == SIGUSR1) << *end;

    // The starter and the daemon ran to their end under memcheck, clean.
    for (pid_t pid : {m.starter(), d}) {
        const std::string log = ReadFile(m.dir() / ("memcheck." + std::to_string(pid)));
        EXPECT_NE(log.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << log;
    }
    // Each copy the monitor forked went on to execute the program: memcheck's
    // preamble in its log and nothing else.
    for (const auto& e : fs::directory_iterator(m.dir())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("memcheck.", 0) != 0 || name == "memcheck." + std::to_string(m.starter()) ||
            name == "memcheck." + std::to_string(d)) {
            continue;
        }
        const std::string log = ReadFile(e.path());
        std::istringstream lines(log);
        std::string line;
        while (std::getline(lines, line)) {
            auto prefix = line.find("== ");
            std::string text = prefix == std::string::npos ? line : line.substr(prefix + 3);
            bool preamble = text.empty() || text.rfind("Memcheck, ", 0) == 0 || text.rfind("Copyright ", 0) == 0 ||
                            text.rfind("Using Valgrind", 0) == 0 || text.rfind("Command: ", 0) == 0 ||
                            text.rfind("Parent PID: ", 0) == 0;
            EXPECT_TRUE(preamble) << name << ":\n" << log;
        }
    }
#endif
}
