// What keeps the suite from leaving anything behind.
//
//   vesk_leftovers clear BUILD_DIR
//   vesk_leftovers check BUILD_DIR
//       The ctest fixtures around the suite. Both kill every process that the
//       suite of BUILD_DIR started and that is still running, and list it.
//       "clear" runs first and passes: it tidies up after an earlier run that
//       was cut short. "check" runs last and fails when it finds anything.
//   vesk_leftovers sweep BUILD_DIR OWNER SCRATCH_PREFIX
//       Started by a test process, with its standard input on a pipe that
//       only the test process writes to. When the pipe ends, however the
//       test process ended, kills what carries its mark and removes the
//       folders whose path begins with SCRATCH_PREFIX.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "procs.hpp"

namespace {

int Sweep(const vt::MarkFilter& mine, const std::filesystem::path& scratch_prefix) {
    char c = 0;
    while (read(0, &c, 1) != 0 && errno == EINTR) {
    }
    vt::KillMarked(mine);
    const std::string name = scratch_prefix.filename().string();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(scratch_prefix.parent_path(), ec)) {
        if (e.path().filename().string().starts_with(name)) {
            std::filesystem::remove_all(e.path(), ec);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "sweep" && argc == 5) {
        return Sweep({argv[2], argv[3]}, argv[4]);
    }
    if ((mode != "clear" && mode != "check") || argc != 3) {
        std::fprintf(stderr, "usage: %s clear|check BUILD_DIR\n       %s sweep BUILD_DIR OWNER SCRATCH_PREFIX\n",
                     argv[0], argv[0]);
        return 2;
    }
    const vt::MarkFilter suite{argv[2], ""};
    for (pid_t p : vt::FindMarked(suite)) {
        std::printf("%s: %s\n", mode == "clear" ? "left by an earlier run" : "still running", vt::Describe(p).c_str());
    }
    std::vector<pid_t> killed = vt::KillMarked(suite);
    std::printf("%zu process(es) of this build's test suite killed\n", killed.size());
    return mode == "check" && !killed.empty() ? 1 : 0;
}
