/*
 * Reads one process's counters from /proc (writes and bytes written by its main thread, context
 * switches, CPU ticks, resident and private dirty memory, children) and polls for process states.
 * It also builds restricted surroundings: a private mount namespace with a bind mount, a seccomp
 * filter that refuses core-limit calls, and an RLIMIT_NPROC hold on another process set as the
 * unprivileged user. Checks for whether a facility works run the set-up in a throwaway child
 * through TriedInChild, so the test process keeps its namespace, credentials and filters.
 * MountOverInNewNamespace and RefuseCoreLimitCalls end the calling process on failure, so they
 * belong only in a forked process.
 */
#include "kernel.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "harness.hpp"

namespace vt {

namespace {

// The value of "key:" in a "key: value" file, as a number (a trailing unit
// such as "kB" is ignored).
uint64_t KeyedNumber(const fs::path& file, const std::string& key) {
    // The first line that starts with the prefix wins, and strtoull skips the leading blanks and
    // stops at the unit: "VmRSS:   1234 kB" gives 1234. A missing key gives 0, which looks the
    // same as a real zero.
    std::istringstream in(ReadFile(file));
    std::string line;
    const std::string prefix = key + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return 0;
}

// One write(2) of the whole value, as a cgroup control file expects.
bool WriteControl(const fs::path& file, const std::string& value) {
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A short write counts as failure, and close still runs either way, so the descriptor is never
    // left open.
    bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    return close(fd) == 0 && ok;
}

fs::path Proc(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// The children file exists only per thread, so ChildList reads the main thread's list and misses
// children forked by other threads; likewise OwnWrites counts only this thread's writes.
fs::path MainThread(pid_t pid) { return Proc(pid) / "task" / std::to_string(pid); }

// Runs `attempt` in a throwaway child; true when it returned true there.
bool TriedInChild(const std::function<bool()>& attempt) {
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // _exit skips exit handlers and the stdio flush the child inherited, so the parent's
        // unwritten buffers are not written twice.
        _exit(attempt() ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool EnterPrivateMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        // Without CAP_SYS_ADMIN: first a user namespace in which this user is
        // itself and may mount, where the kernel lets an ordinary user have
        // one.
        const std::string uid = std::to_string(geteuid());
        const std::string gid = std::to_string(getegid());
        // Only EPERM gets the fallback. The maps map this user onto itself with one entry each,
        // and setgroups must read "deny" before an unprivileged process may write gid_map.
        if (errno != EPERM || unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !WriteControl("/proc/self/setgroups", "deny") ||
            !WriteControl("/proc/self/uid_map", uid + " " + uid + " 1") ||
            !WriteControl("/proc/self/gid_map", gid + " " + gid + " 1")) {
            return false;
        }
    }
    // Private first, so that nothing mounted here propagates back to the
    // namespace the test runs in.
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Drops to UnprivilegedUid() for good when this process is root; an
// ordinary user already is that user.
bool BecomeUnprivileged() {
    if (geteuid() != 0) {
        return true;
    }
    const uid_t uid = UnprivilegedUid();
    const gid_t gid = UnprivilegedGid();
    // Groups and gid are dropped before the uid, because once the uid is no longer 0 the process
    // may no longer change them.
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

sock_filter Stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return BPF_JUMP(code, k, jt, jf); }

// Offset of argument n's low 32 bits in seccomp_data; on little-endian x86_64 the high half
// follows 4 bytes later: ArgLow(2) is 16 + 16 = 32 and ArgHigh(2) is 36.
constexpr uint32_t ArgLow(uint32_t n) { return offsetof(seccomp_data, args) + sizeof(uint64_t) * n; }
constexpr uint32_t ArgHigh(uint32_t n) { return ArgLow(n) + 4; }

bool InstallCoreLimitFilter(bool refuse_read, bool refuse_change) {
#if defined(__x86_64__)
    const uint32_t allow = SECCOMP_RET_ALLOW;
    const uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    const uint32_t on_read = refuse_read ? deny : allow;
    const uint32_t on_change = refuse_change ? deny : allow;
    const uint32_t core = RLIMIT_CORE;
    // Trace: prlimit64(0, RLIMIT_CORE, NULL, &old) matches nr, matches core and skips to the `new`
    // checks, finds both halves zero and returns on_read; any non-null `new` returns on_change.
    // Another architecture, another resource or another call falls through to allow. A deny makes
    // the call fail with EPERM.
    std::array<sock_filter, 25> code = {
        Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        Stmt(BPF_RET | BPF_K, allow),
        Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // prlimit64(pid, resource, new, old): a read when `new` is null.
        Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_prlimit64, 0, 9),
        Stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(1)),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, core, 1, 0),
        Stmt(BPF_RET | BPF_K, allow),
        Stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(2)),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
        Stmt(BPF_LD | BPF_W | BPF_ABS, ArgHigh(2)),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        Stmt(BPF_RET | BPF_K, on_read),
        Stmt(BPF_RET | BPF_K, on_change),
        // getrlimit(resource, old)
        Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrlimit, 0, 4),
        Stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(0)),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, core, 0, 1),
        Stmt(BPF_RET | BPF_K, on_read),
        Stmt(BPF_RET | BPF_K, allow),
        // setrlimit(resource, new)
        Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_setrlimit, 0, 4),
        Stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(0)),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, core, 0, 1),
        Stmt(BPF_RET | BPF_K, on_change),
        Stmt(BPF_RET | BPF_K, allow),
        Stmt(BPF_RET | BPF_K, allow),
    };
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    // No new privileges: lets the filter go on without CAP_SYS_ADMIN.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
    (void)refuse_read;
    (void)refuse_change;
    return false;
#endif
}

}  // namespace

WriteCount OwnWrites(pid_t pid) {
    fs::path io = MainThread(pid) / "io";
    // syscw counts write-type system calls and wchar the bytes passed to them.
    return {KeyedNumber(io, "syscw"), KeyedNumber(io, "wchar")};
}

uint64_t ContextSwitches(pid_t pid) {
    fs::path status = Proc(pid) / "status";
    return KeyedNumber(status, "voluntary_ctxt_switches") + KeyedNumber(status, "nonvoluntary_ctxt_switches");
}

uint64_t CpuTicks(pid_t pid) {
    std::string all = ReadFile(Proc(pid) / "stat");
    // The last ')' is searched because the command name may itself hold spaces or ')'; close + 2
    // skips ") ".
    auto close = all.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // After the command: state, ppid, ... utime is the 12th field, stime
    // the 13th.
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    uint64_t ticks = 0;
    // Index 0 is the state, so i 11 and 12 are utime and stime, in clock ticks; a short line just
    // ends the loop with what was summed.
    for (int i = 0; i < 13 && rest >> field; ++i) {
        if (i >= 11) {
            ticks += std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return ticks;
}

uint64_t RssKb(pid_t pid) { return KeyedNumber(Proc(pid) / "status", "VmRSS"); }

uint64_t PrivateDirtyKb(pid_t pid) { return KeyedNumber(Proc(pid) / "smaps_rollup", "Private_Dirty"); }

std::vector<pid_t> ChildList(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream in(ReadFile(MainThread(pid) / "children"));
    pid_t child = 0;
    while (in >> child) {
        out.push_back(child);
    }
    return out;
}

bool TookSignalSince(pid_t pid, uint64_t switches, std::chrono::milliseconds limit) {
    // `switches` is a snapshot taken before the signal; both must hold: a later switch shows the
    // process ran, and IdleInSigwait shows it is back asleep with nothing of its own pending.
    return Eventually([&] { return ContextSwitches(pid) > switches && IdleInSigwait(pid); }, limit);
}

bool WaitState(pid_t pid, const std::string& states, std::chrono::milliseconds limit) {
    return Eventually(
        [&] {
            // A process that is gone gives no Stat and polling goes on; `states` lists accepted
            // letters, so "T" waits for a stop.
            auto st = Stat(pid);
            return st.has_value() && states.find(st->state) != std::string::npos;
        },
        limit);
}

bool HoldBackForks(pid_t pid, bool hold) {
    // Done in a child because BecomeUnprivileged cannot be undone; the limit stays on `pid` after
    // the child exits. A soft limit of 1 holds back its forks, and hold false raises it back to
    // the hard limit.
    return TriedInChild([pid, hold] {
        rlimit lim{};
        if (!BecomeUnprivileged() || prlimit(pid, RLIMIT_NPROC, nullptr, &lim) != 0) {
            return false;
        }
        lim.rlim_cur = hold ? 1 : lim.rlim_max;
        return prlimit(pid, RLIMIT_NPROC, &lim, nullptr) == 0;
    });
}

std::string UnprivilegedUnavailable() {
    // An empty string means the unprivileged run is possible; an ordinary user is always that user
    // already.
    if (geteuid() != 0) {
        return "";
    }
    if (!Installed("setpriv")) {
        return "needs setpriv (util-linux) to run the monitor as an unprivileged user";
    }
    const fs::path tmp = fs::temp_directory_path();
    // The child drops to the unprivileged user and checks that it may search the temporary
    // directory.
    if (!TriedInChild([&tmp] { return BecomeUnprivileged() && access(tmp.c_str(), X_OK) == 0; })) {
        return "user " + std::to_string(UnprivilegedUid()) + " cannot enter " + tmp.string() +
               ", where the test gives it copies of the binaries to run: point TMPDIR at a folder it can enter";
    }
    return "";
}

bool Installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    // With PATH unset, only the two standard directories are searched.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((fs::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

bool CanUseMountNamespace() { return TriedInChild(&EnterPrivateMountNamespace); }

void MountOverInNewNamespace(const char* file, const char* target) {
    if (!EnterPrivateMountNamespace() || mount(file, target, nullptr, MS_BIND, nullptr) != 0) {
        // Exit codes 123 and 124 let whoever waits for this process tell which set-up failed.
        _exit(123);
    }
}

void RefuseCoreLimitCalls(CoreLimitCall which) {
    if (!InstallCoreLimitFilter(which == CoreLimitCall::kRead, which == CoreLimitCall::kChange)) {
        _exit(124);
    }
}

bool CanUseSeccomp() {
    // A filter that allows everything only shows that one can be installed; it dies with the
    // throwaway child.
    return TriedInChild([] { return InstallCoreLimitFilter(false, false); });
}

}  // namespace vt
