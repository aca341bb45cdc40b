// The one way the tests and the benchmark send a signal.
//
// A pid read from a report that never came is 0, and the last entry of an
// empty list is whatever the caller made of it. kill(0, ...) hits the
// caller's own process group (ctest, and the shell or CI runner that started
// it), kill(-1, ...) every process the user may signal. So a target that
// would reach the caller, its group, init or everything is refused here and
// nothing is sent. Header-only and async-signal-safe, for the benchmark's
// interrupt handler.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vt {

enum class Target { kProcess, kGroup };

// 0 when sent, else an errno value: EINVAL for a refused target.
inline int SignalChecked(pid_t id, int sig, Target target) noexcept {
    if (id <= 1 || id == getpid() || (target == Target::kGroup && id == getpgrp())) {
        return EINVAL;
    }
    return kill(target == Target::kGroup ? -id : id, sig) == 0 ? 0 : errno;
}

// Sends `sig` to `pid` only if `still_ours()`, asked after the process has
// been pinned, holds: the check and the signal then concern one and the same
// process, even if the pid is reused meanwhile. For processes found by a
// scan of /proc rather than started by the caller.
template <typename Check>
int SignalIfStill(pid_t pid, int sig, Check still_ours) {
    if (pid <= 1 || pid == getpid()) {
        return EINVAL;
    }
    // The system calls themselves: glibc's wrappers are missing or, in
    // 2.36, not declared for C++.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errno;
    }
    int err = ESRCH;
    if (still_ours()) {
        err = syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0 ? 0 : errno;
    }
    close(fd);
    return err;
}

}  // namespace vt
