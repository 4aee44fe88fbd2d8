// Operations of two service processes never overlap, and every call is
// answered: signed clients in parallel mixing the protected-file probe (which
// ends the process that answers it) with rebuilds, through a private bus that
// starts the service on demand; the operation lock held by another process;
// and a runtime folder where the lock cannot be made.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Descriptor.h"
#include "platform/xpc/ErrorVariant.h"
#include "tests/installer/ConcurrentClients.h"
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
using quillmere::testing::readFile;
using quillmere::testing::run;
using quillmere::testing::TempHome;
using quillmere::testing::writeFile;
using testing::kServiceInterface;
using testing::kServiceName;
using testing::kServicePath;

constexpr const char* kLockFileName = "io.quillmere.Quillmere.Installer.lock";

// A HOME with packs, whose Dictionary app container cannot be listed (it is a
// file), so that the probe answers 2 and ends the service.
class Scene {
 public:
  static constexpr int kPacks = 4;

  Scene() {
    for (int pack = 0; pack < kPacks; ++pack) {
      const fs::path resources = this->resources(pack);
      writeFile(resources / ("l" + std::to_string(pack) + ".aff"), "aff");
      writeFile(resources / ("l" + std::to_string(pack) + ".dic"), "dic");
      for (int file = 0; file < 10; ++file) {
        writeFile(resources / ("D" + std::to_string(pack) + ".dictionary/Contents/Resources") /
                      ("f" + std::to_string(file)),
                  "data");
      }
    }
    writeFile(home.library() / "Containers/com.apple.Dictionary/Data/Library", "a file");
  }

  fs::path resources(int pack) const {
    return home.library() / "Application Support/io.quillmere.Quillmere/Packs" /
           ("p" + std::to_string(pack) + ".langpack/Contents/Resources");
  }

  // A bus that starts service, as the unprivileged user when asked.
  void startBus(const std::string& service, bool unprivileged = false,
                const std::map<std::string, std::string>& environment = {}) {
    std::string exec;
    if (unprivileged) {
      for (const std::string& word : quillmere::testing::otherUserPrefix()) exec += word + " ";
    }
    const fs::path folder = home.path() / "services";
    fs::create_directories(folder);
    std::ofstream(folder / (std::string(kServiceName) + ".service"))
        << "[D-BUS Service]\nName=" << kServiceName << "\nExec=" << exec << service << "\n";
    bus = std::make_unique<PrivateBus>(folder);
    bus->setActivationHome(home.path().string(), environment);
  }

  // Every pack's links and bundle copies are in place.
  void expectLinked() const {
    for (int pack = 0; pack < kPacks; ++pack) {
      const std::string name = "l" + std::to_string(pack);
      EXPECT_EQ(fs::read_symlink(home.library() / "Spelling" / (name + ".aff")), resources(pack) / (name + ".aff"));
      EXPECT_EQ(fs::read_symlink(home.library() / "Spelling" / (name + ".dic")), resources(pack) / (name + ".dic"));
      const fs::path copy = home.library() / "Dictionaries" / ("D" + std::to_string(pack) + ".dictionary/Contents");
      EXPECT_EQ(readFile(copy / ".io.quillmere.linked"), resources(pack).string());
      EXPECT_TRUE(fs::exists(copy / "Resources/f9"));
    }
  }

  TempHome home;
  std::unique_ptr<PrivateBus> bus;
};

// Holds the operation lock in this process, as another service process would.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& runtime)
      : fd_(::open((runtime / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_TRUE(fd_.valid()) << std::strerror(errno);
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  }
  void release() { fd_ = Descriptor(); }

 private:
  Descriptor fd_;
};

TEST(OperationLockTest, ClientsInParallelWhileProbesEndTheServiceAllGetTheirAnswer) {
  constexpr int kClients = 8;
  constexpr int kCallsEach = 24;
  constexpr int kProbeEvery = 3;
  using testing::ClientKind;
  for (const ClientKind kind : {ClientKind::BusName, ClientKind::ConnectionPerCall, ClientKind::Proxy}) {
    SCOPED_TRACE(kind == ClientKind::BusName             ? "to the bus name"
                 : kind == ClientKind::ConnectionPerCall ? "a connection per call"
                                                         : "through proxies that follow the owner");
    Scene scene;
    scene.startBus(QUILLMERE_TEST_SERVICE);
    const testing::Outcomes outcomes =
        testing::runConcurrentClients(scene.bus->address(), kClients, kCallsEach, kProbeEvery, kind);
    const testing::Outcomes expected = {{"status 2", kClients * kCallsEach / kProbeEvery},
                                        {"no error", kClients * kCallsEach * (kProbeEvery - 1) / kProbeEvery}};
    EXPECT_EQ(outcomes, expected);
    scene.expectLinked();
  }
}

// The service built with a short wait for the lock: while another process
// holds it, each operation that changes something answers its own installer
// error with the locking error underneath, and changes nothing; the probe,
// which only reads, is answered all the same.
TEST(OperationLockTest, AnOperationThatCannotHaveTheLockAnswersItsOwnError) {
  Scene scene;
  scene.startBus(QUILLMERE_TEST_SERVICE_SHORT_LOCK_WAIT);
  HeldLock held(scene.home.runtime());
  struct Case {
    const char* method;
    GVariant* (*arguments)();
    const char* description;
  };
  const Case cases[] = {
      {"RecreateSymlinks", [] { return static_cast<GVariant*>(nullptr); }, kCouldntUpdateInstalledDictionaries},
      {"ClearCaches", [] { return static_cast<GVariant*>(nullptr); }, kCouldntClearDictionaryCaches},
      {"AddDictionary", [] { return g_variant_new("(sb)", "p0", TRUE); }, kCouldntUpdateInstalledDictionaries},
      {"RemoveDictionary", [] { return g_variant_new("(s)", "p0"); }, kCouldntUpdateInstalledDictionaries},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.method);
    const testing::CallResult result =
        testing::callService(scene.bus->connection(), test.method, test.arguments(), "(a{sv})");
    ASSERT_EQ(result.busError, "");
    const std::optional<Error> error = result.error();
    ASSERT_TRUE(testing::isInstallerError(error, test.description, true));
    EXPECT_TRUE(error->underlying->is(kCocoaErrorDomain, cocoa::kFileLocking)) << error->underlying->description;
    ASSERT_TRUE(error->underlying->underlying);
    EXPECT_TRUE(error->underlying->underlying->is(kPOSIXErrorDomain, EWOULDBLOCK));
  }
  EXPECT_FALSE(fs::exists(scene.home.library() / "Spelling"));
  EXPECT_FALSE(fs::exists(scene.home.path() / "Library/Preferences"));
  EXPECT_EQ(testing::checkProtectedFilesAccess(scene.bus->connection()).status(), 2);

  held.release();
  const testing::CallResult after =
      testing::callService(scene.bus->connection(), "RecreateSymlinks", nullptr, "(a{sv})");
  EXPECT_EQ(after.busError, "");
  EXPECT_FALSE(after.error());
  scene.expectLinked();
}

// With the service's own wait, an operation waits for the lock and runs once
// the other process lets go.
TEST(OperationLockTest, AnOperationWaitsForTheLockAndRunsOnceItIsFree) {
  Scene scene;
  scene.startBus(QUILLMERE_TEST_SERVICE);
  HeldLock held(scene.home.runtime());
  testing::PendingCall pending;
  testing::callServiceLater(scene.bus->connection(), "RecreateSymlinks", "(a{sv})", pending);
  // Long enough for the service to start and take the call, far shorter than
  // its wait; no answer may come while the lock is held.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(pending.done);
  EXPECT_FALSE(fs::exists(scene.home.library() / "Spelling"));
  held.release();
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  ASSERT_NE(pending.reply, nullptr) << pending.error;
  GVariant* map = g_variant_get_child_value(pending.reply, 0);
  EXPECT_EQ(g_variant_n_children(map), 0u) << g_variant_print(map, FALSE);
  g_variant_unref(map);
  scene.expectLinked();
}

// A runtime folder where the lock file cannot be made fails the operation
// with the reason at once, instead of waiting for a lock.
TEST(OperationLockTest, ARuntimeFolderWithoutRoomForTheLockFileIsAnErrorNotAWait) {
  enum class Folder { Missing, NotAFolder, NotWritable };
  struct Case {
    Folder folder;
    int errnum;
  };
  const bool root = ::getuid() == 0;
  const std::string noPermissions = quillmere::testing::whyPermissionsCannotStopAChild();
  for (const Case test : {Case{Folder::Missing, ENOENT}, Case{Folder::NotAFolder, ENOTDIR},
                          Case{Folder::NotWritable, EACCES}}) {
    SCOPED_TRACE(std::strerror(test.errnum));
    if (test.folder == Folder::NotWritable && !noPermissions.empty()) continue;
    Scene scene;
    const fs::path runtime = scene.home.path() / "run";
    if (test.folder == Folder::NotAFolder) writeFile(runtime, "a file");
    if (test.folder == Folder::NotWritable) fs::create_directories(runtime);
    // Permissions bind root only through another user: the service and its
    // client then run as nobody, in a HOME open to everyone.
    const bool unprivileged = root && test.folder == Folder::NotWritable;
    if (unprivileged) scene.home.openToEveryone();
    if (test.folder == Folder::NotWritable) {
      fs::permissions(runtime, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }
    // The service's own (long) wait: only a failure to open answers at once
    // with the open's reason.
    scene.startBus(QUILLMERE_TEST_SERVICE, unprivileged, {{"XDG_RUNTIME_DIR", runtime.string()}});
    std::vector<std::string> argv = unprivileged ? quillmere::testing::otherUserPrefix() : std::vector<std::string>{};
    argv.insert(argv.end(), {QUILLMERE_TEST_CLIENT, "recreate-symlinks"});
    const Outcome outcome = run(argv);
    ASSERT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    GVariant* map = g_variant_parse(G_VARIANT_TYPE("a{sv}"), outcome.out.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(map, nullptr) << outcome.out;
    const std::optional<Error> error = xpc::errorFromVariant(map);
    g_variant_unref(map);
    ASSERT_TRUE(testing::isInstallerError(error, kCouldntUpdateInstalledDictionaries, true));
    EXPECT_TRUE(error->underlying->is(kCocoaErrorDomain, cocoa::kFileLocking)) << error->underlying->description;
    ASSERT_TRUE(error->underlying->underlying);
    EXPECT_TRUE(error->underlying->underlying->is(kPOSIXErrorDomain, test.errnum))
        << error->underlying->underlying->description;
    EXPECT_FALSE(fs::exists(scene.home.library() / "Spelling"));
  }
  if (!noPermissions.empty()) GTEST_SKIP() << "skipped the folder that is not writable: " << noPermissions;
}

}  // namespace
}  // namespace quillmere::installer
