// Signals sent to the running monitor, and the signal masks of the monitor
// and of the program it starts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "harness.hpp"

using namespace vt;

namespace {

using Lines = std::vector<std::string>;

// glibc keeps 32 and 33 for itself and may catch them; nothing else may be.
const uint64_t kLibcOwn = SigBits({32, 33});

struct Sig {
    const char* name;
    int sig;
    friend std::ostream& operator<<(std::ostream& os, const Sig& s) { return os << s.name; }
};

std::string SigName(const testing::TestParamInfo<Sig>& info) { return info.param.name; }

// Nothing happened to the monitor's one child: the same process runs, it is
// the only start, and the monitor wrote only its first "fork ok".
void ExpectUndisturbed(Monitor& m, pid_t d, pid_t child) {
    EXPECT_TRUE(Alive(child));
    EXPECT_EQ(Children(d), std::vector<pid_t>{child});
    EXPECT_EQ(m.Starts(), std::vector<pid_t>{child});
    EXPECT_EQ(m.DaemonLines(), Lines{"1:fork ok"});
}

}  // namespace

// --- The five dropped signals --------------------------------------------------

class DroppedSignal : public testing::TestWithParam<Sig> {};

// Sent once, and then many times: each is taken (none stays pending) and
// dropped; the monitor and its program are as before and nothing is
// written.
TEST_P(DroppedSignal, TakenAndDroppedOnceAndManyTimes) {
    int sig = GetParam().sig;
    Monitor m({.trace = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    pid_t child = m.NthReport(1).pid();
    ASSERT_TRUE(Eventually([&] { return IdleInSigwait(d); }));
    for (int times : {1, 100}) {
        SCOPED_TRACE(times);
        for (int i = 0; i < times; ++i) {
            ASSERT_TRUE(Send(d, sig));
        }
        ASSERT_TRUE(Eventually([&] { return IdleInSigwait(d); }));
        EXPECT_TRUE(Alive(d));
        EXPECT_EQ(StatusBits(child, "SigPnd") | StatusBits(child, "ShdPnd"), 0u);
        ExpectUndisturbed(m, d, child);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, DroppedSignal,
                         testing::Values(Sig{"Hup", SIGHUP}, Sig{"Int", SIGINT}, Sig{"Pipe", SIGPIPE},
                                         Sig{"Alrm", SIGALRM}, Sig{"Term", SIGTERM}),
                         SigName);

// All five interleaved, in bursts, while the child runs.
TEST(Signals, DroppedSignalsInterleaved) {
    Monitor m({.trace = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    pid_t child = m.NthReport(1).pid();
    for (int round = 0; round < 50; ++round) {
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGPIPE, SIGALRM}) {
            ASSERT_TRUE(Send(d, sig));
        }
    }
    ASSERT_TRUE(Eventually([&] { return IdleInSigwait(d); }));
    ExpectUndisturbed(m, d, child);
}

// A SIGCHLD from outside while the child runs: the reaping call finds
// nothing, so nothing is written and nothing is started.
TEST(Signals, ExternalSigchldWhileChildRunsChangesNothing) {
    Monitor m({.trace = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    pid_t child = m.NthReport(1).pid();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(Send(d, SIGCHLD));
        ASSERT_TRUE(Eventually([&] { return IdleInSigwait(d); }));
    }
    ExpectUndisturbed(m, d, child);
    // The child is still the one it supervises.
    ASSERT_TRUE(Send(child, SIGKILL));
    ASSERT_TRUE(m.WaitLines(3));
    EXPECT_EQ(m.DaemonLines(), (Lines{"1:fork ok", "1:child exit by signal:9", "1:fork ok"}));
}

// --- Signals outside the set ------------------------------------------------------

class OutsideSignal : public testing::TestWithParam<Sig> {};

// The signal's default action ends the monitor, silently; the program runs
// on unsupervised (adopted here, as the subreaper), and nothing starts it
// again when it ends.
TEST_P(OutsideSignal, EndsMonitorAndLeavesProgramRunning) {
    int sig = GetParam().sig;
    Monitor m({.trace = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    pid_t child = m.NthReport(1).pid();
    ASSERT_TRUE(Eventually([&] { return IdleInSigwait(d); }));
    ASSERT_TRUE(Send(d, sig));
    auto st = m.DaemonStatus();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st)) << *st;
    EXPECT_EQ(WTERMSIG(*st), sig);
    EXPECT_EQ(m.DaemonLines(), Lines{"1:fork ok"});

    ASSERT_TRUE(Eventually([&] {
        auto cs = Stat(child);
        return cs && cs->ppid == getpid();
    }));
    EXPECT_TRUE(Alive(child));
    ASSERT_TRUE(Send(child, SIGKILL));
    int cst = 0;
    ASSERT_EQ(waitpid(child, &cst, 0), child);
    EXPECT_TRUE(WIFSIGNALED(cst) && WTERMSIG(cst) == SIGKILL);
    EXPECT_EQ(m.Starts(), std::vector<pid_t>{child});
    // No line from anyone after the end.
    EXPECT_EQ(m.DaemonLines(), Lines{"1:fork ok"});
}

INSTANTIATE_TEST_SUITE_P(Signals, OutsideSignal,
                         testing::Values(Sig{"Kill", SIGKILL}, Sig{"Quit", SIGQUIT}, Sig{"Usr1", SIGUSR1},
                                         Sig{"Usr2", SIGUSR2}, Sig{"Segv", SIGSEGV}, Sig{"Abrt", SIGABRT},
                                         Sig{"Rtmin", 34}),
                         SigName);

// A signal ignored when the monitor was started stays ignored in the monitor
// and in the program; the monitor installs no handler of its own. An
// ignored signal of the set is still taken by the wait.
TEST(Signals, IgnoredAtStartStayIgnoredAndNothingIsCaught) {
    Monitor m({.before_exec = [] {
        signal(SIGUSR1, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
    }});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Report first = m.NthReport(1);
    uint64_t ignored = SigBits({SIGUSR1, SIGHUP});
    EXPECT_EQ(StatusBits(d, "SigIgn"), ignored);
    EXPECT_EQ(StatusBits(d, "SigCgt") & ~kLibcOwn, 0u);
    EXPECT_EQ(first.Bits("sigign"), ignored);

    ASSERT_TRUE(Send(d, SIGUSR1));
    ASSERT_TRUE(Send(d, SIGHUP));
    ASSERT_TRUE(Eventually([&] { return IdleInSigwait(d); }));
    EXPECT_TRUE(Alive(d));
    EXPECT_TRUE(Alive(first.pid()));
    EXPECT_EQ(StatusBits(d, "SigPnd") | StatusBits(d, "ShdPnd"), 0u);

    ASSERT_TRUE(Send(first.pid(), SIGKILL));
    EXPECT_EQ(m.NthReport(2).Bits("sigign"), ignored);
}

// --- Signal masks -------------------------------------------------------------------

struct MaskCase {
    const char* name;
    std::vector<int> blocked;  // blocked when the monitor is started
    friend std::ostream& operator<<(std::ostream& os, const MaskCase& c) { return os << c.name; }
};

class Masks : public testing::TestWithParam<MaskCase> {};

// The monitor adds its six to what it was started with; every start of the
// program gets back exactly the mask the monitor was started with.
TEST_P(Masks, MonitorAddsItsSixProgramGetsStartMask) {
    std::vector<int> blocked = GetParam().blocked;
    uint64_t start = 0;
    for (int s : blocked) {
        start |= SigBits({s});
    }
    Monitor m({.before_exec = [blocked] {
        sigset_t set;
        sigemptyset(&set);
        for (int s : blocked) {
            sigaddset(&set, s);
        }
        sigprocmask(SIG_BLOCK, &set, nullptr);
    }});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Report first = m.NthReport(1);
    EXPECT_EQ(first.Bits("sigblk"), start);
    EXPECT_EQ(BlockedWhileStopped(d), start | MonitoredBits());
    ASSERT_TRUE(Eventually([&] { return IdleInSigwait(d); }));

    ASSERT_TRUE(Send(first.pid(), SIGKILL));
    Report second = m.NthReport(2);
    EXPECT_EQ(second.Bits("sigblk"), start);
    EXPECT_EQ(BlockedWhileStopped(d), start | MonitoredBits());
    EXPECT_TRUE(Alive(second.pid()));

    // A blocked signal outside the six, which would end the monitor, waits
    // in vain: it stays pending and the monitor stays up.
    for (int s : blocked) {
        if ((SigBits({s}) & MonitoredBits()) == 0) {
            ASSERT_TRUE(Send(d, s));
            EXPECT_TRUE(Eventually([&] { return (StatusBits(d, "ShdPnd") & SigBits({s})) != 0; })) << s;
        }
    }
    EXPECT_TRUE(Alive(d));
}

INSTANTIATE_TEST_SUITE_P(Signals, Masks,
                         testing::Values(MaskCase{"Empty", {}}, MaskCase{"Usr1", {SIGUSR1}},
                                         MaskCase{"SeveralOutsideTheSet", {SIGUSR1, SIGUSR2, SIGQUIT, 34, 64}},
                                         MaskCase{"SomeOfTheSix", {SIGTERM, SIGCHLD}},
                                         MaskCase{"AllSixAndMore",
                                                  {SIGHUP, SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGWINCH}}),
                         [](const auto& info) { return std::string(info.param.name); });
