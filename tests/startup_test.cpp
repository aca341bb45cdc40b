// Start-up as a user sees it: the command line, the core-file limit that the
// program inherits, and the detached daemon.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>

#include "harness.hpp"

using namespace vt;

namespace {

std::string Link(const fs::path& path) {
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    return ec ? "-" : target.string();
}

// fd number -> what it points at.
std::map<int, std::string> OpenFds(pid_t pid) {
    std::map<int, std::string> out;
    fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : fs::directory_iterator(dir)) {
        out[std::stoi(e.path().filename().string())] = Link(e.path());
    }
    return out;
}

// CAP_SYS_RESOURCE in the effective set: being root is not enough, a
// container may withhold it.
bool MayRaiseHardLimits() {
    uint64_t eff = std::strtoull(StatusField(getpid(), "CapEff").c_str(), nullptr, 16);
    return (eff >> 24) & 1;
}

std::string Canonical(const fs::path& p) { return fs::canonical(p).string(); }

// "soft hard" of the "Max core file size" line of /proc/PID/limits.
std::string CoreLimits(pid_t pid) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max core file size", 0) == 0) {
            std::istringstream words(line.substr(18));
            std::string soft, hard;
            words >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return "-";
}

}  // namespace

TEST(Startup, SmokeRestartAfterKill) {
    Monitor m({.trace = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Report first = m.NthReport(1);
    EXPECT_EQ(first["ppid"], std::to_string(d));
    ASSERT_TRUE(Send(first.pid(), SIGKILL));
    Report second = m.NthReport(2);
    EXPECT_NE(second.pid(), first.pid());
    ASSERT_TRUE(m.WaitLines(3));
    EXPECT_EQ(m.DaemonLines(), (std::vector<std::string>{"1:fork ok", "1:child exit by signal:9", "1:fork ok"}));
}

// --- A command line that names no program ---------------------------------

struct NoProgramCase {
    const char* name;
    bool empty_argv;  // execve with no entries at all, else the monitor's name alone
    friend std::ostream& operator<<(std::ostream& os, const NoProgramCase& c) { return os << c.name; }
};

class NoProgram : public testing::TestWithParam<NoProgramCase> {};

TEST_P(NoProgram, Exits255AndStartsNothing) {
    Monitor m({.raw_args = true, .empty_argv = GetParam().empty_argv, .capture_output = true});
    int st = m.StarterStatus();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 255);
    // The starter is reaped: anything it had forked would be our child now.
    EXPECT_EQ(Children(getpid()), std::vector<pid_t>{});
    EXPECT_EQ(m.Output(), std::optional<std::string>(""));
    EXPECT_EQ(m.Starts(), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(Startup, NoProgram,
                         testing::Values(NoProgramCase{"NameAlone", false}, NoProgramCase{"EmptyArgv", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no program the monitor neither touches the core-file limit nor forks
// nor writes: its only system calls of those kinds are the C run time's own.
TEST(Startup, NoProgramMakesNoLimitForkOrWriteCall) {
    Scratch out;
    fs::path file = out.path() / "syscalls";
    Monitor m({.raw_args = true,
               .wrapper = {"strace", "-f", "-qq", "-o", file.string(), "-e",
                           "trace=%process,prlimit64,getrlimit,setrlimit,write,writev,setsid,dup2,dup3"}});
    int st = m.StarterStatus();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 255);
    std::istringstream in(ReadFile(file));
    std::string line;
    std::set<std::string> calls;
    while (std::getline(in, line)) {
        // "PID call(args) = result", the pid padded with blanks
        auto start = line.find_first_not_of(" 0123456789");
        if (start == std::string::npos || line.find('(') == std::string::npos) {
            continue;  // not a call: an exit or signal notice
        }
        calls.insert(line.substr(start, line.find('(') - start));
        EXPECT_EQ(line.find("RLIMIT_CORE"), std::string::npos) << line;
    }
    std::set<std::string> allowed = {"execve", "prlimit64", "exit_group"};
    for (const auto& c : calls) {
        EXPECT_TRUE(allowed.count(c)) << "unexpected call: " << c;
    }
    EXPECT_TRUE(calls.count("exit_group"));
}

// The monitor's own argv[0] is never read, whatever it looks like.
TEST(Startup, OwnNameIsNotRead) {
    for (std::string name : {"-", "--help", "/no/such/monitor", " "}) {
        SCOPED_TRACE(name);
        Monitor m({.argv0 = name});
        int st = m.StarterStatus();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        pid_t d = m.Daemon();
        ASSERT_GT(d, 0);
        Report r = m.NthReport(1);
        EXPECT_EQ(r.argv(), std::vector<std::string>{ProbePath()});
        EXPECT_EQ(r["ppid"], std::to_string(d));
    }
}

// --- Core-file limit -------------------------------------------------------

struct CoreCase {
    const char* name;
    rlim_t soft;
    rlim_t hard;
    friend std::ostream& operator<<(std::ostream& os, const CoreCase& c) { return os << c.name; }
};

class CoreLimit : public testing::TestWithParam<CoreCase> {};

// Whatever core limit the monitor is started with, it and every start of the
// program end with both limits unlimited, where the hard limit may be raised.
TEST_P(CoreLimit, EndsUnlimitedInMonitorAndEveryStart) {
    const CoreCase& c = GetParam();
    if (c.hard != RLIM_INFINITY && !MayRaiseHardLimits()) {
        GTEST_SKIP() << "raising a finite hard limit needs CAP_SYS_RESOURCE (root without it gets the fallback)";
    }
    Monitor m({.before_exec = [c] {
        rlimit lim{c.soft, c.hard};
        if (setrlimit(RLIMIT_CORE, &lim) != 0) {
            _exit(123);
        }
    }});
    int st = m.StarterStatus();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    EXPECT_EQ(CoreLimits(d), "unlimited unlimited");
    Report first = m.NthReport(1);
    EXPECT_EQ(first["core_soft"], "unlimited");
    EXPECT_EQ(first["core_hard"], "unlimited");
    ASSERT_TRUE(Send(first.pid(), SIGKILL));
    Report second = m.NthReport(2);
    EXPECT_EQ(second["core_soft"], "unlimited");
    EXPECT_EQ(second["core_hard"], "unlimited");
}

INSTANTIATE_TEST_SUITE_P(Startup, CoreLimit,
                         testing::Values(CoreCase{"SoftZeroHardUnlimited", 0, RLIM_INFINITY},
                                         CoreCase{"AlreadyUnlimited", RLIM_INFINITY, RLIM_INFINITY},
                                         CoreCase{"BothZeroPrivileged", 0, 0},
                                         CoreCase{"FinitePrivileged", 4096, 1 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Daemonising -----------------------------------------------------------

TEST(Startup, DetachesIntoOwnSessionOnNullDevice) {
    Scratch work;  // a starting directory apart from where the probe reports
    Monitor m({.cwd = work.path()});
    int st = m.StarterStatus();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);

    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    EXPECT_NE(d, m.starter());
    auto s = Stat(d);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sid, d);
    EXPECT_EQ(s->pgid, d);
    EXPECT_EQ(s->tty_nr, 0);
    EXPECT_EQ(s->ppid, getpid());  // adopted: nothing else stands between

    // The session exists before the descriptors are moved; the program is
    // started only after.
    Report r = m.NthReport(1);
    std::map<int, std::string> null3 = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    EXPECT_EQ(OpenFds(d), null3);
    EXPECT_EQ(Link("/proc/" + std::to_string(d) + "/cwd"), Canonical(work.path()));

    EXPECT_EQ(r["ppid"], std::to_string(d));
    EXPECT_EQ(r["pgid"], std::to_string(d));
    EXPECT_EQ(r["sid"], std::to_string(d));
    EXPECT_EQ(r["tty_nr"], "0");
    EXPECT_EQ(r["cwd"], Canonical(work.path()));
    EXPECT_EQ(r["fd0"], "/dev/null");
    EXPECT_EQ(r["fd1"], "/dev/null");
    EXPECT_EQ(r["fd2"], "/dev/null");
    EXPECT_EQ(r["fds"], "0,1,2");
    EXPECT_EQ(r["stdin"], "eof");
}

// A pipe that collects the monitor's stdout and stderr ends while the
// monitor lives on, and has received nothing, not even "fork ok".
TEST(Startup, CollectingPipeEndsEmptyWhileMonitorRuns) {
    Monitor m({.capture_output = true});
    EXPECT_EQ(m.Output(), std::optional<std::string>(""));
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    ASSERT_TRUE(m.WaitStarts(1));
    EXPECT_TRUE(Alive(d));
    EXPECT_TRUE(Alive(m.Starts()[0]));
    int st = m.StarterStatus();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}
