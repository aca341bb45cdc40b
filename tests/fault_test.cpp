// The monitor under hostile conditions: limits it may not raise or read, a
// fake null device, a fork the kernel refuses, closed standard descriptors,
// inherited signal dispositions and masks, and stops and continues of the
// program and of the monitor itself. Every condition is a real one, set up
// with the kernel's own means before or while the unmodified monitor runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "harness.hpp"
#include "kernel.hpp"

using namespace vt;

namespace {

// Soft and hard core-file limits of a process as "soft/hard", from
// /proc/PID/limits ("unlimited" or bytes).
std::string CoreLimits(pid_t pid) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max core file size", 0) == 0) {
            std::istringstream fields(line.substr(std::string("Max core file size").size()));
            std::string soft;
            std::string hard;
            fields >> soft >> hard;
            return soft + "/" + hard;
        }
    }
    return "?";
}

// Descriptor number -> what it leads to, for every open descriptor.
std::map<int, std::string> OpenFds(pid_t pid) {
    std::map<int, std::string> out;
    fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        out[std::atoi(e.path().filename().c_str())] = fs::read_symlink(e.path(), ec).string();
    }
    return out;
}

// The daemon has started its program, written "fork ok" and sleeps in
// sigwait; counters read from now on show only what follows.
bool Settled(const Monitor& m, pid_t daemon) { return !m.Starts().empty() && IdleInSigwait(daemon); }

}  // namespace

// --- Core-file limit -------------------------------------------------------

namespace {

// A monitor that may not raise its hard limit falls back to raising the soft
// limit to the hard one, and starts all the same.
struct CoreCase {
    const char* name;
    rlim_t soft;
    rlim_t hard;
    // What the monitor and every start of the program end up with.
    const char* expected;
    friend std::ostream& operator<<(std::ostream& os, const CoreCase& c) { return os << c.name; }
};

class CoreLimitFallback : public ::testing::TestWithParam<CoreCase> {};

}  // namespace

TEST_P(CoreLimitFallback, SoftRaisedToHardAndInherited) {
    const CoreCase& c = GetParam();
    if (std::string why = UnprivilegedUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    MonitorOptions o;
    o.unprivileged = true;
    o.before_exec = [c] {
        rlimit lim{c.soft, c.hard};
        if (setrlimit(RLIMIT_CORE, &lim) != 0) {
            _exit(125);
        }
    };
    Monitor m(o);
    EXPECT_EQ(m.StarterStatus(), 0) << "start-up must go on";
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    std::istringstream uids(StatusField(d, "Uid"));
    uid_t uid = 0;
    uids >> uid;
    EXPECT_EQ(uid, UnprivilegedUid());
    EXPECT_EQ(CoreLimits(d), c.expected);
    Report first = m.NthReport(1);
    EXPECT_EQ(first["core_soft"] + "/" + first["core_hard"], c.expected);
    ASSERT_TRUE(Send(first.pid(), SIGKILL));
    Report second = m.NthReport(2);
    EXPECT_EQ(second["core_soft"] + "/" + second["core_hard"], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Fault, CoreLimitFallback,
                         ::testing::Values(CoreCase{"FiniteHard", 0, 1 << 20, "1048576/1048576"},
                                           // Granted as 0 and 0: nothing to raise, and no failure.
                                           CoreCase{"ZeroHard", 0, 0, "0/0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A kernel without a security module never refuses the second request: it
// asks for the hard limit already in force. Only a policy refuses it, as a
// container's seccomp profile may; a seccomp filter is that policy here, and
// it refuses reading the limit just as well.
namespace {

struct RefusedCase {
    const char* name;
    CoreLimitCall refused;
    friend std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }
};

class CoreLimitRefused : public ::testing::TestWithParam<RefusedCase> {};

}  // namespace

TEST_P(CoreLimitRefused, EndsWith255BeforeDaemonising) {
    if (!CanUseSeccomp()) {
        GTEST_SKIP() << "seccomp filters cannot be installed here";
    }
    MonitorOptions o;
    o.capture_output = true;
    CoreLimitCall refused = GetParam().refused;
    o.before_exec = [refused] { RefuseCoreLimitCalls(refused); };
    Monitor m(o);
    int status = m.StarterStatus();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(m.Output(), "");
    // A daemon forked before the starter ended would be this process's
    // child by now.
    EXPECT_EQ(Children(getpid()), std::vector<pid_t>{});
    EXPECT_FALSE(fs::exists(m.dir() / "starts"));
}

INSTANTIATE_TEST_SUITE_P(Fault, CoreLimitRefused,
                         ::testing::Values(RefusedCase{"BothRaisesRefused", CoreLimitCall::kChange},
                                           RefusedCase{"ReadRefused", CoreLimitCall::kRead}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Daemonising -----------------------------------------------------------

TEST(Fault, FakeNullDeviceEndsTheDetachedProcess) {
    // A bind mount over /dev/null needs a mount namespace of the test's own.
    if (!CanUseMountNamespace()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN for a private mount namespace";
    }
    MonitorOptions o;
    o.capture_output = true;
    o.before_exec = [] {
        int fd = open("fake_null", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 || close(fd) != 0) {
            _exit(125);
        }
        MountOverInNewNamespace("fake_null", "/dev/null");
    };
    Monitor m(o);
    EXPECT_EQ(m.StarterStatus(), 0);
    std::optional<int> status = m.DaemonStatus();
    ASSERT_TRUE(status.has_value()) << "no detached process";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    // It kept the starter's descriptors and wrote nothing on them either.
    EXPECT_EQ(m.Output(), "");
    EXPECT_EQ(fs::file_size(m.dir() / "fake_null"), 0U);
    EXPECT_FALSE(fs::exists(m.dir() / "starts"));
    EXPECT_EQ(Children(getpid()), std::vector<pid_t>{});
}

namespace {

class ClosedStdFds : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(ClosedStdFds, AllThreeEndOnTheNullDeviceAndNothingElse) {
    const int closed = GetParam();  // bit n: descriptor n is closed
    MonitorOptions o;
    o.before_exec = [closed] {
        for (int fd = 0; fd < 3; ++fd) {
            if ((closed & (1 << fd)) != 0) {
                close(fd);
            }
        }
    };
    Monitor m(o);
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    const std::map<int, std::string> null3 = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    Report r = m.NthReport(1);
    EXPECT_EQ(OpenFds(d), null3);
    EXPECT_EQ(r["fds"], "0,1,2");
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(r["fd" + std::to_string(fd)], "/dev/null") << "fd " << fd;
    }
}

INSTANTIATE_TEST_SUITE_P(Fault, ClosedStdFds, ::testing::Range(1, 8), [](const auto& info) {
    std::string name = "Closed";
    for (int fd = 0; fd < 3; ++fd) {
        if ((info.param & (1 << fd)) != 0) {
            name += std::to_string(fd);
        }
    }
    return name;
});

// --- A restart whose fork fails --------------------------------------------

TEST(Fault, RestartForkRefusedLeavesTheMonitorUpWithNoProgram) {
    if (std::string why = UnprivilegedUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    Monitor m({.trace = true, .unprivileged = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Report first = m.NthReport(1);
    // Only the monitor's own forks are refused; nothing else of the test is
    // affected.
    ASSERT_TRUE(HoldBackForks(d, true));
    ASSERT_TRUE(Send(first.pid(), SIGKILL));
    // Standard error is unbuffered: its line comes in two writes, the text
    // and then the line end.
    const std::vector<std::string> lines = {"1:fork ok", "1:child exit by signal:9", "2:fork error"};
    Eventually([&] { return m.DaemonLines() == lines; });
    ASSERT_EQ(m.DaemonLines(), lines);
    ASSERT_TRUE(Eventually([&] { return IdleInSigwait(d); }));
    EXPECT_EQ(ChildList(d), std::vector<pid_t>{});

    // Even with room for a fork again, a later SIGCHLD starts nothing and
    // writes nothing: the start is never tried again.
    ASSERT_TRUE(HoldBackForks(d, false));
    uint64_t switches = ContextSwitches(d);
    ASSERT_TRUE(Send(d, SIGCHLD));
    ASSERT_TRUE(TookSignalSince(d, switches));
    EXPECT_EQ(m.DaemonLines(), lines);
    EXPECT_EQ(ChildList(d), std::vector<pid_t>{});
    EXPECT_EQ(m.Starts().size(), 1U);
    EXPECT_TRUE(Alive(d));
}

// --- Inherited signal dispositions and masks -------------------------------

TEST(Fault, IgnoredChildSignalMeansNoRestartAndNoLine) {
    MonitorOptions o;
    o.before_exec = [] {
        if (signal(SIGCHLD, SIG_IGN) == SIG_ERR) {
            _exit(125);
        }
    };
    Monitor m(o);
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Report first = m.NthReport(1);
    ASSERT_TRUE(Eventually([&] { return Settled(m, d); }));
    EXPECT_NE(StatusBits(d, "SigIgn") & SigBits({SIGCHLD}), 0U);
    EXPECT_NE(first.Bits("sigign") & SigBits({SIGCHLD}), 0U);

    WriteCount writes = OwnWrites(d);
    uint64_t switches = ContextSwitches(d);
    ASSERT_TRUE(Send(first.pid(), SIGKILL));
    // The kernel reaps it at once and signals nobody.
    ASSERT_TRUE(Eventually([&] { return Gone(first.pid()); }));
    EXPECT_TRUE(IdleInSigwait(d));
    EXPECT_EQ(ContextSwitches(d), switches) << "the monitor woke up";
    EXPECT_EQ(OwnWrites(d), writes);
    EXPECT_EQ(ChildList(d), std::vector<pid_t>{});
    EXPECT_EQ(m.Starts().size(), 1U);
}

// --- Stops and continues ---------------------------------------------------

TEST(Fault, StoppedAndContinuedProgramIsLeftAlone) {
    Monitor m;
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Report first = m.NthReport(1);
    ASSERT_TRUE(Eventually([&] { return Settled(m, d); }));
    WriteCount writes = OwnWrites(d);

    for (int sig : {SIGSTOP, SIGCONT}) {
        uint64_t switches = ContextSwitches(d);
        ASSERT_TRUE(Send(first.pid(), sig));
        // Each change raises a SIGCHLD, which the monitor takes.
        ASSERT_TRUE(WaitState(first.pid(), sig == SIGSTOP ? "T" : "S"));
        ASSERT_TRUE(TookSignalSince(d, switches)) << "signal " << sig;
    }
    EXPECT_EQ(OwnWrites(d), writes);
    EXPECT_EQ(ChildList(d), std::vector<pid_t>{first.pid()});
    EXPECT_EQ(m.Starts().size(), 1U);
}

namespace {

// Events that end in the program's death by a signal: the program is started
// again exactly once, and the monitor writes exactly its two lines for it.
struct DeathCase {
    const char* name;
    // Stop the monitor first and continue it after all the events, so that
    // their SIGCHLDs merge into one.
    bool monitor_stopped;
    std::vector<int> events;
    friend std::ostream& operator<<(std::ostream& os, const DeathCase& c) { return os << c.name; }
};

class OneDeath : public ::testing::TestWithParam<DeathCase> {};

}  // namespace

TEST_P(OneDeath, ExactlyOneRestart) {
    const DeathCase& c = GetParam();
    Monitor m;
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Report first = m.NthReport(1);
    ASSERT_TRUE(Eventually([&] { return Settled(m, d); }));
    WriteCount before = OwnWrites(d);

    if (c.monitor_stopped) {
        ASSERT_TRUE(Send(d, SIGSTOP));
        ASSERT_TRUE(WaitState(d, "T"));
    }
    for (int sig : c.events) {
        uint64_t switches = ContextSwitches(d);
        ASSERT_TRUE(Send(first.pid(), sig));
        if (!c.monitor_stopped && sig == SIGKILL) {
            break;  // reaped and restarted at once
        }
        const char* state = sig == SIGSTOP ? "T" : sig == SIGCONT ? "S" : "Z";
        ASSERT_TRUE(WaitState(first.pid(), state)) << "signal " << sig;
        if (!c.monitor_stopped) {
            ASSERT_TRUE(TookSignalSince(d, switches));
        }
    }
    if (c.monitor_stopped) {
        EXPECT_NE(StatusBits(d, "ShdPnd") & SigBits({SIGCHLD}), 0U);
        EXPECT_EQ(m.Starts().size(), 1U);
        ASSERT_TRUE(Send(d, SIGCONT));
    }

    ASSERT_TRUE(m.WaitStarts(2));
    ASSERT_TRUE(Eventually([&] {
        return IdleInSigwait(d) && ChildList(d) == std::vector<pid_t>{m.Starts().back()};
    }));
    EXPECT_EQ(m.Starts().size(), 2U);
    WriteCount after = OwnWrites(d);
    // "child exit by signal:9\n" and "fork ok\n", one write each.
    EXPECT_EQ(after.calls - before.calls, 2U);
    EXPECT_EQ(after.bytes - before.bytes, 23U + 8U);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, OneDeath,
    ::testing::Values(DeathCase{"StoppedThenKilled", false, {SIGSTOP, SIGKILL}},
                      DeathCase{"KilledWhileMonitorStopped", true, {SIGKILL}},
                      DeathCase{"StoppedKilledWhileMonitorStopped", true, {SIGSTOP, SIGKILL}},
                      DeathCase{"StoppedContinuedKilledWhileMonitorStopped", true, {SIGSTOP, SIGCONT, SIGKILL}}),
    [](const auto& info) { return std::string(info.param.name); });
