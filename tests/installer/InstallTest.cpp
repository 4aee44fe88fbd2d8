// Installing and removing packs end to end: the service started on demand by
// a private bus, a temporary HOME, preference files read back by Python's
// plistlib, the change notification observed on the bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/notifications/DistributedNotificationCenter.h"
#include "tests/installer/InstallerCalls.h"
#include "tests/installer/PreferenceFiles.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Python.h"
#include "tests/support/TempHome.h"

namespace quillmere::installer {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::PrivateBus;
using quillmere::testing::readFile;
using quillmere::testing::TempHome;
using quillmere::testing::writeFile;
using testing::addDictionary;
using testing::isInstallerError;
using testing::pythonView;
using testing::removeDictionary;

constexpr const char* kInstalled = "Couldn\xE2\x80\x99t update installed dictionaries.";
constexpr const char* kCaches = "Couldn\xE2\x80\x99t clear dictionary caches.";
constexpr const char* kSettings = "Couldn\xE2\x80\x99t update Dictionary settings.";
constexpr const char* kChanged = "DCSActiveDictionariesChangedDistributedNotification";
constexpr const char* kSentinel = "io.quillmere.test.Sentinel";
constexpr const char* kDefaults =
    "\"com.apple.dictionary.NOAD\",\"/System/Library/Frameworks/CoreServices.framework/Frameworks/"
    "DictionaryServices.framework/Resources/Wikipedia.wikipediadictionary\"";

// The notifications posted on the bus, in the order the bus delivered them.
class Notifications {
 public:
  explicit Notifications(GDBusConnection* bus) : bus_(bus), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, notifications::kDistributedNotificationInterface, notifications::kDistributedNotificationMember,
        notifications::kDistributedNotificationPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Notifications::received,
        this, nullptr);
    g_main_context_pop_thread_default(context_);
    // The bus handles one connection's messages in order: once this is
    // answered, the match is in place.
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  ~Notifications() {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  // The notifications posted before now: a sentinel posted by the test after
  // the service's reply arrives behind everything the service posted before
  // that reply.
  std::vector<std::pair<std::string, std::string>> postedSoFar() {
    g_dbus_connection_emit_signal(bus_, nullptr, notifications::kDistributedNotificationPath,
                                  notifications::kDistributedNotificationInterface,
                                  notifications::kDistributedNotificationMember,
                                  g_variant_new("(ss)", kSentinel, ""), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::pair<std::string, std::string>> posted;
    while (std::chrono::steady_clock::now() < deadline) {
      while (!received_.empty()) {
        auto next = std::move(received_.front());
        received_.pop_front();
        if (next.first == kSentinel) return posted;
        posted.push_back(std::move(next));
      }
      if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the sentinel never came back";
    return posted;
  }

 private:
  static void received(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer self) {
    const gchar* name = nullptr;
    const gchar* object = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &object);
    static_cast<Notifications*>(self)->received_.emplace_back(name, object);
  }

  GDBusConnection* bus_;
  GMainContext* context_;
  guint subscription_ = 0;
  std::deque<std::pair<std::string, std::string>> received_;
};

// Every path under the folder with its content (files) or link text.
std::map<std::string, std::string> snapshotOf(const fs::path& folder) {
  std::map<std::string, std::string> items;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    const fs::path& path = it->path();
    if (it->is_symlink(ignored)) {
      items[path.string()] = "-> " + fs::read_symlink(path, ignored).string();
    } else {
      items[path.string()] = it->is_regular_file(ignored) ? readFile(path) : "/";
    }
  }
  return items;
}

// The keys of an error map, then of the map under it, and so on.
std::vector<std::set<std::string>> keysByLevel(GVariant* map) {
  std::vector<std::set<std::string>> levels;
  GVariant* level = map ? g_variant_ref(map) : nullptr;
  while (level != nullptr) {
    std::set<std::string> keys;
    GVariantIter iter;
    g_variant_iter_init(&iter, level);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      keys.insert(key);
      g_variant_unref(value);
    }
    levels.push_back(std::move(keys));
    GVariant* next = g_variant_lookup_value(level, "underlying", G_VARIANT_TYPE_VARDICT);
    g_variant_unref(level);
    level = next;
  }
  return levels;
}

struct FileIdentity {
  ino_t inode = 0;
  std::int64_t modified = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identityOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};
  return {status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_unique<PrivateBus>(fs::path(std::getenv("QUILLMERE_BINARY_DIR")) / "dbus/services");
    // A GLib critical (a text that is not UTF-8 handed to the bus, say) ends
    // the service, and its caller sees no reply.
    bus->setActivationHome(home.path().string(), {{"G_DEBUG", "fatal-criticals"}});
  }

  fs::path library() const { return home.library(); }
  fs::path packFolder(const std::string& pack) const {
    return library() / "Application Support/io.quillmere.Quillmere/Packs" / (pack + ".langpack");
  }
  fs::path resources(const std::string& pack) const { return packFolder(pack) / "Contents/Resources"; }
  std::string globalPrefs() const { return (library() / "Preferences/.GlobalPreferences.plist").string(); }
  std::string dictionaryServicesPrefs() const {
    return (library() / "Preferences/com.apple.DictionaryServices.plist").string();
  }
  std::string dictionaryAppPrefs() const {
    return (library() / "Containers/com.apple.Dictionary/Data/Library/Preferences/com.apple.Dictionary.plist").string();
  }
  fs::path containerLink() const { return library() / "Containers/com.apple.Dictionary/Data/Library/Dictionaries"; }
  // A bundle's entry in the dictionary lists: its path through the container link.
  std::string listed(const std::string& bundle) const { return "\"" + (containerLink() / bundle).string() + "\""; }

  std::vector<fs::path> cacheFolders() const {
    return {library() / "Caches/com.apple.DictionaryServices", library() / "Caches/com.apple.LookupViewService",
            library() / "Containers/com.apple.Dictionary/Data/Library/Caches",
            library() / "Containers/com.apple.LookupViewService/Data/Library/Caches"};
  }
  void makeCaches() {
    for (const fs::path& folder : cacheFolders()) writeFile(folder / "index", "cached");
  }
  bool anyCacheLeft() const {
    for (const fs::path& folder : cacheFolders()) {
      if (fs::exists(folder)) return true;
    }
    return false;
  }

  // A pack with a spelling dictionary (aff and dic) per language and
  // dictionary bundles.
  void makePack(const std::string& pack, const std::vector<std::string>& languages,
                const std::vector<std::string>& bundles) {
    fs::create_directories(resources(pack));
    for (const std::string& language : languages) {
      writeFile(resources(pack) / (language + ".aff"), "aff " + language);
      writeFile(resources(pack) / (language + ".dic"), "dic " + language);
    }
    for (const std::string& bundle : bundles) {
      writeFile(resources(pack) / bundle / "Contents/Info.plist", "info " + bundle);
      writeFile(resources(pack) / bundle / "Contents/Resources/Body.data", "body " + bundle);
    }
  }

  // The pack's "aff" languages in the order a folder listing gives them,
  // which is the order in which they are registered.
  std::vector<std::string> listedLanguages(const std::string& pack) const {
    std::vector<std::string> languages;
    for (const auto& entry : fs::directory_iterator(resources(pack))) {
      if (entry.path().extension() == ".aff") languages.push_back(entry.path().stem().string());
    }
    return languages;
  }

  // Python writes a preferences file the service will then edit.
  void writePrefs(const std::string& file, const std::string& json) {
    fs::create_directories(fs::path(file).parent_path());
    auto result = quillmere::testing::runPython(
        "import json, plistlib, sys\nplistlib.dump(json.loads(sys.argv[2]), open(sys.argv[1], 'wb'))\n", {file, json});
    ASSERT_EQ(result.status, 0) << result.output;
  }

  void expectLinked(const std::string& pack, const std::vector<std::string>& languages, const std::string& bundle) {
    for (const std::string& language : languages) {
      for (const char* extension : {".aff", ".dic"}) {
        EXPECT_EQ(fs::read_symlink(library() / "Spelling" / (language + extension)),
                  resources(pack) / (language + extension));
      }
    }
    const fs::path copy = library() / "Dictionaries" / bundle / "Contents";
    EXPECT_TRUE(fs::equivalent(copy / "Resources/Body.data", resources(pack) / bundle / "Contents/Resources/Body.data"));
    EXPECT_EQ(readFile(copy / ".io.quillmere.linked"), resources(pack).string());
  }

  pid_t service() { return bus->ownerOf(testing::kServiceName); }

  TempHome home;
  std::unique_ptr<PrivateBus> bus;
};

TEST_F(InstallTest, InstallWithSpellingRegistersEverythingAndClearsTheCaches) {
  makePack("de-CH", {"de_CH", "gsw_CH"}, {"Swiss.dictionary"});
  makeCaches();
  // A language named already, by an entry of another vendor, keeps that entry.
  writePrefs(globalPrefs(), R"({"NSSpellServers": [["gsw_CH", "Apple"], ["en", "Apple"]], "AppleLocale": "de_CH"})");
  Notifications notifications(bus->connection());

  auto result = addDictionary(bus->connection(), "de-CH", true);
  ASSERT_EQ(result.busError, "");
  EXPECT_EQ(result.error(), std::nullopt);

  expectLinked("de-CH", {"de_CH", "gsw_CH"}, "Swiss.dictionary");
  const std::vector<std::string> order = listedLanguages("de-CH");
  ASSERT_EQ(order.size(), 2u);
  // Each entry went to the front, so the one registered last stands first.
  EXPECT_EQ(pythonView(globalPrefs(), "NSPreferredSpellServers"),
            "[[\"" + order[1] + "\",\"Open\"],[\"" + order[0] + "\",\"Open\"]]");
  EXPECT_EQ(pythonView(globalPrefs(), "NSSpellServers"), R"([["de_CH","Open"],["gsw_CH","Apple"],["en","Apple"]])");
  EXPECT_EQ(pythonView(globalPrefs(), "AppleLocale"), "\"de_CH\"");
  EXPECT_EQ(fs::read_symlink(containerLink()), "../../../../Dictionaries");
  EXPECT_EQ(pythonView(dictionaryServicesPrefs(), "DCSActiveDictionaries"),
            "[" + listed("Swiss.dictionary") + "," + kDefaults + "]");
  EXPECT_EQ(pythonView(dictionaryAppPrefs(), "last available dictionaries"), "[" + listed("Swiss.dictionary") + "]");
  EXPECT_FALSE(anyCacheLeft());
  const auto posted = notifications.postedSoFar();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], std::make_pair(std::string(kChanged), std::to_string(service())));
}

TEST_F(InstallTest, InstallWithoutSpellingLeavesTheGlobalPreferencesAlone) {
  makePack("de-CH", {"de_CH", "gsw_CH"}, {"Swiss.dictionary"});
  writePrefs(globalPrefs(), R"({"NSSpellServers": [["en", "Apple"]]})");
  const FileIdentity before = identityOf(globalPrefs());
  const std::string bytes = readFile(globalPrefs());

  auto result = addDictionary(bus->connection(), "de-CH", false);
  ASSERT_EQ(result.busError, "");
  EXPECT_EQ(result.error(), std::nullopt);

  EXPECT_EQ(identityOf(globalPrefs()), before);
  EXPECT_EQ(readFile(globalPrefs()), bytes);
  expectLinked("de-CH", {"de_CH", "gsw_CH"}, "Swiss.dictionary");
  EXPECT_EQ(pythonView(dictionaryAppPrefs(), "last available dictionaries"), "[" + listed("Swiss.dictionary") + "]");
}

TEST_F(InstallTest, InstallOfAPackWithoutFolderRegistersTheSystemCheckerOnly) {
  makePack("fr", {"fr_FR"}, {"French.dictionary"});
  makeCaches();

  auto result = addDictionary(bus->connection(), "pt-BR", true);
  ASSERT_EQ(result.busError, "");
  EXPECT_EQ(result.error(), std::nullopt);

  expectLinked("fr", {"fr_FR"}, "French.dictionary");
  EXPECT_EQ(pythonView(globalPrefs(), "NSSpellServers"), R"([["pt_BR","Apple"]])");
  EXPECT_EQ(pythonView(globalPrefs(), "NSPreferredSpellServers"), R"([["pt_BR","Apple"]])");
  EXPECT_FALSE(fs::exists(dictionaryServicesPrefs()));
  EXPECT_FALSE(fs::exists(dictionaryAppPrefs()));
  EXPECT_FALSE(anyCacheLeft());
}

TEST_F(InstallTest, InstallingTwiceRelinksAndClearsAgainWithoutChangingTheLists) {
  makePack("de-CH", {"de_CH", "gsw_CH"}, {"Swiss.dictionary"});
  ASSERT_EQ(addDictionary(bus->connection(), "de-CH", true).error(), std::nullopt);
  const auto views = [&] {
    return std::vector<std::string>{pythonView(globalPrefs(), "NSSpellServers"),
                                    pythonView(globalPrefs(), "NSPreferredSpellServers"),
                                    pythonView(dictionaryServicesPrefs(), "DCSActiveDictionaries"),
                                    pythonView(dictionaryAppPrefs(), "last available dictionaries")};
  };
  const std::vector<std::string> first = views();
  // A link of ours with another text: the rebuild replaces it.
  fs::remove(library() / "Spelling/de_CH.aff");
  fs::create_symlink(resources("de-CH") / "." / "de_CH.aff", library() / "Spelling/de_CH.aff");
  makeCaches();

  auto result = addDictionary(bus->connection(), "de-CH", true);
  ASSERT_EQ(result.busError, "");
  EXPECT_EQ(result.error(), std::nullopt);

  EXPECT_EQ(views(), first);
  expectLinked("de-CH", {"de_CH", "gsw_CH"}, "Swiss.dictionary");
  EXPECT_FALSE(anyCacheLeft());
}

TEST_F(InstallTest, RemovalTakesOutWhatThePackFolderNames) {
  makePack("de-CH", {"de_CH", "gsw_CH"}, {"Swiss.dictionary"});
  makePack("pt-BR", {}, {});  // no spelling dictionary: the system's checker
  writePrefs(globalPrefs(), R"({"NSSpellServers": [["en", "Apple"]]})");
  ASSERT_EQ(addDictionary(bus->connection(), "de-CH", true).error(), std::nullopt);
  ASSERT_EQ(addDictionary(bus->connection(), "pt-BR", true).error(), std::nullopt);
  const auto pack = snapshotOf(packFolder("de-CH"));
  makeCaches();

  auto result = removeDictionary(bus->connection(), "de-CH");
  ASSERT_EQ(result.busError, "");
  EXPECT_EQ(result.error(), std::nullopt);

  for (const char* link : {"de_CH.aff", "de_CH.dic", "gsw_CH.aff", "gsw_CH.dic"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(library() / "Spelling" / link))) << link;
  }
  EXPECT_FALSE(fs::exists(library() / "Dictionaries/Swiss.dictionary"));
  EXPECT_EQ(pythonView(globalPrefs(), "NSSpellServers"), R"([["pt_BR","Apple"],["en","Apple"]])");
  EXPECT_EQ(pythonView(globalPrefs(), "NSPreferredSpellServers"), R"([["pt_BR","Apple"]])");
  EXPECT_EQ(pythonView(dictionaryServicesPrefs(), "DCSActiveDictionaries"), std::string("[") + kDefaults + "]");
  EXPECT_EQ(pythonView(dictionaryAppPrefs(), "last available dictionaries"), "absent");  // left empty: removed
  EXPECT_EQ(snapshotOf(packFolder("de-CH")), pack);
  EXPECT_FALSE(anyCacheLeft());

  // The system checker's entry leaves the preferred list only; an emptied
  // spell-server list stays, empty.
  result = removeDictionary(bus->connection(), "pt-BR");
  EXPECT_EQ(result.error(), std::nullopt);
  EXPECT_EQ(pythonView(globalPrefs(), "NSSpellServers"), R"([["pt_BR","Apple"],["en","Apple"]])");
  EXPECT_EQ(pythonView(globalPrefs(), "NSPreferredSpellServers"), "[]");
}

TEST_F(InstallTest, RemovalOfAPackWhoseFolderIsGoneTakesOutOnlyTheSystemCheckerLanguage) {
  makePack("de-CH", {"de_CH", "gsw_CH"}, {"Swiss.dictionary"});
  ASSERT_EQ(addDictionary(bus->connection(), "de-CH", true).error(), std::nullopt);
  const std::string spellServers = pythonView(globalPrefs(), "NSSpellServers");
  const std::string active = pythonView(dictionaryServicesPrefs(), "DCSActiveDictionaries");
  const std::string available = pythonView(dictionaryAppPrefs(), "last available dictionaries");
  fs::remove_all(packFolder("de-CH"));

  auto result = removeDictionary(bus->connection(), "de-CH");
  ASSERT_EQ(result.busError, "");
  EXPECT_EQ(result.error(), std::nullopt);

  EXPECT_EQ(pythonView(globalPrefs(), "NSSpellServers"), spellServers);
  EXPECT_EQ(pythonView(globalPrefs(), "NSPreferredSpellServers"), R"([["gsw_CH","Open"]])");
  EXPECT_EQ(pythonView(dictionaryServicesPrefs(), "DCSActiveDictionaries"), active);
  EXPECT_EQ(pythonView(dictionaryAppPrefs(), "last available dictionaries"), available);
  EXPECT_FALSE(fs::exists(library() / "Dictionaries/Swiss.dictionary"));
}

TEST_F(InstallTest, AFailingRebuildEndsTheRequestBeforeAnythingElse) {
  makePack("de-CH", {"de_CH", "gsw_CH"}, {"Swiss.dictionary"});
  // Another pack's link cannot be made: the user has a file of that name.
  makePack("fr", {"fr_FR"}, {});
  writeFile(library() / "Spelling/fr_FR.aff", "the user's own");
  for (bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "removal");
    makeCaches();
    Notifications notifications(bus->connection());
    auto result = install ? addDictionary(bus->connection(), "de-CH", true) : removeDictionary(bus->connection(), "de-CH");
    ASSERT_EQ(result.busError, "");
    const std::optional<Error> error = result.error();
    EXPECT_TRUE(isInstallerError(error, kInstalled, true));
    EXPECT_TRUE(error && error->underlying && error->underlying->is(kCocoaErrorDomain, cocoa::kFileWriteFileExists));

    EXPECT_EQ(readFile(library() / "Spelling/fr_FR.aff"), "the user's own");
    EXPECT_FALSE(fs::exists(globalPrefs()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(containerLink())));
    EXPECT_FALSE(fs::exists(dictionaryServicesPrefs()));
    EXPECT_FALSE(fs::exists(dictionaryAppPrefs()));
    for (const fs::path& folder : cacheFolders()) EXPECT_TRUE(fs::exists(folder)) << folder;
    EXPECT_TRUE(notifications.postedSoFar().empty());
  }
}

TEST_F(InstallTest, BadPackNamesChangeNothing) {
  makePack("de-CH", {"de_CH"}, {"Swiss.dictionary"});
  makeCaches();
  ASSERT_TRUE(testing::startService(bus->connection()));  // whatever a starting service writes is not the calls'
  // Every call takes the operation lock, whose file is made in the session's
  // runtime folder; that folder holds none of the user's files.
  const auto userFiles = [this] {
    auto items = snapshotOf(home.path());
    std::erase_if(items, [this](const auto& item) { return item.first.starts_with(home.runtime().string()); });
    return items;
  };
  const auto before = userFiles();
  // Longer than a file name can be (255 bytes): no pack can have it.
  const std::string tooLong(256, 'x');
  const std::string huge(1 << 20, 'x');
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("/"),
                                  std::string("de-CH/"), std::string("a/b"), std::string("../de-CH"),
                                  std::string("de-CH/.."), tooLong, huge}) {
    for (bool install : {true, false}) {
      SCOPED_TRACE(std::string(install ? "install of " : "removal of ") + "\"" + name.substr(0, 20) + "\" (" +
                   std::to_string(name.size()) + " bytes)");
      auto result = install ? addDictionary(bus->connection(), name, true) : removeDictionary(bus->connection(), name);
      ASSERT_EQ(result.busError, "");
      EXPECT_TRUE(isInstallerError(result.error(), kInstalled, false));
    }
  }
  EXPECT_EQ(userFiles(), before);
}

TEST_F(InstallTest, ACacheFailureIsTheOneReplyAndLeavesTheEarlierStepsDone) {
  makePack("de-CH", {"de_CH"}, {"Swiss.dictionary"});
  // The last cache folder cannot be removed: a file stands where its parent
  // folder should be.
  writeFile(library() / "Containers/com.apple.LookupViewService/Data/Library", "in the way");
  for (bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "removal");
    auto result = install ? addDictionary(bus->connection(), "de-CH", true) : removeDictionary(bus->connection(), "de-CH");
    ASSERT_EQ(result.busError, "");
    EXPECT_TRUE(isInstallerError(result.error(), kCaches, true));
    EXPECT_EQ(pythonView(dictionaryAppPrefs(), "last available dictionaries"),
              install ? "[" + listed("Swiss.dictionary") + "]" : "absent");
    EXPECT_EQ(fs::exists(library() / "Dictionaries/Swiss.dictionary"), install);
  }
  // The service is still there and serves the next request.
  EXPECT_EQ(addDictionary(bus->connection(), "..", false).error()->description, kInstalled);
}

// A request that fails (or whose synchronizing fails) leaves its changes
// with nobody: a later request starts from the files as other programs left
// them, and writes nothing of the failed one.
TEST_F(InstallTest, WhatAFailedRequestSetNeverReachesAFileLater) {
  {
    SCOPED_TRACE("spell servers set before a failing step");
    makePack("p", {"p"}, {});
    makePack("q", {}, {});
    // A dangling link where the container link goes: the install fails after
    // registering p's spell servers, before synchronizing them.
    fs::create_directories(containerLink().parent_path());
    fs::create_symlink("nowhere", containerLink());
    EXPECT_TRUE(isInstallerError(addDictionary(bus->connection(), "p", true).error(), kInstalled, true));
    writePrefs(globalPrefs(), R"({"NSSpellServers": [["de", "Open"]]})");
    fs::remove(containerLink());

    auto result = addDictionary(bus->connection(), "q", false);
    ASSERT_EQ(result.busError, "");
    EXPECT_EQ(result.error(), std::nullopt);
    EXPECT_EQ(pythonView(globalPrefs(), "NSSpellServers"), R"([["de","Open"]])");
    EXPECT_EQ(pythonView(globalPrefs(), "NSPreferredSpellServers"), "absent");
  }
  {
    SCOPED_TRACE("a dictionary list whose file refused it");
    makePack("a", {}, {"A.dictionary"});
    makePack("b", {}, {"B.dictionary"});
    fs::create_directories(dictionaryServicesPrefs());  // a folder cannot be written as the file
    auto result = addDictionary(bus->connection(), "a", false);
    ASSERT_EQ(result.busError, "");
    EXPECT_TRUE(isInstallerError(result.error(), kSettings, true));
    fs::remove(dictionaryServicesPrefs());
    writePrefs(dictionaryServicesPrefs(), R"({"DCSActiveDictionaries": ["x"]})");

    result = addDictionary(bus->connection(), "b", false);
    ASSERT_EQ(result.busError, "");
    EXPECT_EQ(result.error(), std::nullopt);
    EXPECT_EQ(pythonView(dictionaryServicesPrefs(), "DCSActiveDictionaries"), "[" + listed("B.dictionary") + ",\"x\"]");
  }
}

// Linux allows file names that are not UTF-8; the lists hold Unicode only.
// Such files and bundles are linked, and never listed, by every install and
// every removal alike.
TEST_F(InstallTest, NamesThatAreNotUnicodeAreLinkedButNeverListed) {
  makePack("p", {"de"}, {"Good.dictionary"});
  writeFile(resources("p") / "c\xFF.aff", "aff");
  writeFile(resources("p") / "c\xFF.dic", "dic");
  writeFile(resources("p") / "b\xFF.dictionary/Contents/Info.plist", "info");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("install " + std::to_string(round));
    auto result = addDictionary(bus->connection(), "p", true);
    ASSERT_EQ(result.busError, "");
    EXPECT_EQ(result.error(), std::nullopt);
    EXPECT_EQ(fs::read_symlink(library() / "Spelling/c\xFF.aff"), resources("p") / "c\xFF.aff");
    EXPECT_TRUE(fs::exists(library() / "Dictionaries/b\xFF.dictionary/Contents/.io.quillmere.linked"));
    EXPECT_EQ(pythonView(globalPrefs(), "NSSpellServers"), R"([["de","Open"]])");
    EXPECT_EQ(pythonView(globalPrefs(), "NSPreferredSpellServers"), R"([["de","Open"]])");
    EXPECT_EQ(pythonView(dictionaryServicesPrefs(), "DCSActiveDictionaries"),
              "[" + listed("Good.dictionary") + "," + kDefaults + "]");
    EXPECT_EQ(pythonView(dictionaryAppPrefs(), "last available dictionaries"), "[" + listed("Good.dictionary") + "]");
  }

  auto result = removeDictionary(bus->connection(), "p");
  ASSERT_EQ(result.busError, "");
  EXPECT_EQ(result.error(), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(library() / "Spelling/c\xFF.aff")));
  EXPECT_FALSE(fs::exists(library() / "Dictionaries/b\xFF.dictionary"));
  EXPECT_EQ(pythonView(globalPrefs(), "NSSpellServers"), "[]");
  EXPECT_EQ(pythonView(globalPrefs(), "NSPreferredSpellServers"), "[]");
  EXPECT_EQ(pythonView(dictionaryServicesPrefs(), "DCSActiveDictionaries"), std::string("[") + kDefaults + "]");
  EXPECT_EQ(pythonView(dictionaryAppPrefs(), "last available dictionaries"), "absent");
}

// The failing path is not UTF-8: the reply still carries every key of every
// level, its texts made valid, and the service (fatal on GLib criticals)
// lives on.
TEST_F(InstallTest, AnErrorAboutAPathThatIsNotUnicodeCrossesTheBusWhole) {
  makePack("p", {}, {});
  writeFile(resources("p") / "c\xFF.aff", "aff");
  writeFile(library() / "Spelling/c\xFF.aff", "the user's own");

  auto result = addDictionary(bus->connection(), "p", true);
  ASSERT_EQ(result.busError, "");
  const std::set<std::string> withCause = {"code", "description", "domain", "underlying"};
  const std::set<std::string> withoutCause = {"code", "description", "domain"};
  EXPECT_EQ(keysByLevel(result.value), (std::vector<std::set<std::string>>{withCause, withCause, withoutCause}));
  const std::optional<Error> error = result.error();
  ASSERT_TRUE(isInstallerError(error, kInstalled, true));
  EXPECT_TRUE(error->underlying->is(kCocoaErrorDomain, cocoa::kFileWriteFileExists));
  EXPECT_NE(error->underlying->description.find("/Spelling/c\uFFFD.aff"), std::string::npos)
      << error->underlying->description;
  EXPECT_EQ(addDictionary(bus->connection(), "..", false).error()->description, kInstalled);  // still serving
}

// Another program of the user puts a FIFO where a preference file goes: it
// cannot be read (nor written), like any unreadable file, and nobody waits
// for a writer to open it.
TEST_F(InstallTest, APreferenceFileThatIsAFifoIsUnreadableAndHoldsNothingUp) {
  makePack("p", {"p"}, {"P.dictionary"});
  struct Case {
    std::string file;
    const char* description;  // none: the request succeeds
  };
  const Case cases[] = {
      {globalPrefs(), nullptr},  // the spell-server lists are not checked
      {dictionaryServicesPrefs(), kSettings},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.file);
    fs::create_directories(fs::path(test.file).parent_path());
    fs::remove(test.file);  // written by the case before
    ASSERT_EQ(::mkfifo(test.file.c_str(), 0600), 0);
    auto result = addDictionary(bus->connection(), "p", true);
    ASSERT_EQ(result.busError, "");
    if (test.description == nullptr) {
      EXPECT_EQ(result.error(), std::nullopt);
    } else {
      EXPECT_TRUE(isInstallerError(result.error(), test.description, true));
    }
    EXPECT_TRUE(fs::is_fifo(test.file));
    fs::remove(test.file);
  }
}

}  // namespace
}  // namespace quillmere::installer
