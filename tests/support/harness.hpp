// Test support: start the real monitor as a user would, find the detached
// daemon, observe it and its program from /proc, the probe's reports and
// strace, and kill everything a test started when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "procs.hpp"

namespace vt {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Paths of the binaries under test, set by the build.
const char* MonitorPath();
const char* ProbePath();

// Polls `cond` until it holds or `limit` passes; returns its last value.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

// A signal set as the hexadecimal masks of /proc/PID/status.
uint64_t SigBits(std::initializer_list<int> signals);
// The six signals the monitor takes.
uint64_t MonitoredBits();

struct ProcStat {
    pid_t pid = 0;
    std::string comm;
    char state = '?';
    pid_t ppid = 0;
    pid_t pgid = 0;
    pid_t sid = 0;
    int tty_nr = 0;
};
std::optional<ProcStat> Stat(pid_t pid);
bool Alive(pid_t pid);  // exists and is not a zombie
std::vector<pid_t> Children(pid_t pid);
std::string Wchan(pid_t pid);
// A hexadecimal field of /proc/PID/status, such as "SigBlk" or "ShdPnd".
uint64_t StatusBits(pid_t pid, const std::string& field);
std::string StatusField(pid_t pid, const std::string& field);
// Asleep in sigwait with no signal of its own pending: every signal sent to
// it before this became true has been taken.
bool IdleInSigwait(pid_t pid);
// A signal to one process, or to a whole process group. A target that would
// reach this process, its group or everything (a pid of 0 from a report that
// never came, say) fails the test and nothing is sent.
bool Send(pid_t pid, int sig);
bool SendGroup(pid_t pgid, int sig);
// The process no longer exists, not even as a zombie: it has been reaped.
bool Gone(pid_t pid);
// The real blocked set of a process that may sleep in sigwait (which clears
// the waited signals from SigBlk while it sleeps): stops it with SIGSTOP,
// reads SigBlk and continues it. Not for a traced process.
uint64_t BlockedWhileStopped(pid_t pid);

// A directory of the test's own, removed with everything in it.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What one start of the probe reported.
struct Report {
    std::map<std::string, std::string> fields;
    const std::string& operator[](const std::string& key) const;
    pid_t pid() const;
    std::vector<std::string> argv() const;
    // A signal mask the probe copied from its /proc status ("sigblk",
    // "sigign"), as SigBits gives it.
    uint64_t Bits(const std::string& key) const;
};

// One line the monitor (or its forked copy) wrote on fd 1 or 2, as strace saw
// the bytes.
struct Line {
    pid_t pid;
    int fd;
    std::string text;
    bool operator==(const Line&) const = default;
};

struct MonitorOptions {
    // The monitor's arguments after its own name; empty means the probe
    // alone.
    std::vector<std::string> args{};
    // Set `args` to exactly this vector, with no probe added (for an empty
    // command line).
    bool raw_args = false;
    // Environment beside PATH and the probe's variables, as "NAME=value".
    std::vector<std::string> env{};
    std::string probe_action = "sleep";
    bool probe_brief = false;
    // The starter's working directory; the scratch directory when empty.
    fs::path cwd{};
    // Prepended to the command line, e.g. {"setpriv", "--reuid=65534", ...}.
    std::vector<std::string> wrapper{};
    // Trace the monitor's writes with strace (follows every fork).
    bool trace = false;
    // Runs in the starter after the default set-up (signals default and
    // unblocked, descriptors above 2 closed), just before it executes.
    std::function<void()> before_exec{};
    // argv[0] of the monitor itself; its path when empty.
    std::string argv0{};
    // Execute the monitor with an argument vector of no entries at all
    // (execve with only the null entry); `args`, `argv0` and `wrapper` are
    // not used.
    bool empty_argv = false;
    // Connect the starter's fds 1 and 2 to a pipe that Monitor::Output()
    // reads, as a shell pipe or command substitution would. Not with
    // `trace`: strace would hold the pipe open.
    bool capture_output = false;
    // Another build of the monitor to run; MonitorPath() when empty.
    std::string binary{};
    // Run the monitor as a user who may raise no hard limit and whose forks
    // RLIMIT_NPROC holds back: this process's own user, or UnprivilegedUid()
    // through setpriv when this process is root. Check
    // UnprivilegedUnavailable() first.
    bool unprivileged = false;
};

// The user of MonitorOptions::unprivileged: "nobody" for root, else this
// process's own user.
uid_t UnprivilegedUid();
gid_t UnprivilegedGid();

class Monitor {
public:
    explicit Monitor(MonitorOptions options = {});
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    const fs::path& dir() const { return scratch_.path(); }
    pid_t starter() const { return starter_; }

    // Raw wait status of the process started from the command line (or of
    // the wrapper that runs it); fails the test if it does not end in time.
    // Under trace the starter is strace, which lasts as long as any tracee.
    int StarterStatus(std::chrono::milliseconds limit = 10s);
    // The detached monitor: a session leader adopted by this process. 0 when
    // none appears in time.
    pid_t Daemon(std::chrono::milliseconds limit = 10s);
    // Waits for the detached monitor to end; its raw wait status, or nullopt.
    std::optional<int> DaemonStatus(std::chrono::milliseconds limit = 10s);

    // Pids of the probe's starts so far, in order.
    std::vector<pid_t> Starts() const;
    // Waits for at least `n` starts.
    bool WaitStarts(size_t n, std::chrono::milliseconds limit = 10s) const;
    // The report of the start with this pid (waits for it).
    Report ReportOf(pid_t pid, std::chrono::milliseconds limit = 10s) const;
    // Report of the n-th start, counting from 1.
    Report NthReport(size_t n, std::chrono::milliseconds limit = 10s) const;

    // Everything that reached the pipe of `capture_output` until every
    // writer closed it; nullopt when it is still open after `limit`.
    std::optional<std::string> Output(std::chrono::milliseconds limit = 10s);

    // Lines written on fd 1 and 2, per pid in order (needs trace).
    std::vector<Line> Lines() const;
    // The monitor's own lines as "fd:text".
    std::vector<std::string> DaemonLines();
    bool WaitLines(size_t n, std::chrono::milliseconds limit = 10s);

    // Kills the detached monitor's process group, then every process left
    // to this one; safe to call twice. Fails the test if anything the suite
    // started from this process is still running after that.
    void KillAll();

private:
    MonitorOptions options_;
    Scratch scratch_;
    pid_t starter_ = 0;
    std::optional<int> starter_status_;
    pid_t daemon_ = 0;
    std::optional<int> daemon_status_;
    int output_fd_ = -1;
};

// Kills and reaps every child of this process (the monitor is adopted by it).
void ReapEverything();

}  // namespace vt
