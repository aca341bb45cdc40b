#include "procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "signals.hpp"

namespace vt {

namespace {

constexpr char kBuildVar[] = "VESK_TEST_BUILD=";
constexpr char kOwnerVar[] = "VESK_TEST_OWNER=";

std::string ProcFile(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

bool Matches(pid_t pid, const MarkFilter& filter) {
    const std::string env = ReadFile(ProcFile(pid, "environ"));
    bool build = false;
    bool owner = false;
    for (size_t start = 0; start < env.size();) {
        size_t end = env.find('\0', start);
        if (end == std::string::npos) {
            end = env.size();
        }
        const std::string_view entry(env.data() + start, end - start);
        if (entry.starts_with(kBuildVar)) {
            build = entry.substr(sizeof kBuildVar - 1) == filter.build;
        } else if (entry.starts_with(kOwnerVar)) {
            owner = filter.owner.empty() || entry.substr(sizeof kOwnerVar - 1) == filter.owner;
        }
        start = end + 1;
    }
    return build && owner;
}

}  // namespace

// Plain read(2): a /proc file of a process that ends while it is read fails
// with ESRCH, on which std::filebuf throws; here it just ends the text.
std::string ReadFile(const std::filesystem::path& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return out;
}

std::vector<pid_t> AllPids() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (d == nullptr) {
        return out;
    }
    while (const dirent* e = readdir(d)) {
        pid_t p = std::atoi(e->d_name);
        if (p > 0) {
            out.push_back(p);
        }
    }
    closedir(d);
    return out;
}

std::string ThisOwner() {
    // Field 22 of /proc/PID/stat, the start time, counting from the state
    // after the command name (which may hold blanks) as field 3.
    const std::string stat = ReadFile("/proc/self/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    return std::to_string(getpid()) + "." + field;
}

std::vector<std::string> MarkEnv(const std::string& build, const std::string& owner) {
    return {kBuildVar + build, kOwnerVar + owner};
}

std::vector<pid_t> FindMarked(const MarkFilter& filter) {
    std::vector<pid_t> out;
    for (pid_t p : AllPids()) {
        if (p != getpid() && Matches(p, filter)) {
            out.push_back(p);
        }
    }
    return out;
}

std::vector<pid_t> KillMarked(const MarkFilter& filter, std::chrono::milliseconds limit) {
    std::vector<pid_t> killed;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool found = false;
        for (pid_t p : AllPids()) {
            // The environment is read again with the process pinned, so a
            // pid reused since the scan is never hit.
            if (p != getpid() && SignalIfStill(p, SIGKILL, [&] { return Matches(p, filter); }) == 0) {
                if (std::find(killed.begin(), killed.end(), p) == killed.end()) {
                    killed.push_back(p);
                }
                found = true;
            }
        }
        if (!found || std::chrono::steady_clock::now() >= deadline) {
            return killed;
        }
        // A killed process shows its environment until it has let go of its
        // memory, so the pass is repeated until none is found at all.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string Describe(pid_t pid) {
    std::string cmd = ReadFile(ProcFile(pid, "cmdline"));
    for (char& c : cmd) {
        if (c == '\0') {
            c = ' ';
        }
    }
    while (!cmd.empty() && cmd.back() == ' ') {
        cmd.pop_back();
    }
    return std::to_string(pid) + " (" + cmd + ")";
}

}  // namespace vt
