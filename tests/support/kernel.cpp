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
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <sstream>

#include "harness.hpp"

namespace vt {

namespace {

// The value of "key:" in a "key: value" file, as a number (a trailing unit
// such as "kB" is ignored).
uint64_t KeyedNumber(const fs::path& file, const std::string& key) {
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
    bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    return close(fd) == 0 && ok;
}

fs::path Proc(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

fs::path MainThread(pid_t pid) { return Proc(pid) / "task" / std::to_string(pid); }

// Runs `attempt` in a throwaway child; true when it returned true there.
bool TriedInChild(bool (*attempt)()) {
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        _exit(attempt() ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool EnterPrivateMountNamespace() {
    // Private first, so that nothing mounted here propagates back to the
    // namespace the test runs in.
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

sock_filter Stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return BPF_JUMP(code, k, jt, jf); }

constexpr uint32_t ArgLow(uint32_t n) { return offsetof(seccomp_data, args) + sizeof(uint64_t) * n; }
constexpr uint32_t ArgHigh(uint32_t n) { return ArgLow(n) + 4; }

bool InstallCoreLimitFilter(bool refuse_read, bool refuse_change) {
#if defined(__x86_64__)
    const uint32_t allow = SECCOMP_RET_ALLOW;
    const uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    const uint32_t on_read = refuse_read ? deny : allow;
    const uint32_t on_change = refuse_change ? deny : allow;
    const uint32_t core = RLIMIT_CORE;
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
    return {KeyedNumber(io, "syscw"), KeyedNumber(io, "wchar")};
}

uint64_t ContextSwitches(pid_t pid) {
    fs::path status = Proc(pid) / "status";
    return KeyedNumber(status, "voluntary_ctxt_switches") + KeyedNumber(status, "nonvoluntary_ctxt_switches");
}

uint64_t CpuTicks(pid_t pid) {
    std::string all = ReadFile(Proc(pid) / "stat");
    auto close = all.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // After the command: state, ppid, ... utime is the 12th field, stime
    // the 13th.
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    uint64_t ticks = 0;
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
    return Eventually([&] { return ContextSwitches(pid) > switches && IdleInSigwait(pid); }, limit);
}

bool WaitState(pid_t pid, const std::string& states, std::chrono::milliseconds limit) {
    return Eventually(
        [&] {
            auto st = Stat(pid);
            return st.has_value() && states.find(st->state) != std::string::npos;
        },
        limit);
}

PidsCgroup::PidsCgroup() {
    fs::path root;
    std::error_code ec;
    if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs", ec)) {
        root = "/sys/fs/cgroup/pids";  // version 1, a hierarchy of its own
    } else if (ReadFile("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos) {
        root = "/sys/fs/cgroup";  // version 2, pids enabled for children
    } else {
        why_ = "no pids cgroup controller is mounted";
        return;
    }
    // A test process killed before its clean-up (by a time-out, say) leaves
    // its group behind; once that process is gone, so is the group.
    for (const auto& e : fs::directory_iterator(root, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("vesk_test.", 0) == 0 && !fs::exists(Proc(std::atoi(name.c_str() + 10)), ec)) {
            rmdir(e.path().c_str());
        }
    }
    static int serial = 0;
    fs::path path = root / ("vesk_test." + std::to_string(getpid()) + "." + std::to_string(serial++));
    if (!fs::create_directory(path, ec) || ec) {
        why_ = "cannot create " + path.string() + ": " + ec.message();
        return;
    }
    path_ = path;
}

PidsCgroup::~PidsCgroup() {
    if (path_.empty()) {
        return;
    }
    // The processes were killed and reaped before this; the kernel
    // may still be releasing the last of them.
    Eventually([&] { return rmdir(path_.c_str()) == 0 || errno == ENOENT; }, 5s);
}

bool PidsCgroup::SetMax(const std::string& max) { return WriteControl(path_ / "pids.max", max); }

bool PidsCgroup::Add(pid_t pid) { return WriteControl(path_ / "cgroup.procs", std::to_string(pid)); }

bool Installed(const std::string& program) {
    const char* path = std::getenv("PATH");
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
        _exit(123);
    }
}

void RefuseCoreLimitCalls(CoreLimitCall which) {
    if (!InstallCoreLimitFilter(which == CoreLimitCall::kRead, which == CoreLimitCall::kChange)) {
        _exit(124);
    }
}

bool CanUseSeccomp() {
    return TriedInChild([] { return InstallCoreLimitFilter(false, false); });
}

}  // namespace vt
