// Finding the suite's processes from /proc, without a test framework: the
// harness, and the ctest fixtures that clear and check for leftovers, use it.
//
// Every process the suite starts carries a mark in its environment and
// passes it on to all it starts (the monitor hands its environment to its
// program unchanged):
//   VESK_TEST_BUILD  the build tree whose suite started it
//   VESK_TEST_OWNER  "<pid>.<start time>": the test process that started it
// What carries the mark can be found and killed whatever became of the test
// process that started it, and a monitor the user started from the same
// build, which carries none, is never touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vt {

// The whole file; an empty text for a file that cannot be read, and the
// text so far for a /proc file whose process ends while it is read.
std::string ReadFile(const std::filesystem::path& path);

// Every process in /proc at one instant of the scan.
std::vector<pid_t> AllPids();

struct MarkFilter {
    std::string build;
    // One test process's, or "" for every process of the build's suite.
    std::string owner;
};

// This process as an owner: "<pid>.<start time>". The start time keeps a
// reused pid from naming it.
std::string ThisOwner();

// The environment entries that carry a mark.
std::vector<std::string> MarkEnv(const std::string& build, const std::string& owner);

// Live processes that carry a matching mark (zombies have no environment
// left and do not count).
std::vector<pid_t> FindMarked(const MarkFilter& filter);

// Kills every live process with a matching mark, and again until a pass finds
// none (a monitor may start its program once more before it dies) or `limit`
// passes. Returns the pids it killed.
std::vector<pid_t> KillMarked(const MarkFilter& filter, std::chrono::milliseconds limit = std::chrono::seconds(10));

// "pid (command line)" for a report.
std::string Describe(pid_t pid);

}  // namespace vt
