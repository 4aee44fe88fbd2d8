#include "platform/processes/Processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "tests/platform/processes/ChildProcesses.h"
#include "tests/support/OtherUser.h"
#include "tests/support/TempHome.h"

namespace quillmere::processes {
namespace {

using quillmere::testing::RecorderProcess;

TEST(ProcessesTest, ListsPathsAndOwnersOfRunningProcesses) {
  quillmere::testing::TempHome home;
  const auto program = home.path() / "some folder" / "recorder";
  quillmere::testing::placeRecorderAt(program);
  RecorderProcess child(program, home.path() / "record");

  const std::vector<pid_t> pids = listProcessIdentifiers();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());

  EXPECT_EQ(executablePath(child.pid()), std::filesystem::canonical(program).string());
  EXPECT_EQ(executablePath(::getpid()), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(realUserIdentifier(child.pid()), ::getuid());
  EXPECT_EQ(currentProcessIdentifier(), ::getpid());

  EXPECT_TRUE(sendSignal(child.pid(), SIGHUP));
  EXPECT_EQ(child.signalsReceived(), std::vector<std::string>{"HUP"});
  EXPECT_TRUE(sendSignal(child.pid(), SIGTERM));
  ASSERT_TRUE(child.waitForExit());
  // Gone (and reaped): nothing to read, nothing to signal.
  EXPECT_EQ(executablePath(child.pid()), "");
  EXPECT_EQ(realUserIdentifier(child.pid()), std::nullopt);
  EXPECT_FALSE(sendSignal(child.pid(), SIGHUP));
}

TEST(ProcessesTest, ReadsTheRealUserOfAnotherUsersProcess) {
  if (!quillmere::testing::canActAsOtherUser()) GTEST_SKIP() << quillmere::testing::whyNoOtherUser();
  quillmere::testing::TempHome home;
  const auto program = home.path() / "recorder";
  quillmere::testing::placeRecorderAt(program);
  home.openToEveryone();
  RecorderProcess other(program, home.path() / "record", /*unprivileged=*/true);
  EXPECT_EQ(realUserIdentifier(other.pid()), quillmere::testing::kOtherUser);
  EXPECT_EQ(executablePath(other.pid()), std::filesystem::canonical(program).string());
}

TEST(ProcessesTest, NeverSignalsAGroupOrEveryProcess) {
  // Signal 0 only checks; kill(2) would accept both IDs.
  EXPECT_FALSE(sendSignal(0, 0));
  EXPECT_FALSE(sendSignal(-1, 0));
  EXPECT_FALSE(sendSignal(-::getpgrp(), 0));
  EXPECT_TRUE(sendSignal(::getpid(), 0));
}

// In a child of the test: sets limits of 100 (soft) and 200 (hard), raises
// them in turn and exits with 0 when each raise gave the limit it should, or
// with 10 plus a bit for each one that did not.
[[noreturn]] void raiseInTurn() {
  rlimit files{100, 200};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || openFileLimit() != 100) std::_Exit(1);
  struct Case {
    std::uint64_t wanted, got;
  } cases[] = {{150, 150}, {1000, 200}, {50, 200}};
  int failures = 0;
  for (int i = 0; i < 3; ++i) {
    if (raiseOpenFileLimit(cases[i].wanted) != cases[i].got || openFileLimit() != cases[i].got) failures |= 1 << i;
  }
  std::_Exit(failures == 0 ? 0 : 10 + failures);
}

// Changes the process's own limit, so it runs in a child of its own.
TEST(ProcessesDeathTest, RaisesTheDescriptorLimitUpToTheHardLimitAndNeverLowersIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(raiseInTurn(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessesTest, UnknownProcessHasNoPath) {
  EXPECT_EQ(executablePath(0), "");
  EXPECT_EQ(executablePath(-5), "");
  EXPECT_EQ(executablePath(std::numeric_limits<pid_t>::max()), "");
}

}  // namespace
}  // namespace quillmere::processes
