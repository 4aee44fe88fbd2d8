/*
 * Tests the workspace functions that find, quit, locate and launch applications and open URLs,
 * against a fake desktop built under one temporary root. The Desktop environment writes desktop
 * files, a PATH folder and a default scheme handler before any test runs. It also places copies of
 * the recorder program that serve as the applications. Each test then starts or launches those
 * copies and reads their log files to see what was launched and which signals arrived. Tests that
 * start programs stop them again, so later lookups see only their own processes.
 */
#include "platform/workspace/Workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/platform/processes/ChildProcesses.h"
#include "tests/support/OtherUser.h"
#include "tests/support/TempHome.h"

namespace quillmere::workspace {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::RecorderProcess;
using quillmere::testing::writeFile;

// GLib reads the XDG folders once per process, so the applications, PATH and
// default handlers are set up once for the whole program, before any test.
struct Desktop : ::testing::Environment {
  // Canonical temporary root shared by every test; it is set once in SetUp and has symlinks
  // resolved, because tests compare paths built from it with paths the workspace code returns.
  static inline fs::path root;

  // Sample and Handler live in bin, but Other lives in bin2, so a desktop file can reach Other
  // only through the pathbin link.
  static fs::path sample() { return root / "bin/Sample"; }
  static fs::path other() { return root / "bin2/Other"; }
  static fs::path handler() { return root / "bin/Handler"; }
  static fs::path applications() { return root / "data/applications"; }

  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, hence the writable buffer; a null result fails the
    // assertion and ends SetUp.
    std::string pattern = (fs::temp_directory_path() / "quillmere-workspace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = fs::canonical(pattern);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
    // pathbin goes first so the bare "other-link" in the ViaPath Exec line resolves there; an
    // unset PATH counts as empty.
    const std::string path = (root / "pathbin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);

    // Three separate copies, so each application is a distinct executable and processes can be
    // told apart by what they run.
    quillmere::testing::placeRecorderAt(sample());
    quillmere::testing::placeRecorderAt(other());
    quillmere::testing::placeRecorderAt(handler());
    fs::create_directories(root / "pathbin");
    // other-link points at bin2/Other, so a process started from Other must still match the
    // ViaPath entry whose Exec names only the link.
    fs::create_symlink(other(), root / "pathbin/other-link");

    // Each launch of Sample passes the log path and the word "launched", so every launch appends
    // "READY launched" to launched.log.
    writeFile(applications() / "io.quillmere.test.Sample.desktop",
              "[Desktop Entry]\nType=Application\nName=Sample\nExec=" + sample().string() + " " +
                  (root / "launched.log").string() + " launched\n");
    writeFile(applications() / "io.quillmere.test.ViaPath.desktop",
              "[Desktop Entry]\nType=Application\nName=Via PATH\nExec=other-link " + (root / "other.log").string() +
                  "\n");
    // %u hands the opened URL to Handler as its word, and MimeType declares the quillmere-test
    // scheme.
    writeFile(applications() / "io.quillmere.test.Handler.desktop",
              "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + handler().string() + " " +
                  (root / "opened.log").string() + " %u\nMimeType=x-scheme-handler/quillmere-test;\n");
    // mimeapps.list in XDG_CONFIG_HOME makes Handler the default for the scheme, so openURL has
    // exactly one place to send it.
    writeFile(root / "config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/quillmere-test=io.quillmere.test.Handler.desktop\n");
  }

  void TearDown() override {
    std::error_code ignored;
    // Uses the error_code overload, so a failed cleanup cannot throw during teardown.
    fs::remove_all(root, ignored);
  }
};

// Registered during static initialisation; gtest takes ownership and runs SetUp before the first
// test.
const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// Keeps the order of the instances, so comparing the result also checks the order the lookup
// returns.
std::vector<pid_t> pidsOf(const std::vector<RunningApplication>& instances) {
  std::vector<pid_t> pids;
  for (const auto& instance : instances) pids.push_back(instance.processIdentifier());
  return pids;
}

// Two Sample instances are the only matches: a Handler process and, when possible, a Sample run by
// another user must be left out and left alone.
TEST(WorkspaceTest, FindsAndQuitsTheUsersRunningInstances) {
  RecorderProcess first(Desktop::sample(), Desktop::root / "first.log");
  RecorderProcess second(Desktop::sample(), Desktop::root / "second.log");
  RecorderProcess unrelated(Desktop::handler(), Desktop::root / "unrelated.log");
  std::unique_ptr<RecorderProcess> otherUser;
  if (quillmere::testing::canActAsOtherUser()) {
    // Opens the root to everyone so the other user's process can run the recorder and write its
    // log there.
    fs::permissions(Desktop::root, fs::perms::all, fs::perm_options::add);
    otherUser = std::make_unique<RecorderProcess>(Desktop::sample(), Desktop::root / "other-user.log", true);
  }

  const std::vector<RunningApplication> instances = runningApplicationsWithBundleIdentifier("io.quillmere.test.Sample");
  // Expects the two instances in the order they were started.
  ASSERT_EQ(pidsOf(instances), (std::vector<pid_t>{first.pid(), second.pid()}));
  EXPECT_EQ(instances[0].bundleIdentifier(), "io.quillmere.test.Sample");

  // Each quit request makes the recorder log TERM and exit, which the waits and records below
  // confirm.
  for (const auto& instance : instances) EXPECT_TRUE(instance.terminate());
  ASSERT_TRUE(first.waitForExit());
  ASSERT_TRUE(second.waitForExit());
  EXPECT_EQ(first.record(), (std::vector<std::string>{"READY", "TERM"}));
  EXPECT_EQ(second.record(), (std::vector<std::string>{"READY", "TERM"}));
  // Once gone, a quit request cannot be sent.
  EXPECT_FALSE(instances[0].terminate());
  // Neither the other application nor the other user's copy got any signal.
  EXPECT_TRUE(unrelated.signalsReceived().empty());
  if (otherUser) {
    EXPECT_TRUE(otherUser->signalsReceived().empty());
  }
}

// The program was started directly from bin2/Other, yet the lookup must tie it to the entry whose
// Exec is "other-link" found through PATH.
TEST(WorkspaceTest, FindsAProgramThroughPathAndLinks) {
  RecorderProcess running(Desktop::other(), Desktop::root / "via-path.log");
  EXPECT_EQ(pidsOf(runningApplicationsWithBundleIdentifier("io.quillmere.test.ViaPath")),
            std::vector<pid_t>{running.pid()});
}

TEST(WorkspaceTest, UnknownApplicationIsNeitherFoundNorLaunched) {
  EXPECT_TRUE(runningApplicationsWithBundleIdentifier("io.quillmere.test.Missing").empty());
  // An empty identifier matches nothing.
  EXPECT_TRUE(runningApplicationsWithBundleIdentifier("").empty());
  EXPECT_EQ(absolutePathForAppBundleWithIdentifier("io.quillmere.test.Missing"), std::nullopt);
  EXPECT_FALSE(launchAppWithBundleIdentifier("io.quillmere.test.Missing"));
  EXPECT_FALSE(launchApplication(std::nullopt));
  // A path to a file that does not exist is not launched.
  EXPECT_FALSE(launchApplication((Desktop::root / "nothing-here.desktop").string()));
}

// Another program of the user can put a FIFO where a desktop file goes;
// nothing waits for a writer to open it: there is no application there.
TEST(WorkspaceTest, ADesktopFileThatIsAFifoIsNoApplication) {
  const fs::path fifo = Desktop::applications() / "io.quillmere.test.Fifo.desktop";
  // Mode 0600 FIFO owned by the test; every call below must return without waiting for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(runningApplicationsWithBundleIdentifier("io.quillmere.test.Fifo").empty());
  EXPECT_EQ(absolutePathForAppBundleWithIdentifier("io.quillmere.test.Fifo"), std::nullopt);
  EXPECT_FALSE(launchAppWithBundleIdentifier("io.quillmere.test.Fifo"));
  EXPECT_FALSE(launchApplication(fifo.string()));
  fs::remove(fifo);  // GIO's own scans (default handlers) would wait on it
}

TEST(WorkspaceTest, LocatesAndLaunchesAnApplication) {
  const auto location = absolutePathForAppBundleWithIdentifier("io.quillmere.test.Sample");
  // The location is the desktop file written in XDG_DATA_HOME/applications.
  ASSERT_EQ(location, (Desktop::applications() / "io.quillmere.test.Sample.desktop").string());

  // Launches twice, once by location and once by identifier, so two Sample processes are expected.
  ASSERT_TRUE(launchApplication(location));
  ASSERT_TRUE(launchAppWithBundleIdentifier("io.quillmere.test.Sample"));
  // A launch returns once the program is on its way.
  EXPECT_EQ(quillmere::testing::processesStartedWith(Desktop::sample()).size(), 2u);
  // Each launch logs one "READY launched" line; waitUntil polls until both lines are there.
  EXPECT_TRUE(quillmere::testing::waitUntil(
      [] { return quillmere::testing::readFile(Desktop::root / "launched.log") == "READY launched\nREADY launched\n"; }));
  // Stops the launched copies so later lookups of Sample do not find them.
  quillmere::testing::stopProcesses(quillmere::testing::processesRunning(Desktop::sample()), Desktop::sample());
}

TEST(WorkspaceTest, OpensAUrlWithTheDefaultHandlerOnly) {
  // The query characters must reach the handler unchanged: the log has to hold the exact URL after
  // READY.
  const std::string url = "quillmere-test://open/this?x=1&y=2";
  ASSERT_TRUE(openURL(url));
  EXPECT_TRUE(quillmere::testing::waitUntil(
      [&] { return quillmere::testing::readFile(Desktop::root / "opened.log") == "READY " + url + "\n"; }));
  quillmere::testing::stopProcesses(quillmere::testing::processesRunning(Desktop::handler()), Desktop::handler());

  // A scheme with no handler, a string that is not a URL and an empty string are each refused;
  // SCOPED_TRACE names the failing input.
  for (const char* refused : {"quillmere-nohandler://x", "not a url", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(openURL(refused));
  }
}

}  // namespace
}  // namespace quillmere::workspace
