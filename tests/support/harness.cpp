#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kernel.hpp"
#include "signals.hpp"

namespace vt {

const char* MonitorPath() { return VESK_MONITOR_BIN; }
const char* ProbePath() { return VESK_PROBE_BIN; }

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return cond();
        }
        std::this_thread::sleep_for(1ms);
    }
}

uint64_t SigBits(std::initializer_list<int> signals) {
    uint64_t bits = 0;
    for (int s : signals) {
        bits |= uint64_t{1} << (s - 1);
    }
    return bits;
}

uint64_t MonitoredBits() { return SigBits({SIGHUP, SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD}); }

std::optional<ProcStat> Stat(pid_t pid) {
    std::string all = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto open = all.find('(');
    auto close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    ProcStat st;
    st.pid = pid;
    st.comm = all.substr(open + 1, close - open - 1);
    std::istringstream rest(all.substr(close + 2));
    rest >> st.state >> st.ppid >> st.pgid >> st.sid >> st.tty_nr;
    return st;
}

bool Alive(pid_t pid) {
    auto st = Stat(pid);
    return st && st->state != 'Z' && st->state != 'X';
}

std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> out;
    for (pid_t p : AllPids()) {
        auto st = Stat(p);
        if (st && st->ppid == pid) {
            out.push_back(p);
        }
    }
    return out;
}

std::string Wchan(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/wchan"); }

std::string StatusField(pid_t pid, const std::string& field) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            auto start = line.find_first_not_of(" \t", field.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

uint64_t StatusBits(pid_t pid, const std::string& field) {
    return std::strtoull(StatusField(pid, field).c_str(), nullptr, 16);
}

bool IdleInSigwait(pid_t pid) {
    auto st = Stat(pid);
    if (!st || st->state != 'S' || Wchan(pid).rfind("do_sigtimedwait", 0) != 0) {
        return false;
    }
    uint64_t pending = StatusBits(pid, "ShdPnd") | StatusBits(pid, "SigPnd");
    // Confirm it is still asleep in the wait: the pending masks were read
    // after the state, and a signal taken meanwhile would have woken it (it
    // may be asleep elsewhere by now, e.g. in a traced fork).
    auto again = Stat(pid);
    return (pending & MonitoredBits()) == 0 && again && again->state == 'S' &&
           Wchan(pid).rfind("do_sigtimedwait", 0) == 0;
}

namespace {

// The name of every scratch folder of this process begins with it.
std::string ScratchPrefix() { return "vesk_test." + ThisOwner() + "."; }

bool SendTo(pid_t id, int sig, Target target) {
    int err = SignalChecked(id, sig, target);
    if (err == EINVAL) {
        ADD_FAILURE() << "refused to send signal " << sig << " to " << (target == Target::kGroup ? "group " : "pid ")
                      << id;
    }
    return err == 0;
}

}  // namespace

bool Send(pid_t pid, int sig) { return SendTo(pid, sig, Target::kProcess); }

bool SendGroup(pid_t pgid, int sig) { return SendTo(pgid, sig, Target::kGroup); }

bool Gone(pid_t pid) { return !Stat(pid).has_value(); }

uint64_t BlockedWhileStopped(pid_t pid) {
    if (!Send(pid, SIGSTOP)) {
        return 0;
    }
    bool stopped = Eventually([&] {
        auto st = Stat(pid);
        return st && st->state == 'T';
    });
    EXPECT_TRUE(stopped) << "pid " << pid << " did not stop";
    uint64_t blocked = StatusBits(pid, "SigBlk");
    Send(pid, SIGCONT);
    EXPECT_TRUE(Eventually([&] {
        auto st = Stat(pid);
        return st && st->state != 'T';
    })) << "pid " << pid << " did not continue";
    return blocked;
}

// 65534: "nobody", the kernel's overflow user, on every Linux.
uid_t UnprivilegedUid() { return geteuid() == 0 ? 65534 : geteuid(); }

gid_t UnprivilegedGid() { return geteuid() == 0 ? 65534 : getegid(); }

Scratch::Scratch() {
    std::string tmpl = (fs::temp_directory_path() / (ScratchPrefix() + "XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

Scratch::~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

const std::string& Report::operator[](const std::string& key) const {
    static const std::string missing = "<missing>";
    auto it = fields.find(key);
    return it == fields.end() ? missing : it->second;
}

pid_t Report::pid() const { return std::atoi((*this)["pid"].c_str()); }

uint64_t Report::Bits(const std::string& key) const { return std::strtoull((*this)[key].c_str(), nullptr, 16); }

std::vector<std::string> Report::argv() const {
    std::vector<std::string> out;
    int argc = std::atoi((*this)["argc"].c_str());
    for (int i = 0; i < argc; ++i) {
        const std::string& hex = (*this)["arg" + std::to_string(i)];
        std::string s;
        for (size_t j = 0; j + 1 < hex.size(); j += 2) {
            s += static_cast<char>(std::stoi(hex.substr(j, 2), nullptr, 16));
        }
        out.push_back(s);
    }
    return out;
}

namespace {

void ResetSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
        sigaction(s, &dfl, nullptr);  // fails harmlessly for KILL and STOP
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

int ReapWithin(pid_t pid, std::chrono::milliseconds limit, std::optional<int>& status) {
    if (status) {
        return *status;
    }
    Eventually(
        [&] {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                status = st;
            }
            return status.has_value();
        },
        limit);
    return status.value_or(-1);
}

// Decodes the strings of one strace -xx line: "\x66\x6f" ... in order.
std::string QuotedBytes(const std::string& line) {
    std::string out;
    bool in = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            in = !in;
        } else if (in && line.compare(i, 2, "\\x") == 0 && i + 3 < line.size()) {
            out += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 3;
        }
    }
    return out;
}

// The mark every process started from this test process carries.
MarkFilter OwnMark() { return {VESK_BUILD_DIR, ThisOwner()}; }

// Kills what this process leaves running, and removes its scratch folders,
// if it dies without its clean-up: a crash, a SIGKILL from a time-out,
// Ctrl-C on ctest. The sweeper (vesk_leftovers sweep) reads a pipe whose only
// writer is this process (close-on-exec, so no program started from here
// holds it) and sees it end however this process dies. A program of its own,
// so that whatever kills the test by name (pkill -f fault_test) spares it.
// Started before this process becomes a subreaper, and detached by a double
// fork, so that it is no child of this process for the tests to count or to
// reap.
void StartSweeper() {
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    const MarkFilter mine = OwnMark();
    std::vector<std::string> args = {VESK_LEFTOVERS_BIN, "sweep", mine.build, mine.owner,
                                     (fs::temp_directory_path() / ScratchPrefix()).string()};
    auto argv = CStrings(args);
    int end[2] = {-1, -1};
    if (pipe2(end, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t middle = fork();
    if (middle < 0) {
        throw std::runtime_error("fork failed");
    }
    if (middle == 0) {
        if (fork() != 0) {
            _exit(0);
        }
        // Ctrl-C and a hang-up reach this process group as a whole; the
        // sweeper has to outlive the test process, not die with it. It keeps
        // ctest's output pipe open until it is done, so ctest waits for the
        // sweep.
        for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
            signal(s, SIG_IGN);
        }
        if (dup2(end[0], 0) < 0) {
            _exit(127);
        }
        close_range(3, ~0U, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(end[0]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
}

// Gives `uid` a directory of its own: the unprivileged user may not be able
// to enter the checkout (a 0700 home, a mktemp -d folder), so it runs copies
// of the binaries from there.
fs::path CopyForUser(const fs::path& dir, const std::string& binary, uid_t uid, gid_t gid) {
    fs::path copy = dir / fs::path(binary).filename();
    fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
    if (chown(dir.c_str(), uid, gid) != 0) {
        throw std::runtime_error("chown " + dir.string() + " failed");
    }
    return copy;
}

}  // namespace

Monitor::Monitor(MonitorOptions options) : options_(std::move(options)) {
    StartSweeper();
    // Adopt the detached monitor so that it can be found, reaped and its
    // exit status read.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::string binary = options_.binary.empty() ? MonitorPath() : options_.binary;
    std::string probe = ProbePath();
    if (options_.unprivileged && geteuid() == 0) {
        const uid_t uid = UnprivilegedUid();
        const gid_t gid = UnprivilegedGid();
        binary = CopyForUser(dir(), binary, uid, gid);
        probe = CopyForUser(dir(), probe, uid, gid);
        std::vector<std::string> setpriv = {"setpriv", "--reuid=" + std::to_string(uid),
                                            "--regid=" + std::to_string(gid), "--clear-groups"};
        options_.wrapper.insert(options_.wrapper.begin(), setpriv.begin(), setpriv.end());
    }

    std::vector<std::string> argv = options_.wrapper;
    if (options_.trace) {
        std::vector<std::string> strace = {"strace", "-f", "-ff", "-qq", "-xx", "-s", "4096", "-e",
                                           "trace=write,writev", "-e", "signal=none", "-o",
                                           (dir() / "trace").string()};
        argv.insert(argv.begin(), strace.begin(), strace.end());
    }
    argv.push_back(binary);
    if (options_.args.empty() && !options_.raw_args) {
        argv.push_back(probe);
    } else {
        argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    }
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "VESK_PROBE_DIR=" + dir().string(),
                                    "VESK_PROBE_ACTION=" + options_.probe_action};
    if (options_.probe_brief) {
        env.emplace_back("VESK_PROBE_BRIEF=1");
    }
    const MarkFilter mark = OwnMark();
    for (auto& e : MarkEnv(mark.build, mark.owner)) {
        env.push_back(std::move(e));
    }
#if defined(__SANITIZE_ADDRESS__)
    // In a sanitizer build the monitor and the probe carry the sanitizer run
    // time, which would change what the tests observe: it lowers the
    // core-file limit, catches SIGSEGV, SIGBUS and SIGFPE, and checks for
    // leaks at exit (which fails under strace and changes the exit status).
    // Memory and undefined-behaviour checks stay on.
    const char* runtime = "=disable_coredump=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0";
    env.push_back(std::string("ASAN_OPTIONS") + runtime);
    env.push_back(std::string("UBSAN_OPTIONS") + runtime);
#endif
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    fs::path cwd = options_.cwd.empty() ? dir() : options_.cwd;

    // Everything the starter needs is built before the fork.
    std::string file = argv.front();
    size_t monitor_index = options_.wrapper.size() + (options_.trace ? 13 : 0);
    if (!options_.argv0.empty()) {
        argv[monitor_index] = options_.argv0;
    }
    auto cargv = CStrings(argv);
    auto cenv = CStrings(env);
    // cppcheck-suppress variableScope ; built before the fork with the rest
    char* no_argv[] = {nullptr};
    int out[2] = {-1, -1};
    if (options_.capture_output && pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    starter_ = fork();
    if (starter_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (starter_ == 0) {
        ResetSignals();
        if (options_.capture_output && (dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0)) {
            _exit(120);
        }
        close_range(3, ~0U, 0);
        if (chdir(cwd.c_str()) != 0) {
            _exit(121);
        }
        if (options_.before_exec) {
            options_.before_exec();
        }
        if (options_.empty_argv) {
            execve(binary.c_str(), no_argv, cenv.data());
        } else if (options_.argv0.empty() || monitor_index > 0) {
            execvpe(file.c_str(), cargv.data(), cenv.data());
        } else {
            execve(binary.c_str(), cargv.data(), cenv.data());
        }
        _exit(122);
    }
    if (options_.capture_output) {
        close(out[1]);
        output_fd_ = out[0];
    }
}

Monitor::~Monitor() {
    KillAll();
    if (output_fd_ >= 0) {
        close(output_fd_);
    }
}

std::optional<std::string> Monitor::Output(std::chrono::milliseconds limit) {
    if (output_fd_ < 0) {
        ADD_FAILURE() << "Output() needs capture_output";
        return std::nullopt;
    }
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{output_fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
            return std::nullopt;
        }
        char buf[4096];
        ssize_t n = read(output_fd_, buf, sizeof buf);
        if (n == 0) {
            return got;
        }
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

int Monitor::StarterStatus(std::chrono::milliseconds limit) {
    int st = ReapWithin(starter_, limit, starter_status_);
    EXPECT_TRUE(starter_status_.has_value()) << "the starter did not end";
    return st;
}

pid_t Monitor::Daemon(std::chrono::milliseconds limit) {
    if (daemon_ != 0) {
        return daemon_;
    }
    Eventually(
        [&] {
            for (pid_t p : Children(getpid())) {
                auto st = Stat(p);
                if (p != starter_ && st && st->sid == p) {
                    daemon_ = p;
                    return true;
                }
            }
            return false;
        },
        limit);
    return daemon_;
}

std::optional<int> Monitor::DaemonStatus(std::chrono::milliseconds limit) {
    if (Daemon(limit) == 0) {
        return std::nullopt;
    }
    ReapWithin(daemon_, limit, daemon_status_);
    return daemon_status_;
}

std::vector<pid_t> Monitor::Starts() const {
    std::vector<pid_t> out;
    std::istringstream in(ReadFile(dir() / "starts"));
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(std::atoi(line.c_str()));
    }
    return out;
}

bool Monitor::WaitStarts(size_t n, std::chrono::milliseconds limit) const {
    return Eventually([&] { return Starts().size() >= n; }, limit);
}

Report Monitor::ReportOf(pid_t pid, std::chrono::milliseconds limit) const {
    fs::path file = dir() / ("report." + std::to_string(pid));
    Eventually([&] { return fs::exists(file); }, limit);
    Report r;
    std::istringstream in(ReadFile(file));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            r.fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    EXPECT_FALSE(r.fields.empty()) << "no report from pid " << pid;
    return r;
}

Report Monitor::NthReport(size_t n, std::chrono::milliseconds limit) const {
    if (!WaitStarts(n, limit)) {
        ADD_FAILURE() << "start " << n << " did not happen";
        return {};
    }
    return ReportOf(Starts()[n - 1], limit);
}

std::vector<Line> Monitor::Lines() const {
    std::vector<Line> out;
    std::set<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir())) {
        if (e.path().filename().string().rfind("trace.", 0) == 0) {
            files.insert(e.path());
        }
    }
    for (const auto& file : files) {
        pid_t pid = std::atoi(file.extension().string().c_str() + 1);
        std::map<int, std::string> partial;
        std::istringstream in(ReadFile(file));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("write(", 0) != 0 && line.rfind("writev(", 0) != 0) {
                continue;
            }
            int fd = std::atoi(line.c_str() + line.find('(') + 1);
            if (fd != 1 && fd != 2) {
                continue;
            }
            std::string& buf = partial[fd];
            buf += QuotedBytes(line);
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                out.push_back({pid, fd, buf.substr(0, nl)});
                buf.erase(0, nl + 1);
            }
        }
        for (auto& [fd, rest] : partial) {
            if (!rest.empty()) {
                out.push_back({pid, fd, rest + "<no line end>"});
            }
        }
    }
    return out;
}

std::vector<std::string> Monitor::DaemonLines() {
    std::vector<std::string> out;
    pid_t d = Daemon();
    for (const auto& l : Lines()) {
        if (l.pid == d) {
            out.push_back(std::to_string(l.fd) + ":" + l.text);
        }
    }
    return out;
}

bool Monitor::WaitLines(size_t n, std::chrono::milliseconds limit) {
    return Eventually([&] { return DaemonLines().size() >= n; }, limit);
}

void Monitor::KillAll() {
    if (daemon_ > 0) {
        SendGroup(daemon_, SIGKILL);
    }
    ReapEverything();
    // Every process started from here has been killed and reaped by now, so
    // one that still carries this process's mark got away: a leak.
    const MarkFilter mine = OwnMark();
    std::vector<pid_t> left = FindMarked(mine);
    if (!left.empty()) {
        std::string names;
        for (pid_t p : left) {
            names += "\n  " + Describe(p);
        }
        KillMarked(mine);
        ADD_FAILURE() << "still running after the test had killed and reaped all it started:" << names;
    }
}

void ReapEverything() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (pid_t c : Children(getpid())) {
            auto st = Stat(c);
            if (st && st->sid == c) {
                SendGroup(c, SIGKILL);
            }
            Send(c, SIGKILL);
        }
        pid_t r = waitpid(-1, nullptr, WNOHANG);
        if (r < 0 && errno == ECHILD) {
            return;
        }
        if (r == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
}

}  // namespace vt
