// The ctest fixtures around the suite: vesk_leftovers clear|check BUILD_DIR.
//
// Kills every process that the suite of BUILD_DIR started and that is still
// running, and lists it. "clear" runs first and passes: it tidies up after an
// earlier run that was cut short. "check" runs last and fails when it finds
// anything: whatever the tests started must be gone by then.

#include <cstdio>
#include <string>

#include "procs.hpp"

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "clear" && mode != "check") {
        std::fprintf(stderr, "usage: %s clear|check BUILD_DIR\n", argv[0]);
        return 2;
    }
    const vt::MarkFilter suite{argv[2], ""};
    std::vector<pid_t> found = vt::FindMarked(suite);
    for (pid_t p : found) {
        std::printf("%s: %s\n", mode == "clear" ? "left by an earlier run" : "still running", vt::Describe(p).c_str());
    }
    std::vector<pid_t> killed = vt::KillMarked(suite);
    std::printf("%zu process(es) of this build's test suite killed\n", killed.size());
    return mode == "check" && !killed.empty() ? 1 : 0;
}
