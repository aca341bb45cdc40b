// vesk_bench: what the monitor costs, measured on the real binary started
// as a user starts it.
//
//  1. Crash loop: the monitor supervises a program that dies of SIGKILL as
//     soon as it starts. Its restarts per second are compared with those of
//     a bare loop that forks, executes the same program and reaps it, with
//     nothing else. Rounds alternate (monitor, bare loop, ...), both are
//     pinned to the same CPUs, and only starts inside a window after a
//     warm-up are counted, so start-up and tear-down stay out of the figure.
//  2. Idle: CPU time and context switches of a monitor whose program stays
//     up, over a few seconds.
//  3. Memory: the idle monitor's Rss and Private_Dirty, and what makes them
//     up, mapping by mapping.
//
// Usage: vesk_bench [--short] [--monitor PATH] [--program PATH] [--cpus LIST]
//                   [--rounds N]
//
// Every process it starts is killed with its whole process group and reaped
// before it exits, on an error or an interrupt too.

#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "procs.hpp"
#include "signals.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
    std::string monitor = VESK_MONITOR_BIN;
    std::string prog = VESK_BENCH_PROG;
    std::string bare = VESK_BARE_LOOP;
    bool short_run = false;
    int rounds = 15;
    std::chrono::duration<double> warmup = 0.1s;
    std::chrono::duration<double> window = 0.4s;
    std::chrono::duration<double> idle = 5.0s;
    std::vector<int> cpus;
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// ---------------------------------------------------------------------------
// Process groups to kill if the benchmark itself is interrupted. A signal
// handler cannot scan /proc, so every group is recorded here as soon as it
// is known; the normal and the error paths use KillAndReapAll instead.

std::array<std::atomic<pid_t>, 8> g_groups{};

void Track(pid_t group) {
    for (auto& slot : g_groups) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, group)) {
            return;
        }
    }
}

void Untrack(pid_t group) {
    for (auto& slot : g_groups) {
        pid_t expected = group;
        slot.compare_exchange_strong(expected, 0);
    }
}

// The scratch directory and its two counter files, for the handler to
// remove.
char g_scratch_paths[3][256];

extern "C" void OnInterrupt(int signo) {
    for (auto& slot : g_groups) {
        pid_t group = slot.load();
        if (group > 0) {
            vt::SignalChecked(group, SIGKILL, vt::Target::kGroup);
        }
    }
    if (g_scratch_paths[0][0] != '\0') {
        unlink(g_scratch_paths[1]);
        unlink(g_scratch_paths[2]);
        rmdir(g_scratch_paths[0]);
    }
    // The killed processes are left as zombies to init, which reaps them.
    _exit(128 + signo);
}

// ---------------------------------------------------------------------------
// /proc

using vt::ReadFile;

std::string Proc(pid_t pid, const char* file) {
    return ReadFile("/proc/" + std::to_string(pid) + "/" + file);
}

// The 1, 5 and 15 minute load averages: the crash-loop figures are only as
// good as the machine is quiet while they are taken.
std::string LoadAverage() {
    std::istringstream in(ReadFile("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t sid = 0;
    unsigned long long minflt = 0;
    unsigned long long cminflt = 0;  // of the children it has reaped
    unsigned long long utime = 0;  // clock ticks
    unsigned long long stime = 0;
};

std::optional<ProcStat> Stat(pid_t pid) {
    std::string all = Proc(pid, "stat");
    auto close = all.rfind(')');
    if (close == std::string::npos || close + 2 > all.size()) {
        return std::nullopt;
    }
    std::istringstream in(all.substr(close + 2));
    ProcStat st;
    // Fields 3 to 15 of proc(5): state ppid pgrp session tty_nr tpgid flags
    // minflt cminflt majflt cmajflt utime stime.
    std::string skip;
    in >> st.state >> st.ppid >> st.pgrp >> st.sid >> skip >> skip >> skip >> st.minflt >>
        st.cminflt >> skip >> skip >> st.utime >> st.stime;
    if (!in) {
        return std::nullopt;
    }
    return st;
}

// The number after "key:" in a "key: value kB"-style file, or -1.
long long Field(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::atoll(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

// Nanoseconds the process has run on a CPU, far finer than the clock ticks
// of /proc/PID/stat; -1 where the kernel keeps no schedstat.
long long RunNs(pid_t pid) {
    std::string s = Proc(pid, "schedstat");
    return s.empty() ? -1 : std::atoll(s.c_str());
}

std::vector<pid_t> ChildrenOfSelf() {
    std::vector<pid_t> out;
    for (pid_t pid : vt::AllPids()) {
        auto st = Stat(pid);
        if (st && st->ppid == getpid()) {
            out.push_back(pid);
        }
    }
    return out;
}

bool Poll(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (cond()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return cond();
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Kills every process this one started, with its process group (the
// monitor's restarted programs are in the monitor's group), and reaps
// everything, the programs that the killed monitor leaves to this child
// subreaper included.
void KillAndReapAll() {
    auto deadline = Clock::now() + 10s;
    for (;;) {
        for (pid_t child : ChildrenOfSelf()) {
            // Never this process's own group: that is refused.
            if (auto st = Stat(child); st && st->pgrp != getpgrp()) {
                vt::SignalChecked(st->pgrp, SIGKILL, vt::Target::kGroup);
            }
            vt::SignalChecked(child, SIGKILL, vt::Target::kProcess);
        }
        pid_t r = waitpid(-1, nullptr, WNOHANG);
        if (r < 0 && errno == ECHILD) {
            break;
        }
        if (r == 0) {
            if (Clock::now() >= deadline) {
                std::fprintf(stderr, "vesk_bench: children still left after 10 s\n");
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    for (auto& slot : g_groups) {
        slot.store(0);
    }
}

// ---------------------------------------------------------------------------
// Starting the processes under measurement

// A fixed, tiny environment, the same on both sides.
char kEnvPath[] = "PATH=/usr/bin:/bin";
char* kEnv[] = {kEnvPath, nullptr};

// Forks a process that runs `argv` pinned to `cpus`, in a process group of
// its own, with default signal dispositions, nothing blocked and descriptors
// 0-2 on /dev/null, as a user's shell would start it (less the terminal).
pid_t Launch(const std::vector<std::string>& argv, const std::vector<int>& cpus) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) {
        CPU_SET(c, &set);
    }
    pid_t pid = fork();
    if (pid < 0) {
        Fail("fork: " + std::string(std::strerror(errno)));
    }
    if (pid == 0) {
        setpgid(0, 0);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            _exit(126);
        }
        for (int s = 1; s < NSIG; ++s) {
            signal(s, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) {
            dup2(null, fd);
        }
        close_range(3, ~0U, 0);
        execve(args[0], args.data(), kEnv);
        _exit(127);
    }
    // Also set here, so the group exists before either side goes on.
    setpgid(pid, pid);
    Track(pid);
    return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    pid_t r = 0;
    Poll([&] { return (r = waitpid(pid, &status, WNOHANG)) != 0; }, limit);
    if (r != pid) {
        Fail("process " + std::to_string(pid) + " did not end in time");
    }
    return status;
}

// Starts the monitor and returns the detached daemon: its starter exits 0
// once daemon() has forked, and the daemon, a session leader, is adopted by
// this process (a child subreaper).
pid_t StartMonitor(const Options& o, const std::vector<std::string>& prog_args) {
    std::vector<std::string> argv{o.monitor};
    argv.insert(argv.end(), prog_args.begin(), prog_args.end());
    pid_t starter = Launch(argv, o.cpus);
    int status = WaitExit(starter, 10s);
    Untrack(starter);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Fail(o.monitor + ": starter ended with wait status " + std::to_string(status));
    }
    pid_t daemon = 0;
    Poll(
        [&] {
            for (pid_t child : ChildrenOfSelf()) {
                auto st = Stat(child);
                if (st && st->sid == child && st->state != 'Z') {
                    daemon = child;
                    return true;
                }
            }
            return false;
        },
        10s);
    if (daemon == 0) {
        Fail(o.monitor + ": no detached monitor found");
    }
    Track(daemon);
    return daemon;
}

pid_t StartBare(const Options& o, const std::vector<std::string>& prog_args) {
    std::vector<std::string> argv{o.bare};
    argv.insert(argv.end(), prog_args.begin(), prog_args.end());
    return Launch(argv, o.cpus);
}

void Stop(pid_t group) {
    vt::SignalChecked(group, SIGKILL, vt::Target::kGroup);
    Untrack(group);
    KillAndReapAll();
}

// The counter files, whose sizes count the starts: one for each of the two
// processes that may run at once.
class Scratch {
public:
    Scratch() {
        std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string templ = base + "/vesk_bench.XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            Fail("mkdtemp: " + std::string(std::strerror(errno)));
        }
        dir_ = templ;
        std::snprintf(g_scratch_paths[1], sizeof g_scratch_paths[1], "%s/starts.0", dir_.c_str());
        std::snprintf(g_scratch_paths[2], sizeof g_scratch_paths[2], "%s/starts.1", dir_.c_str());
        std::snprintf(g_scratch_paths[0], sizeof g_scratch_paths[0], "%s", dir_.c_str());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        g_scratch_paths[0][0] = '\0';
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // An empty counter file; every process that wrote to it before has been
    // killed and reaped by then.
    std::string Counter(int slot) {
        std::string path = g_scratch_paths[1 + slot];
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            Fail(path + ": " + std::strerror(errno));
        }
        close(fd);
        return path;
    }

private:
    std::string dir_;
};

long long Starts(const std::string& counter) {
    struct stat st {};
    return stat(counter.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// ---------------------------------------------------------------------------
// 1. Crash loop

// Per start: the supervising process's own CPU time and minor page faults
// (mostly the copy-on-write faults it takes on the pages it writes after
// each fork), and the faults of its reaped children. A child's faults are
// those of the program, the same on both sides, plus those it takes in the
// copy of its parent before the program is executed.
struct Rate {
    double starts_per_s = 0;
    double cpu_us = -1;
    double faults = -1;
    double child_faults = -1;
};

Rate MeasureCrashLoop(const Options& o, Scratch& scratch, bool monitor) {
    std::string counter = scratch.Counter(0);
    std::vector<std::string> prog_args{o.prog, counter};
    pid_t pid = monitor ? StartMonitor(o, prog_args) : StartBare(o, prog_args);
    struct Guard {
        pid_t pid;
        ~Guard() { Stop(pid); }
    } guard{pid};

    if (!Poll([&] { return Starts(counter) > 0; }, 10s)) {
        Fail(std::string(monitor ? "monitor" : "bare loop") + ": the program never started");
    }
    std::this_thread::sleep_for(o.warmup);
    auto t0 = Clock::now();
    long long c0 = Starts(counter);
    long long ns0 = RunNs(pid);
    auto st0 = Stat(pid);
    std::this_thread::sleep_for(o.window);
    auto t1 = Clock::now();
    long long c1 = Starts(counter);
    long long ns1 = RunNs(pid);
    auto st1 = Stat(pid);
    if (!st0 || !st1 || st1->state == 'Z') {
        Fail(std::string(monitor ? "monitor" : "bare loop") + " ended during the crash loop");
    }

    Rate r;
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    r.starts_per_s = static_cast<double>(c1 - c0) / seconds;
    if (c1 > c0) {
        auto n = static_cast<double>(c1 - c0);
        if (ns0 >= 0 && ns1 >= 0) {
            r.cpu_us = static_cast<double>(ns1 - ns0) / 1e3 / n;
        }
        r.faults = static_cast<double>(st1->minflt - st0->minflt) / n;
        r.child_faults = static_cast<double>(st1->cminflt - st0->cminflt) / n;
    }
    return r;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void CrashLoop(const Options& o, Scratch& scratch) {
    std::printf("\n1. Crash loop: starts/s of a program that kills itself with SIGKILL at once\n");
    std::printf("   (%d rounds of each, alternating, each counted over %.2f s after %.2f s of\n",
                o.rounds, o.window.count(), o.warmup.count());
    std::printf("   warm-up; CPU time and page faults per start)\n\n");
    std::printf("                  starts/s                 CPU us        faults, own/child\n");
    std::printf("   %-6s %10s %11s %6s  %8s %8s  %11s %11s\n", "round", "monitor", "bare loop",
                "ratio", "monitor", "bare", "monitor", "bare");
    // Columns: the figures of `row`, in its order.
    std::vector<std::vector<double>> cols(9);
    auto row = [](const char* label, const std::vector<double>& v) {
        std::printf("   %-6s %10.0f %11.0f %6.3f  %8.0f %8.0f  %5.1f/%5.1f %5.1f/%5.1f\n", label,
                    v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    };
    for (int i = 1; i <= o.rounds; ++i) {
        Rate m = MeasureCrashLoop(o, scratch, true);
        Rate b = MeasureCrashLoop(o, scratch, false);
        std::vector<double> v{m.starts_per_s, b.starts_per_s, m.starts_per_s / b.starts_per_s,
                              m.cpu_us,       b.cpu_us,       m.faults,
                              m.child_faults, b.faults,       b.child_faults};
        for (size_t c = 0; c < cols.size(); ++c) {
            cols[c].push_back(v[c]);
        }
        row(std::to_string(i).c_str(), v);
    }
    std::vector<double> med;
    for (const auto& c : cols) {
        med.push_back(Median(c));
    }
    row("median", med);
    // Each round's ratio compares two runs next to each other in time, so
    // their median is the figure least moved by other load on the machine.
    std::printf("\n   restart throughput, monitor / bare loop (median of the rounds' ratios): %.3f\n",
                med[2]);
    std::printf("   load average now: %s\n", LoadAverage().c_str());
}

// ---------------------------------------------------------------------------
// 2. and 3. Idle cost and memory

struct Sample {
    unsigned long long ticks = 0;
    long long run_ns = -1;
    long long voluntary = 0;
    long long nonvoluntary = 0;
};

Sample Take(pid_t pid) {
    Sample s;
    if (auto st = Stat(pid)) {
        s.ticks = st->utime + st->stime;
    }
    s.run_ns = RunNs(pid);
    std::string status = Proc(pid, "status");
    s.voluntary = Field(status, "voluntary_ctxt_switches");
    s.nonvoluntary = Field(status, "nonvoluntary_ctxt_switches");
    return s;
}

// Asleep in its wait: for the monitor sigwait (rt_sigtimedwait, x86-64
// system call 128), for the bare loop wait4 (61).
bool AsleepIn(pid_t pid, int syscall_nr) {
    auto st = Stat(pid);
    if (!st || st->state != 'S') {
        return false;
    }
    std::string sc = Proc(pid, "syscall");
    return sc.empty() || std::atoi(sc.c_str()) == syscall_nr;
}

struct Memory {
    std::map<std::string, long long> rollup;  // kB
    long long vmas = 0;
    long long pte_kb = -1;
    // mapping -> {Rss, Private_Dirty}, in kB
    std::map<std::string, std::pair<long long, long long>> by_mapping;
};

Memory ReadMemory(pid_t pid) {
    Memory m;
    std::string rollup = Proc(pid, "smaps_rollup");
    for (const char* key : {"Rss", "Pss", "Shared_Clean", "Shared_Dirty", "Private_Clean",
                            "Private_Dirty", "Anonymous"}) {
        m.rollup[key] = Field(rollup, key);
    }
    m.pte_kb = Field(Proc(pid, "status"), "VmPTE");
    std::istringstream in(Proc(pid, "smaps"));
    std::string line, current;
    while (std::getline(in, line)) {
        // A mapping's header line: "start-end perms offset dev inode [path]".
        auto dash = line.find('-');
        auto space = line.find(' ');
        if (dash != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            ++m.vmas;
            std::istringstream h(line);
            std::string range, perms, offset, dev, inode, path;
            h >> range >> perms >> offset >> dev >> inode >> path;
            current = path.empty() ? "[anonymous]" : fs::path(path).filename().string();
            if (path.size() > 0 && path[0] == '[') {
                current = path;
            }
            m.by_mapping[current];
            continue;
        }
        if (line.rfind("Rss:", 0) == 0) {
            m.by_mapping[current].first += std::atoll(line.c_str() + 4);
        } else if (line.rfind("Private_Dirty:", 0) == 0) {
            m.by_mapping[current].second += std::atoll(line.c_str() + 14);
        }
    }
    return m;
}

void IdleAndMemory(const Options& o, Scratch& scratch) {
    // A freshly linked binary's pages are still dirty in the page cache, and
    // smaps counts a dirty page-cache page mapped by the monitor as
    // Private_Dirty of that file mapping until it is written back: without
    // this sync the monitor's own text would show up as dirty memory.
    sync();

    std::string mon_counter = scratch.Counter(0);
    std::string bare_counter = scratch.Counter(1);
    pid_t mon = StartMonitor(o, {o.prog, mon_counter, "sleep"});
    pid_t bare = StartBare(o, {o.prog, bare_counter, "sleep"});
    struct Guard {
        pid_t a, b;
        ~Guard() {
            vt::SignalChecked(a, SIGKILL, vt::Target::kGroup);
            vt::SignalChecked(b, SIGKILL, vt::Target::kGroup);
            Untrack(a);
            Untrack(b);
            KillAndReapAll();
        }
    } guard{mon, bare};

    std::printf("\n2. Idle: the program stays up; deltas over %.1f s\n\n", o.idle.count());
    if (!Poll([&] { return Starts(mon_counter) > 0 && Starts(bare_counter) > 0; }, 10s)) {
        Fail("idle: the program never started");
    }
    if (!Poll([&] { return AsleepIn(mon, 128) && AsleepIn(bare, 61); }, 10s)) {
        std::printf("   (not both seen asleep in their wait; measured all the same)\n\n");
    }
    Sample m0 = Take(mon), b0 = Take(bare);
    std::this_thread::sleep_for(o.idle);
    Sample m1 = Take(mon), b1 = Take(bare);

    std::printf("   %-34s %12s %12s\n", "", "monitor", "bare loop");
    std::printf("   %-34s %12llu %12llu\n", "CPU time, utime+stime (ticks)", m1.ticks - m0.ticks,
                b1.ticks - b0.ticks);
    if (m0.run_ns >= 0 && b0.run_ns >= 0) {
        std::printf("   %-34s %12lld %12lld\n", "CPU time, schedstat (ns)",
                    m1.run_ns - m0.run_ns, b1.run_ns - b0.run_ns);
    }
    std::printf("   %-34s %12lld %12lld\n", "voluntary_ctxt_switches", m1.voluntary - m0.voluntary,
                b1.voluntary - b0.voluntary);
    std::printf("   %-34s %12lld %12lld\n", "nonvoluntary_ctxt_switches",
                m1.nonvoluntary - m0.nonvoluntary, b1.nonvoluntary - b0.nonvoluntary);

    Memory mm = ReadMemory(mon), bm = ReadMemory(bare);
    std::printf("\n3. Memory of the idle process (after sync), kB\n\n");
    std::printf("   %-34s %12s %12s\n", "", "monitor", "bare loop");
    for (const char* key :
         {"Private_Dirty", "Rss", "Pss", "Private_Clean", "Shared_Clean", "Anonymous"}) {
        std::printf("   %-34s %12lld %12lld\n", key, mm.rollup[key], bm.rollup[key]);
    }
    std::printf("   %-34s %12lld %12lld\n", "VmPTE (page tables)", mm.pte_kb, bm.pte_kb);
    std::printf("   %-34s %12lld %12lld\n", "mappings (VMAs)", mm.vmas, bm.vmas);

    std::printf("\n   the monitor's mappings, kB      %12s %12s\n", "Rss", "Priv_Dirty");
    std::vector<std::pair<std::string, std::pair<long long, long long>>> rows(
        mm.by_mapping.begin(), mm.by_mapping.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second.second != b.second.second ? a.second.second > b.second.second
                                                  : a.second.first > b.second.first;
    });
    for (const auto& [name, kb] : rows) {
        std::printf("   %-34s %12lld %12lld\n", name.c_str(), kb.first, kb.second);
    }
}

// ---------------------------------------------------------------------------
// The machine

std::string Interpreter(const std::string& path) {
    std::string elf = ReadFile(path);
    if (elf.size() < sizeof(Elf64_Ehdr) || elf.compare(0, 4, ELFMAG) != 0) {
        return "not an ELF file";
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; ++i) {
        size_t off = eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize;
        if (off + sizeof(Elf64_Phdr) > elf.size()) {
            break;
        }
        Elf64_Phdr ph;
        std::memcpy(&ph, elf.data() + off, sizeof ph);
        if (ph.p_type == PT_INTERP && ph.p_offset + ph.p_filesz <= elf.size()) {
            return "dynamic, " + std::string(elf.c_str() + ph.p_offset);
        }
    }
    return "static";
}

std::string CpuModel() {
    std::istringstream in(ReadFile("/proc/cpuinfo"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown";
}

std::string Join(const std::vector<int>& v) {
    std::string out;
    for (int c : v) {
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(c);
    }
    return out;
}

std::vector<int> AllowedCpus() {
    cpu_set_t set;
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) {
                out.push_back(c);
            }
        }
    }
    return out;
}

// "2,3" or "2-3" or a mix.
std::vector<int> ParseCpus(const std::string& list) {
    std::vector<int> out;
    std::istringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
        auto dash = part.find('-');
        int lo = std::atoi(part.c_str());
        int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
        for (int c = lo; c <= hi; ++c) {
            out.push_back(c);
        }
    }
    if (out.empty()) {
        Fail("--cpus: no CPU in '" + list + "'");
    }
    return out;
}

Options ParseArgs(int argc, char** argv) {
    Options o;
    bool rounds_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Fail(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--short") {
            o.short_run = true;
        } else if (a == "--monitor") {
            o.monitor = value();
        } else if (a == "--program") {
            o.prog = value();
        } else if (a == "--cpus") {
            o.cpus = ParseCpus(value());
        } else if (a == "--rounds") {
            o.rounds = std::max(1, std::atoi(value().c_str()));
            rounds_given = true;
        } else if (a == "--help" || a == "-h") {
            std::printf(
                "usage: %s [--short] [--monitor PATH] [--program PATH] [--cpus LIST]\n"
                "          [--rounds N]\n"
                "  --short         a couple of seconds in all (CI)\n"
                "  --monitor PATH  the monitor binary to measure (default %s)\n"
                "  --program PATH  the supervised program, on both sides (default %s);\n"
                "                  it must take the arguments of vesk_bench_prog\n"
                "  --cpus LIST     CPUs to pin both sides to, e.g. 2,3 (default: the\n"
                "                  last two this process may use)\n"
                "  --rounds N      crash-loop rounds of each side (default 15, short 3)\n",
                argv[0], VESK_MONITOR_BIN, VESK_BENCH_PROG);
            std::exit(0);
        } else {
            Fail("unknown argument '" + a + "' (see --help)");
        }
    }
    if (o.short_run) {
        if (!rounds_given) {
            o.rounds = 3;
        }
        o.warmup = 0.03s;
        o.window = 0.15s;
        o.idle = 0.5s;
    }
    std::vector<int> allowed = AllowedCpus();
    if (allowed.empty()) {
        Fail("sched_getaffinity failed");
    }
    if (o.cpus.empty()) {
        o.cpus.assign(allowed.end() - std::min<ptrdiff_t>(2, std::ssize(allowed)), allowed.end());
    }
    for (int c : o.cpus) {
        if (std::find(allowed.begin(), allowed.end(), c) == allowed.end()) {
            Fail("--cpus: CPU " + std::to_string(c) + " is not usable here");
        }
    }
    for (const std::string& bin : {o.monitor, o.prog, o.bare}) {
        if (access(bin.c_str(), X_OK) != 0) {
            Fail(bin + ": not executable");
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        Options o = ParseArgs(argc, argv);
        // Adopt the detached monitor, so it can be found among this process's
        // children and is reaped here after it is killed.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            Fail("prctl(PR_SET_CHILD_SUBREAPER): " + std::string(std::strerror(errno)));
        }
        for (int s : {SIGINT, SIGTERM, SIGHUP}) {
            signal(s, OnInterrupt);
        }

        utsname u{};
        uname(&u);
        std::printf("vesk_monitor benchmark%s\n\n", o.short_run ? " (short run)" : "");
        std::printf("   CPU        %s\n", CpuModel().c_str());
        std::printf("   CPUs       %ld online, %zu usable here; both sides pinned to %s\n",
                    sysconf(_SC_NPROCESSORS_ONLN), AllowedCpus().size(), Join(o.cpus).c_str());
        std::printf("   kernel     %s %s\n", u.release, u.machine);
        std::printf("   load       %s\n", LoadAverage().c_str());
        std::printf("   monitor    %s (%s)\n", o.monitor.c_str(), Interpreter(o.monitor).c_str());
        std::printf("   program    %s (%s)\n", o.prog.c_str(), Interpreter(o.prog).c_str());
        std::printf("   bare loop  %s (%s)\n", o.bare.c_str(), Interpreter(o.bare).c_str());

        Scratch scratch;
        CrashLoop(o, scratch);
        IdleAndMemory(o, scratch);
        KillAndReapAll();
        return 0;
    } catch (const std::exception& e) {
        KillAndReapAll();
        std::fprintf(stderr, "vesk_bench: %s\n", e.what());
        return 1;
    }
}
