// Test support for the monitor's failure paths and its long-run behaviour.
// The paths are reached through the kernel, as they would be in production:
// a process limit that refuses a fork, a seccomp filter that refuses a
// resource-limit call, a private mount namespace with something else on
// /dev/null. The monitor is observed from /proc only: its own write calls,
// its wake-ups, CPU time and memory, and the children it has at one instant.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vt {

// write/writev calls and bytes made by the process itself. /proc/PID/io also
// adds in every reaped child, so the main thread's own counters are read.
struct WriteCount {
    uint64_t calls = 0;
    uint64_t bytes = 0;
    bool operator==(const WriteCount&) const = default;
};
WriteCount OwnWrites(pid_t pid);

// Voluntary plus involuntary context switches: a process asleep in sigwait
// adds one each time it wakes and sleeps again.
uint64_t ContextSwitches(pid_t pid);
// utime + stime, in clock ticks.
uint64_t CpuTicks(pid_t pid);
// VmRSS and the Private_Dirty of smaps_rollup, in kB.
uint64_t RssKb(pid_t pid);
uint64_t PrivateDirtyKb(pid_t pid);

// The children of `pid`, zombies included, as the kernel lists them in one
// read. Unlike a scan of /proc, which may see a reaped child and its
// successor in one pass, this never shows two children that did not exist
// at the same time.
std::vector<pid_t> ChildList(pid_t pid);

// Sleeps in sigwait and has woken at least once since it showed
// `switches` context switches: a signal sent after that reading has been
// taken and handled.
bool TookSignalSince(pid_t pid, uint64_t switches, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits until /proc shows `pid` in one of `states`, such as "T" or "Z".
bool WaitState(pid_t pid, const std::string& states, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Why the monitor cannot be run with MonitorOptions::unprivileged here;
// empty when it can.
std::string UnprivilegedUnavailable();

// For a monitor run with MonitorOptions::unprivileged: from now on refuse
// every fork it makes, or let them through again. RLIMIT_NPROC is set to 1
// for that process alone: its user always has the monitor itself running, so
// the next process is one too many. The soft limit goes back to the hard one
// to let forks through again. Root's processes are exempt from this limit,
// which is why the monitor must run unprivileged.
bool HoldBackForks(pid_t pid, bool hold);

// An executable of this name is in one of the directories of PATH.
bool Installed(const std::string& program);

// Whether this process may make a private mount namespace and mount in it
// (CAP_SYS_ADMIN, or a user namespace); tried in a throwaway child.
bool CanUseMountNamespace();

// For MonitorOptions::before_exec: moves the calling process into a new
// private mount namespace (inside a user namespace of its own for an
// ordinary user) and bind-mounts `file` over `target`. Exits with
// status 123 when that fails, so a test never runs without it.
void MountOverInNewNamespace(const char* file, const char* target);

// For MonitorOptions::before_exec: a seccomp filter under which every
// request to read (getrlimit, prlimit without a new value) or to change
// (setrlimit, prlimit with a new value) RLIMIT_CORE fails with EPERM, for
// this process and all it starts. Other limits are untouched. Exits with
// status 124 when the filter cannot be installed.
enum class CoreLimitCall { kRead, kChange };
void RefuseCoreLimitCalls(CoreLimitCall which);
// Whether seccomp filters can be installed here (tried in a throwaway
// child).
bool CanUseSeccomp();

}  // namespace vt
