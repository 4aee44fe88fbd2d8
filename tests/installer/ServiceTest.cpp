// The installer service as clients meet it: started on demand by a private
// bus, called by signed and unsigned client programs.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/xpc/ErrorVariant.h"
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
using quillmere::testing::readFile;
using quillmere::testing::TempHome;
using quillmere::testing::writeFile;

constexpr const char* kBusName = "io.quillmere.Quillmere.Installer";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// lstat does not follow links, so for a symlink this is the link's own inode; equal inodes for two
// paths mean hard links to one file. On failure the zeroed struct gives 0.
ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

// Every path under the home folder, links not followed, but the cache
// folder: a build with a crash-report endpoint keeps its reports there,
// which is not a change an operation made.
std::set<std::string> treeOf(const fs::path& home) {
  std::set<std::string> paths;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(home, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // The .cache folder is neither listed nor entered: disable_recursion_pending stops the descent
    // into it, and continue skips the insert.
    if (it->path() == home / ".cache") {
      it.disable_recursion_pending();
      continue;
    }
    paths.insert(it->path().string());
  }
  return paths;
}

class ServiceTest : public ::testing::Test {
 protected:
  // A private bus that starts service (the build tree's activation file by default).
  void startBus(const fs::path& service = {}) {
    // By default the activation file comes from the build tree named by QUILLMERE_BINARY_DIR; a
    // given service instead gets its own activation file under the temp home.
    fs::path folder = fs::path(std::getenv("QUILLMERE_BINARY_DIR")) / "dbus/services";
    if (!service.empty()) {
      folder = home.path() / "services";
      PrivateBus::writeServiceFile(folder, kBusName, service);
    }
    bus = std::make_unique<PrivateBus>(folder);
    // The service the bus starts is given the temp home, so its operations work on the files each
    // test made there.
    bus->setActivationHome(home.path().string());
  }

  fs::path library() const { return home.library(); }
  fs::path resources() const {
    return library() / "Application Support/io.quillmere.Quillmere/Packs/de.langpack/Contents/Resources";
  }
  // One pack, "de", with an aff and a dic file and a dictionary bundle: the layout expectLinked
  // checks after a rebuild.
  void makePack() {
    writeFile(resources() / "de_DE.aff", "aff");
    writeFile(resources() / "de_DE.dic", "dic");
    writeFile(resources() / "German.dictionary/Contents/Info.plist", "plist");
    writeFile(resources() / "German.dictionary/Contents/Resources/Body.data", "body");
  }

  // After a rebuild the aff and dic are symlinks into the pack, the bundle is a folder tree whose
  // files are hard links (same inode) to the pack's files, and a marker file in the copy holds the
  // resources folder it came from.
  void expectLinked() {
    EXPECT_EQ(fs::read_symlink(library() / "Spelling/de_DE.aff"), resources() / "de_DE.aff");
    EXPECT_EQ(fs::read_symlink(library() / "Spelling/de_DE.dic"), resources() / "de_DE.dic");
    const fs::path copy = library() / "Dictionaries/German.dictionary/Contents";
    EXPECT_EQ(inodeOf(copy / "Info.plist"), inodeOf(resources() / "German.dictionary/Contents/Info.plist"));
    EXPECT_EQ(inodeOf(copy / "Resources/Body.data"),
              inodeOf(resources() / "German.dictionary/Contents/Resources/Body.data"));
    EXPECT_EQ(readFile(copy / ".io.quillmere.linked"), resources().string());
  }

  TempHome home;
  std::unique_ptr<PrivateBus> bus;
};

TEST_F(ServiceTest, TheSignedClientStartsTheServiceWhichRebuildsTheLinks) {
  makePack();
  startBus();
  // Nothing owns the name until the client's call starts the service.
  EXPECT_EQ(bus->ownerOf(kBusName), 0);
  Outcome result = run({QUILLMERE_TEST_CLIENT, "recreate-symlinks"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "{}\n");
  expectLinked();
  EXPECT_NE(bus->ownerOf(kBusName), 0);
  // The running service serves the next call as well.
  EXPECT_EQ(run({QUILLMERE_TEST_CLIENT, "recreate-symlinks"}).out, "{}\n");
  expectLinked();
}

TEST_F(ServiceTest, CallersThatAreNotTheMainApplicationOfTheTeamAreDenied) {
  makePack();
  // Lets the other user read the home, so its refusal cannot come from file permissions.
  home.openToEveryone();
  startBus();
  // Snapshot before the refused calls: a refusal must add, remove or rename no path under the
  // home.
  const std::set<std::string> before = treeOf(home.path());
  std::vector<std::vector<std::string>> callers = {
      {QUILLMERE_TEST_CLIENT_UNSIGNED, "recreate-symlinks"},
      {QUILLMERE_TEST_CLIENT_OTHER_IDENTIFIER, "recreate-symlinks"},
      {QUILLMERE_TEST_CLIENT_OTHER_TEAM, "recreate-symlinks"},
  };
  // The other-user caller is added only where the test can switch users.
  if (quillmere::testing::canActAsOtherUser()) {
    // The right program, run by another user.
    std::vector<std::string> other = quillmere::testing::otherUserPrefix();
    other.insert(other.end(), {QUILLMERE_TEST_CLIENT, "recreate-symlinks"});
    callers.push_back(std::move(other));
  }
  for (const auto& caller : callers) {
    Outcome result = run(caller);
    EXPECT_EQ(result.status, 2) << caller[0] << ": " << result.out << result.err;
    // rfind at position 0 checks that the error text begins with the access-denied name; exit
    // status 2 is the client's status for a call that got no reply.
    EXPECT_EQ(result.err.rfind(kAccessDenied, 0), 0u) << caller[0] << ": " << result.err;
  }
  // Generic bus tools may still look: the service shows its five operations.
  Outcome seen = run({"gdbus", "introspect", "--session", "--dest", kBusName, "--object-path",
                      "/io/quillmere/Quillmere/Installer"});
  EXPECT_EQ(seen.status, 0) << seen.err;
  // The strings follow gdbus introspect's text layout, double spaces included.
  for (const char* method : {"CheckProtectedFilesAccess(out x status);", "RecreateSymlinks(out a{sv} error);",
                             "ClearCaches(out a{sv} error);", "AddDictionary(in  s packName,",
                             "RemoveDictionary(in  s packName,"}) {
    EXPECT_NE(seen.out.find(method), std::string::npos) << method << " in " << seen.out;
  }
  EXPECT_EQ(treeOf(home.path()), before);
}

TEST_F(ServiceTest, BeforeVersion13EveryCallerIsServed) {
  makePack();
  // Built at 12, the service asks nothing of its caller's signature, so even the unsigned client
  // is served.
  startBus(QUILLMERE_TEST_SERVICE_AT_12);
  Outcome result = run({QUILLMERE_TEST_CLIENT_UNSIGNED, "recreate-symlinks"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "{}\n");
  expectLinked();
}

TEST_F(ServiceTest, AServiceWhoseNoteNamesNoTeamRefusesEveryone) {
  makePack();
  // A service whose own note names no team refuses even the signed main client, and leaves the
  // tree as it was.
  startBus(QUILLMERE_TEST_SERVICE_WITHOUT_TEAM);
  const std::set<std::string> before = treeOf(home.path());
  Outcome result = run({QUILLMERE_TEST_CLIENT, "recreate-symlinks"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err.rfind(kAccessDenied, 0), 0u) << result.err;
  EXPECT_EQ(treeOf(home.path()), before);
}

// This test program is signed as the main application, so it can call the
// service itself and look at the reply's map.
TEST_F(ServiceTest, AFailureReachesTheClientAsTheErrorMap) {
  makePack();
  // A user's own file where a link should go makes the rebuild fail with EEXIST instead of
  // replacing it; the last check shows the file kept.
  writeFile(library() / "Spelling/de_DE.aff", "the user's own");
  startBus();
  GError* error = nullptr;
  // Sent with no arguments and a 30-second timeout; the reply must have type (a{sv}).
  GVariant* reply = g_dbus_connection_call_sync(bus->connection(), kBusName, "/io/quillmere/Quillmere/Installer",
                                                "io.quillmere.QuillmereInstallerProtocol", "RecreateSymlinks", nullptr,
                                                G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  // error is set only when reply is null, so it is read only then.
  ASSERT_NE(reply, nullptr) << error->message;
  GVariant* map = g_variant_get_child_value(reply, 0);
  std::optional<Error> received = xpc::errorFromVariant(map);
  g_variant_unref(map);
  g_variant_unref(reply);

  ASSERT_TRUE(received);
  EXPECT_EQ(received->domain, "io.quillmere.Quillmere.Installer");
  EXPECT_EQ(received->code, 1);
  EXPECT_EQ(received->description, "Couldn\xE2\x80\x99t update installed dictionaries.");
  ASSERT_TRUE(received->underlying);
  EXPECT_EQ(received->underlying->domain, "NSCocoaErrorDomain");
  ASSERT_TRUE(received->underlying->underlying);
  // The error nests three deep: the installer's domain, then a Cocoa error, then the POSIX EEXIST.
  EXPECT_TRUE(received->underlying->underlying->is("NSPOSIXErrorDomain", EEXIST));
  EXPECT_EQ(readFile(library() / "Spelling/de_DE.aff"), "the user's own");

  // The signed client prints the map and tells it apart from success and
  // from a call that got no answer.
  Outcome client = run({QUILLMERE_TEST_CLIENT, "recreate-symlinks"});
  // Status 1 marks a reply that carries an error map, apart from 0 for an empty map and 2 for a
  // call that got no reply, as in the denied tests.
  EXPECT_EQ(client.status, 1) << client.err;
  EXPECT_EQ(client.out.rfind("{'domain': <'io.quillmere.Quillmere.Installer'>, 'code': <int64 1>", 0), 0u)
      << client.out;
}

}  // namespace
}  // namespace quillmere::installer
