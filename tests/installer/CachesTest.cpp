// Clearing the dictionary caches with real folders in a temporary HOME, real
// processes at the lookup services' paths, a Dictionary app from a desktop
// file in a temporary data folder, and the notification observed on the bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "installer/QuillmereInstaller.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "platform/processes/Processes.h"
#include "tests/platform/processes/ChildProcesses.h"
#include "tests/support/OtherUser.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ProgramBus.h"
#include "tests/support/TempHome.h"

namespace quillmere::installer {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::canActAsOtherUser;
using quillmere::testing::otherUserPrefix;
using quillmere::testing::placeRecorderAt;
using quillmere::testing::processesStartedWith;
using quillmere::testing::ProgramBus;
using quillmere::testing::readFile;
using quillmere::testing::RecorderProcess;
using quillmere::testing::TempHome;
using quillmere::testing::whyPermissionsCannotStopAChild;
using quillmere::testing::writeFile;

// Expected as the first notification after a successful clear, with the posting process's ID as
// its object.
constexpr const char* kChangedNotification = "DCSActiveDictionariesChangedDistributedNotification";
// Expected as the first notification in the failing case. Receiving it first shows the changed
// notification was not posted before it.
constexpr const char* kSentinel = "io.quillmere.test.Sentinel";
// Compared with the description field of the reply's first line.
constexpr const char* kCouldntClear = "Couldn\xE2\x80\x99t clear dictionary caches.";

// The Dictionary app: a desktop file com.apple.Dictionary.desktop in a data
// folder of the whole test program (GLib reads the XDG folders once), whose
// program is a copy of the signal recorder; launched instances record into
// launched.log.
struct DictionaryApp : ::testing::Environment {
  // Made canonical in SetUp, so paths built from it compare equal to the resolved paths of running
  // programs used by processesStartedWith.
  static inline fs::path root;
  static fs::path program() { return root / "Dictionary/bin/Dictionary"; }
  static fs::path launchRecord() { return root / "launched.log"; }
  static fs::path desktopFile() { return root / "share/applications/com.apple.Dictionary.desktop"; }

  // SetUp runs once before all tests. The desktop file's Exec line passes the launch record path,
  // so each launched instance appends to launched.log.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillmere-dictionary-app-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer in place, which is why pattern's own data is passed.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = fs::canonical(pattern);
    placeRecorderAt(program());
    writeFile(desktopFile(), "[Desktop Entry]\nType=Application\nName=Dictionary\nExec=" + program().string() + " " +
                                 launchRecord().string() + "\n");
    ::setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
    // Readable by the unprivileged user; launches by it may record.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // Everything gets group and other read access. Folders also get execute access below, so
      // they can be entered.
      fs::permissions(entry.path(), fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
      if (entry.is_directory()) {
        fs::permissions(entry.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
      }
    }
    // The root gets every permission, so another user's processes can create and write files in
    // it.
    fs::permissions(root, fs::perms::all, fs::perm_options::add);
  }

  // Errors are ignored, so a removal failure cannot fail the whole program at exit.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Registering at static initialisation makes googletest set these up before any test runs. The
// pointers only serve to force the call.
const auto* const kDictionaryApp = ::testing::AddGlobalTestEnvironment(new DictionaryApp);
// The bus the operation in this process posts on.
const auto* const kProgramBus = ::testing::AddGlobalTestEnvironment(new quillmere::testing::ProgramBus);

// The notifications posted on a bus, in the order received; with a sender,
// only those the bus routes by a match rule that names that sender.
class NotificationObserver {
 public:
  // The private context means callbacks run only when next() or the destructor iterates it.
  // Subscribing while it is the thread default makes GDBus deliver signals there.
  explicit NotificationObserver(const std::string& address, const char* sender = nullptr)
      : context_(g_main_context_new()) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) throw std::runtime_error("cannot connect to " + address);
    g_main_context_push_thread_default(context_);
    // With a null sender, notifications from any sender on the bus match. With a name, only those
    // routed by a rule naming it match.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, sender, notifications::kDistributedNotificationInterface,
        notifications::kDistributedNotificationMember, notifications::kDistributedNotificationPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &NotificationObserver::received, this, nullptr);
    g_main_context_pop_thread_default(context_);
    // The bus handles one connection's messages in order: once this call is
    // answered, the match above is in place.
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // The reply's content is unused; only its arrival matters.
    if (reply != nullptr) g_variant_unref(reply);
  }

  // Unsubscribes and closes first, then runs whatever is still queued on the private context
  // before releasing it.
  ~NotificationObserver() {
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  // The next notification (name, object); ("", "") when none came in time.
  std::pair<std::string, std::string> next() {
    // Iterates without blocking and sleeps 2 ms whenever nothing was dispatched, for at most 20
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received_.empty() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A time-out yields an empty pair, which no expected notification equals.
    if (received_.empty()) return {};
    auto first = received_.front();
    received_.pop_front();
    return first;
  }

 private:
  // The parameters are two strings, name then object. "&s" borrows them, and emplace_back copies
  // them into std::string before the variant goes.
  static void received(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer self) {
    const gchar* name = nullptr;
    const gchar* object = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &object);
    static_cast<NotificationObserver*>(self)->received_.emplace_back(name, object);
  }

  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
  // Appended only while the context is iterated, and drained front first by next().
  std::deque<std::pair<std::string, std::string>> received_;
};

// replies counts calls of the reply block, and tests expect exactly one. error holds the last
// error passed to it.
struct Outcome {
  std::optional<Error> error;
  int replies = 0;
};

class CachesTest : public ::testing::Test {
 protected:
  // Empties the launch record, so only this test's launches are counted.
  void SetUp() override { writeFile(DictionaryApp::launchRecord(), ""); }
  // Launched instances are not the test's children: end them here, so that
  // none is left running into the next test, whatever the outcome.
  void TearDown() override {
    const fs::path program = DictionaryApp::program();
    // Ends every running instance of the app's program, matched by path.
    quillmere::testing::stopProcesses(processesStartedWith(program), program);
  }

  // The four cache folders under the temporary HOME. Tests refer to them by index, and index 1 is
  // the one locked in the failure case.
  std::vector<fs::path> cacheFolders() const {
    return {home.library() / "Caches/com.apple.DictionaryServices", home.library() / "Caches/com.apple.LookupViewService",
            home.library() / "Containers/com.apple.Dictionary/Data/Library/Caches",
            home.library() / "Containers/com.apple.LookupViewService/Data/Library/Caches"};
  }

  // Clears the caches in this process, as a service at that platform version.
  Outcome clear(int version = 27) {
    // version defaults to 27. The tests read outcome at once, so the reply is expected to have
    // come by the time clearCachesWithReply returns.
    const SystemVersion systemVersion(version);
    const InstallerEnvironment environment{systemVersion};
    QuillmereInstaller installer(environment);
    Outcome outcome;
    installer.clearCachesWithReply([&](const std::optional<Error>& error) {
      ++outcome.replies;
      outcome.error = error;
    });
    return outcome;
  }

  // Fails when a process that is not the test's own would take the hang-up
  // signal, so that the test never signals it.
  static void expectNoForeignLookupProcesses(const std::set<pid_t>& ours) {
    // Checks every running process. Any whose executable path contains one of the patterns must be
    // among ours.
    for (pid_t pid : processes::listProcessIdentifiers()) {
      const std::string path = processes::executablePath(pid);
      for (const char* pattern : {"/LookupViewService", "/com.apple.DictionaryServiceHelper",
                                  "/System/Library/CoreServices/Spotlight.app/Contents/MacOS/Spotlight"}) {
        // ASSERT only leaves this helper. Callers must check HasFatalFailure before going on to
        // signal.
        ASSERT_TRUE(ours.count(pid) != 0 || path.find(pattern) == std::string::npos)
            << "process " << pid << " (" << path << ") is not the test's own; not signalling it";
      }
    }
  }

  // One entry per line the launched instances wrote to the record.
  static std::vector<std::string> launchRecordLines() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(DictionaryApp::launchRecord()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A fresh temporary HOME for each test.
  TempHome home;
};

TEST_F(CachesTest, NoCacheFolderAndNoDictionaryAppIsNoFailure) {
  NotificationObserver observer(ProgramBus::address());
  // With nothing to remove and nothing running, the operation still replies once, without an
  // error.
  const Outcome outcome = clear();
  EXPECT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_TRUE(processesStartedWith(DictionaryApp::program()).empty()) << "nothing is launched";
  // The object is this process's ID, because the clear ran here.
  EXPECT_EQ(observer.next(), std::make_pair(std::string(kChangedNotification), std::to_string(::getpid())));
}

TEST_F(CachesTest, EveryCacheFolderGoesAndNothingBesideIt) {
  const std::vector<fs::path> caches = cacheFolders();
  writeFile(caches[0] / "index/entries.db", "cache");
  // A file where a folder is expected is removed as well.
  writeFile(caches[1], "a file in place of the folder");
  writeFile(caches[2] / "com.apple.Dictionary/.hidden", "cache");
  writeFile(caches[3], "a file in place of the folder");
  const std::vector<fs::path> kept = {
      home.library() / "Caches/com.apple.DictionaryServicesExtra/keep",
      home.library() / "Containers/com.apple.Dictionary/Data/Library/Preferences/com.apple.Dictionary.plist",
      home.library() / "Containers/com.apple.LookupViewService/Data/Library/keep"};
  // Neighbours with similar names, and other files in the same containers, must survive.
  for (const auto& file : kept) writeFile(file, "kept");

  const Outcome outcome = clear();
  EXPECT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.error, std::nullopt);
  // symlink_status checks that nothing at all is left at the path, not even a link.
  for (const auto& cache : caches) EXPECT_FALSE(fs::exists(fs::symlink_status(cache))) << cache;
  for (const auto& file : kept) EXPECT_EQ(readFile(file), "kept") << file;
}

// Run in a child process, as the unprivileged user when the tests run as
// root, so that the locked folder really cannot be emptied.
TEST_F(CachesTest, ASecondFolderThatCannotBeRemovedEndsTheOperationBeforeAnythingElse) {
  if (const std::string why = whyPermissionsCannotStopAChild(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<fs::path> caches = cacheFolders();
  for (const auto& cache : caches) writeFile(cache / "entry", "cache");
  // The second folder gets a subfolder that is made read-only below.
  writeFile(caches[1] / "locked/entry", "cache");
  // A recorder at a lookup-service path, which would log any signal sent to it.
  const fs::path lookupService = home.path() / "LookupViewService.xpc/Contents/MacOS/LookupViewService";
  placeRecorderAt(lookupService);
  home.openToEveryone();
  // Without write permission, "locked" cannot be emptied, so clearing the second folder fails.
  fs::permissions(caches[1] / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  // When the tests run as root, the driver runs as another user, because root could empty the
  // locked folder anyway.
  const bool unprivileged = canActAsOtherUser();
  RecorderProcess lookup(lookupService, home.path() / "lookup.log", unprivileged);
  RecorderProcess dictionary(DictionaryApp::program(), home.path() / "dictionary.log", unprivileged);
  expectNoForeignLookupProcesses({lookup.pid()});
  NotificationObserver observer(ProgramBus::address());

  std::string command;
  if (unprivileged) {
    for (const std::string& word : otherUserPrefix()) command += word + " ";
  }
  // The driver clears as version 26 and writes the reply to reply.txt, one field set per line.
  command += std::string(QUILLMERE_CLEAR_CACHES_DRIVER) + " 26 > " + (home.path() / "reply.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);

  // The installer error, the file error underneath (its description is the
  // file layer's), then whatever that error holds.
  std::vector<std::string> reply;
  std::istringstream in(readFile(home.path() / "reply.txt"));
  for (std::string line; std::getline(in, line);) reply.push_back(line);
  ASSERT_GE(reply.size(), 3u);
  EXPECT_EQ(reply.front(), std::string("io.quillmere.Quillmere.Installer|1|") + kCouldntClear);
  // rfind at 0 checks only that the line starts with this domain and code.
  EXPECT_EQ(reply[1].rfind("NSCocoaErrorDomain|513|", 0), 0u) << reply[1];
  EXPECT_EQ(reply.back(), "replies 1");
  // The first folder went before the failure. The third and fourth were never reached.
  EXPECT_FALSE(fs::exists(caches[0]));
  EXPECT_TRUE(fs::exists(caches[2] / "entry"));
  EXPECT_TRUE(fs::exists(caches[3] / "entry"));
  EXPECT_TRUE(lookup.signalsReceived().empty()) << "nothing is signalled";
  EXPECT_TRUE(dictionary.signalsReceived().empty()) << "nothing is asked to quit";
  EXPECT_TRUE(processesStartedWith(DictionaryApp::program(), {dictionary.pid()}).empty()) << "nothing is launched";
  EXPECT_EQ(observer.next().first, kSentinel) << "nothing is posted";
}

// Whether a recorder at path should get a hang-up, below version 27 and from 27 on.
struct HangUpCase {
  const char* path;         // under the temporary HOME
  bool signalledBefore27;
  bool signalledFrom27;
};

// The near misses show how paths are matched. "MyLookupViewService" lacks "/LookupViewService".
// Lower case does not match. "SpotlightHelper" contains the Spotlight path, so it is hung up below
// 27.
TEST_F(CachesTest, LookupProcessesAreHungUpAndSpotlightOnlyBeforeVersion27) {
  const std::vector<HangUpCase> cases = {
      {"System/Library/PrivateFrameworks/Lookup.framework/XPCServices/LookupViewService.xpc/Contents/MacOS/"
       "LookupViewService",
       true, true},
      {"System/Library/Frameworks/DictionaryServices.framework/XPCServices/com.apple.DictionaryServiceHelper.xpc/"
       "Contents/MacOS/com.apple.DictionaryServiceHelper",
       true, true},
      {"System/Library/CoreServices/Spotlight.app/Contents/MacOS/Spotlight", true, false},
      {"Applications/MyLookupViewService", false, false},
      {"Applications/lookupviewservice", false, false},
      {"System/Library/CoreServices/Spotlight.app/Contents/MacOS/SpotlightHelper", true, false},
      {"System/Library/CoreServices/spotlight.app/Contents/MacOS/Spotlight", false, false},
  };
  for (int version : {26, 27}) {
    SCOPED_TRACE("version " + std::to_string(version));
    std::vector<std::unique_ptr<RecorderProcess>> children;
    std::set<pid_t> ours;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Each version gets its own subfolder, so the two rounds' programs do not collide.
      const fs::path program = home.path() / std::to_string(version) / cases[i].path;
      placeRecorderAt(program);
      children.push_back(std::make_unique<RecorderProcess>(
          program, home.path() / (std::to_string(version) + "-" + std::to_string(i) + ".log")));
      ours.insert(children.back()->pid());
    }
    expectNoForeignLookupProcesses(ours);
    // Stops before clearing if a foreign process would be signalled.
    if (HasFatalFailure()) return;

    const Outcome outcome = clear(version);
    EXPECT_EQ(outcome.error, std::nullopt);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const bool expected = version < 27 ? cases[i].signalledBefore27 : cases[i].signalledFrom27;
      const std::vector<std::string> received = children[i]->signalsReceived();
      EXPECT_EQ(!received.empty(), expected) << cases[i].path;
      // Every signal received must be a hang-up.
      for (const auto& signal : received) EXPECT_EQ(signal, "HUP") << cases[i].path;
    }
  }
}

TEST_F(CachesTest, EveryRunningDictionaryAppIsQuitAndLaunchedAgain) {
  // Two running instances of the app, each recording the signals it gets.
  RecorderProcess first(DictionaryApp::program(), home.path() / "first.log");
  RecorderProcess second(DictionaryApp::program(), home.path() / "second.log");
  NotificationObserver observer(ProgramBus::address());

  const Outcome outcome = clear();
  EXPECT_EQ(outcome.error, std::nullopt);
  // Both launches were made before the reply.
  const std::vector<pid_t> launched = processesStartedWith(DictionaryApp::program(), {first.pid(), second.pid()});
  // Exactly two new instances, one for each that was quit. The two started above are excluded.
  EXPECT_EQ(launched.size(), 2u);
  ASSERT_TRUE(first.waitForExit());
  ASSERT_TRUE(second.waitForExit());
  // Each instance logs READY at start and TERM when asked to quit.
  EXPECT_EQ(first.record(), (std::vector<std::string>{"READY", "TERM"}));
  EXPECT_EQ(second.record(), (std::vector<std::string>{"READY", "TERM"}));
  // New instances write READY on their own schedule, hence the wait.
  EXPECT_TRUE(quillmere::testing::waitUntil([] { return launchRecordLines().size() == 2; }));
  EXPECT_EQ(launchRecordLines(), (std::vector<std::string>{"READY", "READY"}));
  EXPECT_EQ(observer.next(), std::make_pair(std::string(kChangedNotification), std::to_string(::getpid())));
}

// Through the service program, started on demand by a bus of the test's own:
// the notification comes from the connection that owns the service's name
// (a match rule naming that name sees it), its object the service's process ID.
TEST_F(CachesTest, TheServiceClearsTheCachesForItsClient) {
  const std::vector<fs::path> caches = cacheFolders();
  for (const auto& cache : caches) writeFile(cache / "entry", "cache");
  RecorderProcess dictionary(DictionaryApp::program(), home.path() / "dictionary.log");

  // The bus starts the service from the built service files on first use.
  quillmere::testing::PrivateBus bus(fs::path(std::getenv("QUILLMERE_BINARY_DIR")) / "dbus/services");
  // The service started by the bus sees the temporary HOME and the app's data folder, like this
  // process.
  bus.setActivationHome(home.path().string(), {{"XDG_DATA_DIRS", (DictionaryApp::root / "share").string()}});
  // Only notifications routed by a match rule naming the service's name are seen.
  NotificationObserver observer(bus.address(), "io.quillmere.Quillmere.Installer");
  const std::string command = std::string(QUILLMERE_TEST_CLIENT) + " clear-caches > " +
                              (home.path() / "reply.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);

  // The client prints "{}" for a reply without an error.
  EXPECT_EQ(readFile(home.path() / "reply.txt"), "{}\n");
  for (const auto& cache : caches) EXPECT_FALSE(fs::exists(cache)) << cache;
  ASSERT_TRUE(dictionary.waitForExit());
  EXPECT_EQ(dictionary.record(), (std::vector<std::string>{"READY", "TERM"}));
  // One new instance, besides the one started above.
  EXPECT_EQ(processesStartedWith(DictionaryApp::program(), {dictionary.pid()}).size(), 1u);
  const pid_t service = bus.ownerOf("io.quillmere.Quillmere.Installer");
  ASSERT_NE(service, 0);
  // The object is the service's process ID, not the test's.
  EXPECT_EQ(observer.next(), std::make_pair(std::string(kChangedNotification), std::to_string(service)));
  // Exactly one launch was recorded.
  EXPECT_TRUE(quillmere::testing::waitUntil([] { return launchRecordLines().size() == 1; }));
}

}  // namespace
}  // namespace quillmere::installer
