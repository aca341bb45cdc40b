// Starting and restarting the program, and the lines the monitor writes
// about it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "harness.hpp"

using namespace vt;

namespace {

using Lines = std::vector<std::string>;

// The NUL-separated strings of /proc/PID/environ.
std::vector<std::string> Environ(pid_t pid) {
    std::string all = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nul = all.find('\0'); nul != std::string::npos; nul = all.find('\0', start)) {
        out.push_back(all.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

// The monitor has handled everything that reached it: its child (if any)
// is reaped and it sleeps in sigwait with nothing pending. A restart would
// already have forked by then.
bool Settled(pid_t daemon, pid_t ended_child) { return Gone(ended_child) && IdleInSigwait(daemon); }

void WriteExecutable(const fs::path& path, const std::string& text, fs::perms perms) {
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

}  // namespace

// --- The program's argument vector ------------------------------------------

struct ArgvCase {
    const char* name;
    // Where the working directory gets the probe ("" for nowhere), and
    // whether as a copy rather than a symlink.
    const char* place;
    bool copy;
    // The monitor's arguments; "@" stands for the probe's absolute path.
    std::vector<std::string> args;
    friend std::ostream& operator<<(std::ostream& os, const ArgvCase& c) { return os << c.name; }
};

class ProgramArgv : public testing::TestWithParam<ArgvCase> {};

// The child gets exactly the monitor's arguments from the program path on,
// at the first start and again at a restart, and the path is taken
// literally, relative to the directory the monitor was started in.
TEST_P(ProgramArgv, PassedExactlyAtEveryStart) {
    const ArgvCase& c = GetParam();
    Scratch work;
    if (*c.place != '\0') {
        fs::path where = work.path() / c.place;
        fs::create_directories(where.parent_path());
        if (c.copy) {
            fs::copy_file(ProbePath(), where);
        } else {
            fs::create_symlink(ProbePath(), where);
        }
    }
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
        if (a == "@") {
            a = ProbePath();
        }
    }
    Monitor m({.args = args, .cwd = work.path()});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Report first = m.NthReport(1);
    EXPECT_EQ(first.argv(), args);
    EXPECT_EQ(first["ppid"], std::to_string(d));
    ASSERT_TRUE(Send(first.pid(), SIGKILL));
    Report second = m.NthReport(2);
    EXPECT_EQ(second.argv(), args);
    EXPECT_EQ(second["ppid"], std::to_string(d));
    EXPECT_EQ(second["cwd"], fs::canonical(work.path()).string());
    fs::path program = *c.place != '\0' ? work.path() / c.place : fs::path(ProbePath());
    EXPECT_TRUE(fs::equivalent("/proc/" + std::to_string(second.pid()) + "/exe", program));
}

INSTANTIATE_TEST_SUITE_P(
    Restart, ProgramArgv,
    testing::Values(
        ArgvCase{"PathAlone", "", false, {"@"}},
        ArgvCase{"ArgumentsUntouched",
                 "",
                 false,
                 {"@", "", "-", "--", "-x", "--help", "a b", " lead", "trail ", "", "tab\there", "new\nline", "é"}},
        ArgvCase{"TrailingEmptyArgument", "", false, {"@", "x", ""}},
        ArgvCase{"DashProgramPath", "-probe", false, {"-probe", "-probe", "--version"}},
        ArgvCase{"BareNameInWorkingDirectory", "probe", false, {"probe", "arg"}},
        ArgvCase{"DotSlash", "probe", false, {"./probe"}},
        ArgvCase{"RelativeCopyInSubdirectory", "sub/probe", true, {"sub/../sub/probe", "1", "2"}},
        ArgvCase{"SpaceInPath", "my probe", false, {"my probe", "my probe"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The environment reaches every start unchanged, odd entries included.
TEST(Restart, EnvironmentPassedUnchanged) {
    std::vector<std::string> extra = {"VESK_T_SPACES=a b  c", "VESK_T_EMPTY=", "VESK_T_EQ=x=y=z", "VESK_T_DUP=1",
                                      "VESK_T_DUP=2", "VESK_T_NOEQUALS", "=leading", "LANG=C.UTF-8"};
    Monitor m({.env = extra});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    auto own = Environ(d);
    ASSERT_GE(own.size(), extra.size());
    EXPECT_EQ(std::vector<std::string>(own.end() - static_cast<long>(extra.size()), own.end()), extra);
    Report first = m.NthReport(1);
    EXPECT_EQ(Environ(first.pid()), own);
    ASSERT_TRUE(Send(first.pid(), SIGKILL));
    Report second = m.NthReport(2);
    EXPECT_EQ(Environ(second.pid()), own);
}

// --- Death by a signal: restart ----------------------------------------------

struct SignalCase {
    const char* name;
    int sig;
    friend std::ostream& operator<<(std::ostream& os, const SignalCase& c) { return os << c.name; }
};

class RestartAfterSignal : public testing::TestWithParam<SignalCase> {};

// Killed twice in a row: each death is reported with the bare signal number
// and followed at once by a new start with the same arguments.
TEST_P(RestartAfterSignal, RestartsEveryTime) {
    int sig = GetParam().sig;
    std::vector<std::string> args = {ProbePath(), "-a", ""};
    Monitor m({.args = args, .trace = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    std::vector<pid_t> pids;
    for (size_t n = 1; n <= 3; ++n) {
        Report r = m.NthReport(n);
        EXPECT_EQ(r.argv(), args);
        EXPECT_EQ(r["ppid"], std::to_string(d));
        pids.push_back(r.pid());
        if (n < 3) {
            ASSERT_TRUE(Send(r.pid(), sig));
        }
    }
    ASSERT_TRUE(Eventually([&] { return Settled(d, pids[1]); }));
    std::string died = "1:child exit by signal:" + std::to_string(sig);
    EXPECT_EQ(m.DaemonLines(), (Lines{"1:fork ok", died, "1:fork ok", died, "1:fork ok"}));
    EXPECT_EQ(m.Starts(), pids);
    EXPECT_EQ(Children(d), std::vector<pid_t>{pids[2]});
}

INSTANTIATE_TEST_SUITE_P(Restart, RestartAfterSignal,
                         testing::Values(SignalCase{"Kill", SIGKILL}, SignalCase{"Segv", SIGSEGV},
                                         SignalCase{"Abrt", SIGABRT}, SignalCase{"Term", SIGTERM},
                                         SignalCase{"Hup", SIGHUP}, SignalCase{"Int", SIGINT},
                                         SignalCase{"Quit", SIGQUIT}, SignalCase{"Usr1", SIGUSR1},
                                         SignalCase{"Bus", SIGBUS}, SignalCase{"Fpe", SIGFPE},
                                         SignalCase{"Pipe", SIGPIPE}, SignalCase{"Alrm", SIGALRM},
                                         SignalCase{"Sys", SIGSYS}, SignalCase{"Rtmin", 34}),
                         [](const auto& info) { return std::string(info.param.name); });

// A crash that leaves a core image is still reported as 11, not 139, and the
// raised limit lets the core file appear, even for a monitor started with a
// soft limit of 0.
TEST(Restart, SegvLeavesCoreFileAndReports11) {
    std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
    if (!pattern.empty() && pattern.back() == '\n') {
        pattern.pop_back();
    }
    if (pattern.empty() || pattern.find_first_of("|/%") != std::string::npos) {
        GTEST_SKIP() << "core_pattern is not a plain relative name: " << pattern;
    }
    Monitor m({.trace = true, .before_exec = [] {
                   rlimit lim{};
                   getrlimit(RLIMIT_CORE, &lim);
                   lim.rlim_cur = 0;
                   setrlimit(RLIMIT_CORE, &lim);
               }});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Report first = m.NthReport(1);
    if (first["core_soft"] != "unlimited") {
        GTEST_SKIP() << "the core limit could only be raised to " << first["core_soft"];
    }
    ASSERT_TRUE(Send(first.pid(), SIGSEGV));
    m.NthReport(2);
    ASSERT_TRUE(Eventually([&] { return Settled(d, first.pid()); }));
    EXPECT_EQ(m.DaemonLines(), (Lines{"1:fork ok", "1:child exit by signal:11", "1:fork ok"}));
    fs::path core = m.dir() / pattern;
    fs::path with_pid = m.dir() / (pattern + "." + std::to_string(first.pid()));
    EXPECT_TRUE(fs::exists(core) || fs::exists(with_pid)) << core;
}

// --- An end by itself: no restart --------------------------------------------

struct ExitCase {
    const char* name;
    int code;
    const char* status;  // the whole wait status word, as written
    friend std::ostream& operator<<(std::ostream& os, const ExitCase& c) { return os << c.name; }
};

class NoRestartAfterExit : public testing::TestWithParam<ExitCase> {};

// The line carries the whole wait status, the program is not started again,
// and the monitor stays up; a later SIGCHLD finds no child and writes nothing.
TEST_P(NoRestartAfterExit, ReportsStatusWordAndStaysIdle) {
    const ExitCase& c = GetParam();
    Monitor m({.probe_action = "exit:" + std::to_string(c.code), .trace = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    ASSERT_TRUE(m.WaitStarts(1));
    pid_t child = m.Starts()[0];
    ASSERT_TRUE(Eventually([&] { return Settled(d, child); }));
    Lines expected = {"1:fork ok", std::string("1:child exit normally:") + c.status};
    EXPECT_EQ(m.DaemonLines(), expected);
    EXPECT_EQ(Children(d), std::vector<pid_t>{});
    EXPECT_EQ(m.Starts().size(), 1u);

    ASSERT_TRUE(Send(d, SIGCHLD));
    ASSERT_TRUE(Eventually([&] { return IdleInSigwait(d); }));
    EXPECT_EQ(m.DaemonLines(), expected);
    EXPECT_EQ(Children(d), std::vector<pid_t>{});
    EXPECT_EQ(m.Starts().size(), 1u);
    // Nothing but the monitor wrote a line (the probe writes none).
    for (const auto& l : m.Lines()) {
        EXPECT_EQ(l.pid, d) << l.fd << ":" << l.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Restart, NoRestartAfterExit,
                         testing::Values(ExitCase{"Code0", 0, "0"}, ExitCase{"Code1", 1, "256"},
                                         ExitCase{"Code3", 3, "768"}, ExitCase{"Code127", 127, "32512"},
                                         ExitCase{"Code255", 255, "65280"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A program that cannot be executed -----------------------------------------

struct ExecCase {
    const char* name;
    std::function<void(const fs::path&)> setup;  // prepares the working directory
    std::string path;
    friend std::ostream& operator<<(std::ostream& os, const ExecCase& c) { return os << c.name; }
};

class ExecFailure : public testing::TestWithParam<ExecCase> {};

// The copy writes "exec error" and exits with -1; the monitor has already
// said "fork ok", reports the status word 65280, starts nothing more and
// stays up.
TEST_P(ExecFailure, ExecErrorThenExitNormallyAndNoRestart) {
    const ExecCase& c = GetParam();
    Scratch work;
    if (c.setup) {
        c.setup(work.path());
    }
    Monitor m({.args = {c.path, "arg"}, .cwd = work.path(), .trace = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Lines expected = {"1:fork ok", "1:child exit normally:65280"};
    ASSERT_TRUE(m.WaitLines(2));
    ASSERT_TRUE(Eventually([&] { return Children(d).empty() && IdleInSigwait(d); }));
    EXPECT_EQ(m.DaemonLines(), expected);
    EXPECT_EQ(m.Starts(), std::vector<pid_t>{});

    // Exactly one other process wrote, one line on fd 2.
    std::vector<Line> others;
    ASSERT_TRUE(Eventually([&] {
        others.clear();
        for (const auto& l : m.Lines()) {
            if (l.pid != d) {
                others.push_back(l);
            }
        }
        return !others.empty();
    }));
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].fd, 2);
    EXPECT_EQ(others[0].text, "exec error");

    ASSERT_TRUE(Send(d, SIGCHLD));
    ASSERT_TRUE(Eventually([&] { return IdleInSigwait(d); }));
    EXPECT_EQ(m.DaemonLines(), expected);
    EXPECT_TRUE(Children(d).empty());
    EXPECT_TRUE(Alive(d));
}

INSTANTIATE_TEST_SUITE_P(
    Restart, ExecFailure,
    testing::Values(
        ExecCase{"Missing", nullptr, "./no-such-program"},
        ExecCase{"EmptyPath", nullptr, ""},
        ExecCase{"Directory", [](const fs::path& w) { fs::create_directory(w / "dir"); }, "dir"},
        ExecCase{"NotExecutable",
                 [](const fs::path& w) {
                     fs::copy_file(ProbePath(), w / "probe");
                     fs::permissions(w / "probe", fs::perms::owner_read | fs::perms::owner_write);
                 },
                 "./probe"},
        // execv runs no shell: a script without "#!" is not executable.
        ExecCase{"ScriptWithoutShebang",
                 [](const fs::path& w) { WriteExecutable(w / "script", "exit 0\n", fs::perms::owner_all); },
                 "./script"},
        ExecCase{"ShebangToMissingInterpreter",
                 [](const fs::path& w) {
                     WriteExecutable(w / "script", "#!/no/such/interpreter\n", fs::perms::owner_all);
                 },
                 "./script"},
        // On PATH (as /usr/bin/true, which would exit 0) but not in the
        // working directory: no PATH search.
        ExecCase{"BareNameOnlyOnPath", nullptr, "true"}),
    [](const auto& info) { return std::string(info.param.name); });
