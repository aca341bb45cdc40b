// vesk_monitor: start one program and start it again every time a signal
// kills it.
//
// Usage: vesk_monitor PROGRAM [ARG...]
//
// The monitor raises its core-file limit, detaches into the background,
// blocks six signals and takes them one at a time with sigwait. There is one
// thread and no signal handler, so everything below runs as ordinary code
// and may fork and write to the standard streams freely.

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

// The signals the monitor takes synchronously, and the mask it was started
// with, which every started program gets back.
sigset_t _mask;
sigset_t _old_mask;

// Result of the latest fork: -1 before the first start and after a failed
// fork.
pid_t _child_process = -1;

// Both point into the monitor's own argv, which lives as long as the process.
char* child_program = nullptr;
char** child_agrs = nullptr;

bool RunAsDaemon() {
    // Keep the working directory: a relative program path must resolve the
    // same way at every restart.
    return daemon(1, 0) == 0;
}

bool BlockSignal() {
    sigemptyset(&_mask);
    sigaddset(&_mask, SIGHUP);
    sigaddset(&_mask, SIGALRM);
    sigaddset(&_mask, SIGINT);
    sigaddset(&_mask, SIGCHLD);
    sigaddset(&_mask, SIGPIPE);
    sigaddset(&_mask, SIGTERM);
    // pthread_sigmask reports an error number, never -1.
    int err = pthread_sigmask(SIG_BLOCK, &_mask, &_old_mask);
    if (err != 0) {
        std::cerr << "pthread_sigmask fail" << std::endl;
        return false;
    }
    return true;
}

pid_t StartChild() {
    _child_process = fork();
    if (_child_process < 0) {
        std::cerr << "fork error" << std::endl;
    } else if (_child_process > 0) {
        std::cout << "fork ok" << std::endl;
    } else {
        // The program must not start with the monitor's six signals
        // blocked: it would never see SIGTERM or SIGCHLD.
        pthread_sigmask(SIG_SETMASK, &_old_mask, nullptr);
        execv(child_program, child_agrs);
        std::cerr << "exec error" << std::endl;
        // Every line is flushed when written, so nothing is left to flush;
        // skip the monitor's exit-time clean-up in the copy.
        _exit(-1);
    }
    return _child_process;
}

void SigHandler(int signo) {
    int exit_status = 0;
    if (signo != SIGCHLD) {
        return;
    }
    // One non-blocking reap: a stopped or continued child reports nothing,
    // and merged SIGCHLDs still find an ended child, which stays reapable.
    if (waitpid(_child_process, &exit_status, WNOHANG) <= 0) {
        return;
    }
    if (WIFSIGNALED(exit_status)) {
        std::cout << "child exit by signal:" << WTERMSIG(exit_status)
                  << std::endl;
        _child_process = StartChild();
        return;
    }
    std::cout << "child exit normally:" << exit_status << std::endl;
}

[[noreturn]] void WaitSignal() {
    for (;;) {
        int signo = 0;
        if (sigwait(&_mask, &signo) != 0) {
            std::cerr << "wait signal error" << std::endl;
            continue;
        }
        SigHandler(signo);
    }
}

int main(int argc, char* argv[]) {
    if (argc < 2) {
        return -1;
    }
    child_program = argv[1];
    child_agrs = &argv[1];

    // Raise the core-file limit before daemonising so that a crash of the
    // program leaves a core file; every child inherits the limit.
    rlimit rlim{};
    if (getrlimit(RLIMIT_CORE, &rlim) != 0) {
        return -1;
    }
    rlimit rlim_new{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rlim_new) != 0) {
        // Without the right to raise the hard limit, go as far as it allows.
        rlim_new.rlim_cur = rlim.rlim_max;
        rlim_new.rlim_max = rlim.rlim_max;
        if (setrlimit(RLIMIT_CORE, &rlim_new) != 0) {
            return -1;
        }
    }

    if (!RunAsDaemon()) {
        return -1;
    }
    if (!BlockSignal()) {
        return -1;
    }
    if (StartChild() < 0) {
        return -1;
    }
    WaitSignal();
}
