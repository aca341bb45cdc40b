// The supervised program of the tests. Each start appends its pid to
// $VESK_PROBE_DIR/starts and, unless VESK_PROBE_BRIEF is set, writes what it
// inherited to $VESK_PROBE_DIR/report.<pid> (written to a temporary name and
// renamed, so a report that exists is complete). Then it does what
// VESK_PROBE_ACTION says: "sleep" (the default) waits forever, "exit:N" exits
// with N, "signal:N" kills itself with signal N. Once a file named "calm"
// exists in $VESK_PROBE_DIR, every later start sleeps whatever the action
// says: that ends a crash loop without touching the running monitor.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Hex(const char* s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (; *s != '\0'; ++s) {
        auto c = static_cast<unsigned char>(*s);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Link(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string("-") : std::string(buf, static_cast<size_t>(n));
}

std::string Limit(rlim_t v) {
    return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
}

// Fields of /proc/self/stat after the command name.
std::string StatFields() {
    std::ifstream in("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.substr(all.rfind(')') + 2);
}

std::string StatusField(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", prefix.size()));
        }
    }
    return "-";
}

std::string OpenFds() {
    std::string out;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return out;
    }
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) {
            continue;
        }
        out += out.empty() ? "" : ",";
        out += e->d_name;
    }
    closedir(d);
    return out;
}

// "eof" when standard input reads as end of file at once, without blocking.
std::string StdinState() {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) {
        return "blocks";
    }
    char c = 0;
    ssize_t n = read(0, &c, 1);
    return n == 0 ? "eof" : n < 0 ? "error" : "data";
}

void WriteReport(const std::string& dir, int argc, char** argv) {
    std::ostringstream r;
    std::istringstream stat(StatFields());
    std::string state;
    long ppid = 0, pgid = 0, sid = 0, tty = 0;
    stat >> state >> ppid >> pgid >> sid >> tty;
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    char cwd[4096] = "-";
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        std::strcpy(cwd, "-");
    }
    r << "pid=" << getpid() << "\nppid=" << ppid << "\npgid=" << pgid << "\nsid=" << sid
      << "\ntty_nr=" << tty << "\ncwd=" << cwd << "\nfd0=" << Link("/proc/self/fd/0")
      << "\nfd1=" << Link("/proc/self/fd/1") << "\nfd2=" << Link("/proc/self/fd/2")
      << "\nfds=" << OpenFds() << "\nstdin=" << StdinState()
      << "\ncore_soft=" << Limit(core.rlim_cur) << "\ncore_hard=" << Limit(core.rlim_max)
      << "\nsigblk=" << StatusField("SigBlk") << "\nsigign=" << StatusField("SigIgn")
      << "\nargc=" << argc << "\n";
    for (int i = 0; i < argc; ++i) {
        r << "arg" << i << "=" << Hex(argv[i]) << "\n";
    }
    std::string final_name = dir + "/report." + std::to_string(getpid());
    std::string tmp = final_name + ".tmp";
    {
        std::ofstream out(tmp);
        out << r.str();
    }
    std::rename(tmp.c_str(), final_name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("VESK_PROBE_DIR");
    if (dir != nullptr) {
        if (std::getenv("VESK_PROBE_BRIEF") == nullptr) {
            WriteReport(dir, argc, argv);
        }
        std::string line = std::to_string(getpid()) + "\n";
        int fd = open((std::string(dir) + "/starts").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, line.data(), line.size());
            close(fd);
        }
    }
    const char* action = std::getenv("VESK_PROBE_ACTION");
    std::string what = action == nullptr ? "sleep" : action;
    if (dir != nullptr && access((std::string(dir) + "/calm").c_str(), F_OK) == 0) {
        what = "sleep";
    }
    if (what.rfind("exit:", 0) == 0) {
        return std::atoi(what.c_str() + 5);
    }
    if (what.rfind("signal:", 0) == 0) {
        int sig = std::atoi(what.c_str() + 7);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        signal(sig, SIG_DFL);
        raise(sig);
    }
    for (;;) {
        pause();
    }
}
