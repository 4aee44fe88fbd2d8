// The protected-file probe through the bus: services built at several
// platform versions, started on demand, the probed file and folder present,
// missing or unreadable (for an unprivileged service), and the service ending
// itself after a status other than 0.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/installer/InstallerCalls.h"
#include "tests/support/OtherUser.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempHome.h"

namespace quillmere::installer {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::Outcome;
using quillmere::testing::PrivateBus;
using quillmere::testing::run;
using quillmere::testing::TempHome;
using quillmere::testing::writeFile;
using testing::kServiceName;

std::string serviceAt(int version) {
  return std::string(QUILLMERE_TEST_PROBE_SERVICES) + "/quillmere-test-installer-probe-at-" + std::to_string(version);
}

// Whether the process has ended (gone, or ended and not yet collected).
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

enum class Item { Present, Empty, Missing, Unreadable, NotAFolder, Fifo };

struct Case {
  int version;
  Item timeMachineFile;
  Item container;
  std::int64_t expected;
};

const char* nameOf(Item item) {
  switch (item) {
    case Item::Present: return "present";
    case Item::Empty: return "empty";
    case Item::Missing: return "missing";
    case Item::Unreadable: return "unreadable";
    case Item::NotAFolder: return "not a folder";
    case Item::Fifo: return "a FIFO";
  }
  return "";
}

// A temporary HOME with a bus of its own.
class Scene {
 public:
  fs::path timeMachineFile() const { return home.path() / "Root/Library/Preferences/com.apple.TimeMachine.plist"; }
  fs::path container() const { return home.library() / "Containers/com.apple.Dictionary/Data/Library"; }

  // A bus that starts the service built at version, as the unprivileged user
  // when asked.
  void startBus(int version, bool unprivileged) {
    const fs::path folder = home.path() / "services";
    fs::create_directories(folder);
    std::string exec;
    if (unprivileged) {
      for (const std::string& word : quillmere::testing::otherUserPrefix()) exec += word + " ";
    }
    std::ofstream(folder / (std::string(kServiceName) + ".service"))
        << "[D-BUS Service]\nName=" << kServiceName << "\nExec=" << exec << serviceAt(version) << "\n";
    bus = std::make_unique<PrivateBus>(folder);
    bus->setActivationHome(home.path().string());
  }

  // Calls the service through the signed client program, as the unprivileged
  // user when asked; the printed reply.
  Outcome client(const std::vector<std::string>& arguments, bool unprivileged) {
    std::vector<std::string> argv = unprivileged ? quillmere::testing::otherUserPrefix() : std::vector<std::string>{};
    argv.push_back(QUILLMERE_TEST_CLIENT);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
  }

  TempHome home;
  std::unique_ptr<PrivateBus> bus;
};

TEST(ProbeTest, StatusByVersionAndWhatCanBeRead) {
  const bool root = ::getuid() == 0;
  const std::string noPermissions = quillmere::testing::whyPermissionsCannotStopAChild();
  std::vector<std::string> skipped;
  const Case cases[] = {
      // Before 14 nothing is read.
      {13, Item::Missing, Item::NotAFolder, 0},
      {14, Item::Present, Item::NotAFolder, 0},
      {14, Item::Empty, Item::Missing, 0},
      {14, Item::Missing, Item::Present, 1},
      {14, Item::Unreadable, Item::Present, 1},
      // A FIFO is not waited on: it is not a file that can be read.
      {14, Item::Fifo, Item::Present, 1},
      // 26 still reads the file, and does not list the container.
      {26, Item::Present, Item::NotAFolder, 0},
      {26, Item::Missing, Item::Missing, 1},
      // From 27 on only the container is listed; a missing one hides nothing.
      {27, Item::Missing, Item::Missing, 0},
      {27, Item::Unreadable, Item::Empty, 0},
      {27, Item::Missing, Item::Present, 0},
      {27, Item::Present, Item::NotAFolder, 2},
      {27, Item::Present, Item::Unreadable, 2},
      {27, Item::Present, Item::Fifo, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE("version " + std::to_string(test.version) + ", file " + nameOf(test.timeMachineFile) +
                 ", container " + nameOf(test.container));
    // Permissions bind only an unprivileged service.
    const bool needsPermissions = test.timeMachineFile == Item::Unreadable || test.container == Item::Unreadable;
    if (needsPermissions && !noPermissions.empty()) {
      skipped.push_back(std::to_string(test.version) + "/" + nameOf(test.timeMachineFile) + "/" +
                        nameOf(test.container));
      continue;
    }
    const bool unprivileged = root && needsPermissions;
    Scene scene;
    auto& home = scene.home;
    auto& bus = scene.bus;
    const fs::path timeMachineFile = scene.timeMachineFile();
    const fs::path container = scene.container();
    if (test.timeMachineFile == Item::Fifo) {
      fs::create_directories(timeMachineFile.parent_path());
      ASSERT_EQ(::mkfifo(timeMachineFile.c_str(), 0644), 0);
    } else if (test.timeMachineFile != Item::Missing) {
      writeFile(timeMachineFile, test.timeMachineFile == Item::Empty ? "" : "bplist00\xE9t\xE9");
    }
    if (test.container == Item::NotAFolder) writeFile(container, "a file");
    if (test.container == Item::Fifo) {
      fs::create_directories(container.parent_path());
      ASSERT_EQ(::mkfifo(container.c_str(), 0644), 0);
    }
    if (test.container == Item::Present) writeFile(container / "Preferences/com.apple.Dictionary.plist", "");
    if (test.container == Item::Empty || test.container == Item::Unreadable) fs::create_directories(container);
    home.openToEveryone();
    if (test.timeMachineFile == Item::Unreadable) fs::permissions(timeMachineFile, fs::perms::none);
    if (test.container == Item::Unreadable) fs::permissions(container, fs::perms::none);
    scene.startBus(test.version, unprivileged);

    ASSERT_TRUE(testing::startService(bus->connection()));
    const pid_t first = bus->ownerOf(kServiceName);
    ASSERT_GT(first, 0);

    const Outcome probe = scene.client({"check-protected"}, unprivileged);
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, std::to_string(test.expected) + "\n");

    if (test.expected == 0) {
      EXPECT_EQ(bus->ownerOf(kServiceName), first);  // still running
      EXPECT_FALSE(hasEnded(first));
      continue;
    }
    EXPECT_TRUE(waitUntil([&] { return hasEnded(first); }));
    // The next call starts a new process, which serves it.
    const Outcome next = scene.client({"recreate-symlinks"}, unprivileged);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "{}\n");
    const pid_t second = bus->ownerOf(kServiceName);
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
  }
  if (!skipped.empty()) {
    std::string rows;
    for (const std::string& row : skipped) rows += " " + row;
    GTEST_SKIP() << "skipped the unreadable rows" << rows << ": " << noPermissions;
  }
}

// The service run as this test's own child, so that its exit status can be
// collected; a call sent right behind the probe is answered too.
TEST(ProbeTest, AfterANonZeroStatusTheServiceAnswersWhatItHasAndExitsWithZero) {
  Scene scene;
  auto& bus = scene.bus;
  scene.startBus(14, false);  // the file is missing: status 1
  // Enough packs that a rebuild is still running when the probe's reply has
  // gone out.
  const fs::path packs = scene.home.library() / "Application Support/io.quillmere.Quillmere/Packs";
  for (int pack = 0; pack < 60; ++pack) {
    const fs::path resources = packs / ("p" + std::to_string(pack) + ".langpack/Contents/Resources");
    writeFile(resources / ("l" + std::to_string(pack) + ".aff"), "aff");
    for (int file = 0; file < 20; ++file) {
      writeFile(resources / ("D" + std::to_string(pack) + ".dictionary/Contents/Resources") / ("f" + std::to_string(file)),
                "data");
    }
  }
  const std::string program = serviceAt(14);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(waitUntil([&] { return bus->ownerOf(kServiceName) == child; }));

  testing::PendingCall probe, behind, after;
  const auto send = [&](const char* method, const char* type, testing::PendingCall* pending) {
    testing::callServiceLater(bus->connection(), method, type, *pending);
  };
  // A call right behind the probe, and one sent as soon as the probe's
  // reply is in, while the service is ending: each gets its answer, from
  // this process or from the next one.
  send("CheckProtectedFilesAccess", "(x)", &probe);
  send("RecreateSymlinks", "(a{sv})", &behind);
  ASSERT_TRUE(waitUntil([&] {
    while (!probe.done && g_main_context_iteration(nullptr, FALSE)) {
    }
    return probe.done;
  }));
  send("RecreateSymlinks", "(a{sv})", &after);
  ASSERT_TRUE(waitUntil([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return behind.done && after.done;
  }));
  ASSERT_NE(probe.reply, nullptr) << probe.error;
  gint64 status = 0;
  g_variant_get(probe.reply, "(x)", &status);
  EXPECT_EQ(status, 1);
  ASSERT_NE(behind.reply, nullptr) << behind.error;
  GVariant* map = g_variant_get_child_value(behind.reply, 0);
  EXPECT_EQ(g_variant_n_children(map), 0u) << g_variant_print(map, FALSE);  // no error
  g_variant_unref(map);
  ASSERT_NE(after.reply, nullptr) << after.error;

  int exit = -1;
  ASSERT_TRUE(waitUntil([&] { return ::waitpid(child, &exit, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0);

  const Outcome next = scene.client({"recreate-symlinks"}, false);
  EXPECT_EQ(next.out, "{}\n") << next.err;
  const pid_t owner = bus->ownerOf(kServiceName);
  EXPECT_NE(owner, 0);
  EXPECT_NE(owner, child);
}

}  // namespace
}  // namespace quillmere::installer
