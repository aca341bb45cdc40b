#include <gtest/gtest.h>
#include <sys/wait.h>

#include "harness.hpp"

using namespace vt;

TEST(Startup, SmokeRestartAfterKill) {
    Monitor m({.trace = true});
    pid_t d = m.Daemon();
    ASSERT_GT(d, 0);
    Report first = m.NthReport(1);
    EXPECT_EQ(first["ppid"], std::to_string(d));
    kill(first.pid(), SIGKILL);
    Report second = m.NthReport(2);
    EXPECT_NE(second.pid(), first.pid());
    ASSERT_TRUE(m.WaitLines(3));
    EXPECT_EQ(m.DaemonLines(), (std::vector<std::string>{"1:fork ok", "1:child exit by signal:9", "1:fork ok"}));
}
