/*
 * Tests how the installer makes the Dictionary app's container link and keeps two preference lists
 * that name installed dictionary bundles. Each test gets a temporary home, a RecordingStore that
 * counts writes and can be told to refuse a synchronization, and an installer built on both.
 * makePack lays out a pack's Resources folder and returns the list entries the installer is
 * expected to write. Most checks read a key through the project's preference layer and through
 * Python, so what reached the file is checked too. A table of cases pins down
 * updateDCSActiveDictionaries, and further tests drive modifyDictionaryFileLists end to end,
 * including in a forked child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installer/QuillmereInstaller.h"
#include "tests/installer/PreferenceFiles.h"
#include "tests/support/OtherUser.h"
#include "tests/support/TempHome.h"

namespace quillmere::installer {
namespace {

namespace fs = std::filesystem;
using preferences::Array;
using preferences::Domain;
using preferences::Value;
using quillmere::testing::TempHome;
using quillmere::testing::writeFile;
using testing::pythonView;
using testing::RecordingStore;
using testing::viewOf;

// A services list created by an install ends with these two entries, after the pack's bundles; a
// list that already existed gets neither (see the tests at 348 and 364).
constexpr const char* kNoad = "com.apple.dictionary.NOAD";
constexpr const char* kWikipedia =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/DictionaryServices.framework/Resources/"
    "Wikipedia.wikipediadictionary";
// The description modifyDictionaryFileLists returns both when a list's value is not an array and
// when a synchronize is refused.
constexpr const char* kSettingsFailure = "Couldn\xE2\x80\x99t update Dictionary settings.";

// Builds an Array of strings, the shape both lists take. texts({}) is an empty array, which the
// cases treat differently from a missing key.
Value texts(const std::vector<std::string>& items) {
  Array list;
  for (const auto& item : items) list.emplace_back(item);
  return list;
}

class DictionaryListsTest : public ::testing::Test {
 protected:
  fs::path container() const { return home.library() / "Containers/com.apple.Dictionary/Data/Library"; }
  // The link sits at Library/Containers/com.apple.Dictionary/Data/Library/Dictionaries. Resolved
  // from its parent folder, "../../../../Dictionaries" climbs Library, Data, com.apple.Dictionary
  // and Containers, and so reaches the user's Library/Dictionaries.
  fs::path link() const { return container() / "Dictionaries"; }
  // For pack "en" this is <Library>/Application
  // Support/io.quillmere.Quillmere/Packs/en.langpack/Contents/Resources.
  fs::path resources(const std::string& pack) const {
    return home.library() / "Application Support/io.quillmere.Quillmere/Packs" / (pack + ".langpack/Contents/Resources");
  }
  // A list entry names the bundle under the container link, not where the bundle really lies. For
  // example, "My Dict.dictionary" becomes <container>/Dictionaries/My Dict.dictionary.
  std::string entryFor(const std::string& bundle) const { return (link() / bundle).string(); }

  // Makes the pack's items (a name ending in "/" is a folder) and gives the
  // container paths of its "dictionary" items in the order they are listed.
  std::vector<std::string> makePack(const std::string& pack, const std::vector<std::string>& items) const {
    // A folder item gets an empty Contents subfolder. Any other item becomes a one-byte file.
    for (const std::string& item : items) {
      if (item.ends_with("/")) {
        fs::create_directories(resources(pack) / item / "Contents");
      } else {
        writeFile(resources(pack) / item, "x");
      }
    }
    // The expected entries come from the same top-level listing, with hidden items skipped and the
    // extension compared exactly. In the test at 348, ".H.dictionary/", "D.Dictionary/" and
    // "e.aff" are left out, while the plain file "C.dictionary" counts. The order is the
    // listing's, not the order of items.
    std::vector<std::string> entries;
    for (const auto& listed : files::enumerateTopLevel(Url::fileURLWithPath(resources(pack).string()), files::Hidden::Skip)) {
      if (listed.url.pathExtension() == "dictionary") entries.push_back(entryFor(listed.url.lastPathComponent()));
    }
    return entries;
  }

  // com.apple.DictionaryServices is named as an application domain. The Dictionary app's domain is
  // given as a full path inside the container, so its file lands in the temporary home.
  Domain services = Domain::application("com.apple.DictionaryServices");
  Domain app() const { return Domain::application((container() / "Preferences/com.apple.Dictionary").string()); }

  // ASSERT_TRUE inside a void helper returns only from the helper. A failed synchronize marks the
  // test failed, but the caller carries on.
  void store(const Domain& domain, const std::string& key, const std::optional<Value>& value) const {
    preferences::setValue(key, value, domain);
    ASSERT_TRUE(preferences::synchronize(domain));
  }
  // Both our layer's and Python's view of the key; they must agree.
  std::string view(const Domain& domain, const std::string& key) const {
    // viewOf renders a value as text; the tests read "absent" for a missing key. Each read is
    // compared with Python's reading of the same file.
    const std::string ours = viewOf(preferences::copyValue(key, domain));
    EXPECT_EQ(pythonView(domain.file().string(), key), ours) << key;
    return ours;
  }

  // Members are built in declaration order, so version and recording exist before environment
  // refers to them, and environment exists before the installer.
  TempHome home;
  SystemVersion version;
  RecordingStore recording;
  InstallerEnvironment environment{version, recording};
  QuillmereInstaller installer{environment};
};

// With nothing at the link's place, the call succeeds and makes a relative link. A folder created
// later under Library/Dictionaries shows that the link resolves there.
TEST_F(DictionaryListsTest, ContainerLinkIsMadeWhenNothingIsThere) {
  EXPECT_EQ(installer.ensureDictionaryAppContainerSymlink(), std::nullopt);
  ASSERT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()).string(), "../../../../Dictionaries");
  fs::create_directories(home.library() / "Dictionaries/Probe");
  EXPECT_TRUE(fs::is_directory(link() / "Probe")) << "the link leads to the user's Dictionaries folder";
}

// Each maker wipes the container and puts a folder, a regular file, or a link to an existing file
// at the link's place. The call must succeed and leave the entry's type unchanged.
TEST_F(DictionaryListsTest, AnythingAlreadyThereIsLeftAlone) {
  const std::vector<std::function<void()>> makers{
      [&] { fs::create_directories(link() / "inside"); },
      [&] { writeFile(link(), "a file"); },
      [&] {
        writeFile(home.path() / "elsewhere", "x");
        fs::create_directories(container());
        fs::create_symlink(home.path() / "elsewhere", link());
      },
  };
  for (const auto& make : makers) {
    fs::remove_all(container());
    make();
    const auto before = fs::symlink_status(link()).type();
    EXPECT_EQ(installer.ensureDictionaryAppContainerSymlink(), std::nullopt);
    EXPECT_EQ(fs::symlink_status(link()).type(), before);
  }
  // Only the last maker's link remains after the loop, and its target is unchanged.
  EXPECT_EQ(fs::read_symlink(link()), home.path() / "elsewhere");
}

// A link whose target does not exist is not kept as it is. The call fails with the installer
// domain, code 1 and a Cocoa-domain cause, and the link is left as it was.
TEST_F(DictionaryListsTest, DanglingLinkInTheWayIsAFailure) {
  fs::create_directories(container());
  fs::create_symlink("nowhere", link());
  const std::optional<Error> error = installer.ensureDictionaryAppContainerSymlink();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "io.quillmere.Quillmere.Installer");
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->description, "Couldn\xE2\x80\x99t update installed dictionaries.");
  ASSERT_TRUE(error->underlying);
  EXPECT_EQ(error->underlying->domain, kCocoaErrorDomain);
  EXPECT_EQ(fs::read_symlink(link()), "nowhere");
}

// Only the bundle's last path component is used: "/any/where" is dropped, and no folder is
// created.
TEST_F(DictionaryListsTest, ContainerPathIsTextUnderTheLink) {
  const Url bundle = Url::fileURLWithPath("/any/where/My Dict.dictionary", true);
  EXPECT_EQ(installer.dictionaryPathForDictionaryApp(bundle), entryFor("My Dict.dictionary"));
  EXPECT_FALSE(fs::exists(container())) << "nothing is made";
}

// A current value of nullopt is a missing key. An expected value of nullopt means the key must end
// up with no value.
struct UpdateCase {
  const char* name;
  std::optional<Value> current;
  bool add, remove;
  std::optional<Value> expected;
};

class ListUpdateTest : public DictionaryListsTest, public ::testing::WithParamInterface<UpdateCase> {};

// From the table: add puts "e" in front unless it is already listed, and remove drops every exact
// copy. A list that ends up empty becomes no value. Add and remove together leave "e" out.
// Matching is exact text, so "e/", "E" and "/x/../e" are other entries. Entries that are not
// strings, and values that are not arrays, stay as they are.
const UpdateCase kUpdateCases[] = {
    {"NoneAdd", std::nullopt, true, false, texts({"e"})},
    {"NoneRemove", std::nullopt, false, true, std::nullopt},
    {"NoneNeither", std::nullopt, false, false, std::nullopt},
    {"NoneBoth", std::nullopt, true, true, std::nullopt},
    {"EmptyAdd", texts({}), true, false, texts({"e"})},
    {"EmptyRemove", texts({}), false, true, std::nullopt},
    {"EmptyNeither", texts({}), false, false, std::nullopt},
    {"AddPutsInFront", texts({"a", "b"}), true, false, texts({"e", "a", "b"})},
    {"AddListedKeepsOrder", texts({"a", "e", "b"}), true, false, texts({"a", "e", "b"})},
    {"RemoveEveryCopy", texts({"e", "a", "e"}), false, true, texts({"a"})},
    {"RemoveLast", texts({"e"}), false, true, std::nullopt},
    {"BothLeavesItOut", texts({"a"}), true, true, texts({"a"})},
    {"NeitherCopies", texts({"a", "e"}), false, false, texts({"a", "e"})},
    {"OtherFormsDiffer", texts({"e/", "E", "/x/../e"}), true, false, texts({"e", "e/", "E", "/x/../e"})},
    {"OtherFormsNotRemoved", texts({"e/", "E"}), false, true, texts({"e/", "E"})},
    {"EntriesThatAreNotTextsStay", Array{Value(std::int64_t{5}), Value("e"), Value(Array{Value("e")})}, false, true,
     Array{Value(std::int64_t{5}), Value(Array{Value("e")})}},
    {"ValueThatIsNoListStays", Value("e"), false, true, Value("e")},
};

// Both sides go through viewOf, so nested values are compared as text.
TEST_P(ListUpdateTest, GivesTheExpectedList) {
  const UpdateCase& c = GetParam();
  EXPECT_EQ(viewOf(installer.updateDCSActiveDictionaries(c.current, "e", c.add, c.remove)), viewOf(c.expected));
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Cases, ListUpdateTest, ::testing::ValuesIn(kUpdateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bundles are listed A, B, C, and each one goes in front in turn, so the services list reads
// C, B, A and then the two defaults. The app list gets the same three bundles without the
// defaults.
TEST_F(DictionaryListsTest, InstallEntersBundlesInBothListsInListingOrder) {
  const auto entries =
      makePack("en", {"A.dictionary/", "B.dictionary/", "C.dictionary", "D.Dictionary/", ".H.dictionary/", "e.aff"});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(installer.modifyDictionaryFileLists("en", true, false), std::nullopt);

  EXPECT_EQ(view(services, "DCSActiveDictionaries"),
            viewOf(texts({entries[2], entries[1], entries[0], kNoad, kWikipedia})));
  EXPECT_EQ(view(app(), "last available dictionaries"), viewOf(texts({entries[2], entries[1], entries[0]})));

  // Installing again changes nothing.
  EXPECT_EQ(installer.modifyDictionaryFileLists("en", true, false), std::nullopt);
  // A second install finds every entry already listed, so the list stays the same.
  EXPECT_EQ(view(services, "DCSActiveDictionaries"),
            viewOf(texts({entries[2], entries[1], entries[0], kNoad, kWikipedia})));
}

// An existing empty services list gets the bundle but not the defaults. The app list keeps "other"
// behind the new entry, and an unrelated key in the same domain survives.
TEST_F(DictionaryListsTest, InstallIntoExistingListsAppendsNothing) {
  const auto entries = makePack("en", {"A.dictionary/"});
  store(services, "DCSActiveDictionaries", texts({}));
  store(app(), "last available dictionaries", texts({"other"}));
  store(app(), "unrelated", Value(std::int64_t{1}));
  EXPECT_EQ(installer.modifyDictionaryFileLists("en", true, false), std::nullopt);
  EXPECT_EQ(view(services, "DCSActiveDictionaries"), viewOf(texts({entries[0]})));
  EXPECT_EQ(view(app(), "last available dictionaries"), viewOf(texts({entries[0], "other"})));
  EXPECT_EQ(view(app(), "unrelated"), "1");
}

// Removal drops each exact copy of a, while a + "/" stays. The app list held only copies of a, so
// its key is removed; the unrelated key is kept.
TEST_F(DictionaryListsTest, RemovalTakesOutEveryCopyAndRemovesEmptyLists) {
  const auto entries = makePack("en", {"A.dictionary/"});
  const std::string& a = entries[0];
  store(services, "DCSActiveDictionaries", texts({"x", a, kNoad, a, kWikipedia, a + "/"}));
  store(app(), "last available dictionaries", texts({a, a}));
  store(app(), "unrelated", Value("kept"));
  EXPECT_EQ(installer.modifyDictionaryFileLists("en", false, true), std::nullopt);
  EXPECT_EQ(view(services, "DCSActiveDictionaries"), viewOf(texts({"x", kNoad, kWikipedia, a + "/"})));
  EXPECT_EQ(view(app(), "last available dictionaries"), "absent");
  EXPECT_EQ(view(app(), "unrelated"), "\"kept\"");
}

// When neither list exists, a removal leaves both keys absent.
TEST_F(DictionaryListsTest, RemovalWithoutListsAddsNothing) {
  makePack("en", {"A.dictionary/"});
  EXPECT_EQ(installer.modifyDictionaryFileLists("en", false, true), std::nullopt);
  EXPECT_EQ(view(services, "DCSActiveDictionaries"), "absent");
  EXPECT_EQ(view(app(), "last available dictionaries"), "absent");
}

// For a pack with no folder the call succeeds, no write is recorded, and the services file is
// never created.
TEST_F(DictionaryListsTest, PackWithoutFolderTouchesNothing) {
  EXPECT_EQ(installer.modifyDictionaryFileLists("gone", true, false), std::nullopt);
  EXPECT_TRUE(recording.writes.empty());
  EXPECT_FALSE(fs::exists(services.file()));
}

// An install fails on a services value that is not an array and leaves that value as it is. The
// services list is handled first, so the app list is never written.
TEST_F(DictionaryListsTest, ValueThatIsNoListIsNeverReplaced) {
  const auto entries = makePack("en", {"A.dictionary/"});
  store(services, "DCSActiveDictionaries", Value("not a list"));

  const std::optional<Error> error = installer.modifyDictionaryFileLists("en", true, false);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, kSettingsFailure);
  ASSERT_TRUE(error->underlying);
  EXPECT_EQ(error->underlying->domain, kCocoaErrorDomain);
  EXPECT_EQ(view(services, "DCSActiveDictionaries"), "\"not a list\"");
  EXPECT_EQ(view(app(), "last available dictionaries"), "absent") << "stopped before the Dictionary app list";

  // A removal has nothing of ours to take out of it, and goes on.
  store(app(), "last available dictionaries", texts({entries[0]}));
  // A removal leaves the non-list value alone and still goes on to the app list. There a's only
  // entry is removed, so the key disappears.
  EXPECT_EQ(installer.modifyDictionaryFileLists("en", false, true), std::nullopt);
  EXPECT_EQ(view(services, "DCSActiveDictionaries"), "\"not a list\"");
  EXPECT_EQ(view(app(), "last available dictionaries"), "absent");
}

struct RefusalCase {
  const char* name;
  bool servicesRefuses;  // else the Dictionary app's domain refuses
  const char* cause;
};

class RefusalTest : public DictionaryListsTest, public ::testing::WithParamInterface<RefusalCase> {};

// As the comment below says, with 1 the first synchronization in the chosen domain succeeds and
// the next one is refused. If services refuses: for A both lists are stored, then B's services
// write fails, so the app list is written once. If the app refuses: services is stored as [B, A,
// defaults] before B's app write fails, so C is never reached. This shows that each bundle is
// written to services first and then to the app list.
TEST_P(RefusalTest, StopsAtTheFirstFailedSynchronization) {
  const RefusalCase& c = GetParam();
  const auto entries = makePack("en", {"A.dictionary/", "B.dictionary/", "C.dictionary/"});
  const std::string &first = entries[0], &second = entries[1];
  // The first bundle is stored in both; the second fails in the chosen domain.
  recording.refuse(c.servicesRefuses ? services : app(), 1);

  const std::optional<Error> error = installer.modifyDictionaryFileLists("en", true, false);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "io.quillmere.Quillmere.Installer");
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->description, kSettingsFailure);
  ASSERT_TRUE(error->underlying);
  EXPECT_EQ(error->underlying->domain, "NSCocoaErrorDomain");
  // The cause is expected to carry code 513 with the per-domain text from the case, and to have no
  // cause of its own.
  EXPECT_EQ(error->underlying->code, 513);
  EXPECT_EQ(error->underlying->description, c.cause);
  EXPECT_FALSE(error->underlying->underlying);

  // These lists are read only through Python, straight from the files, so what is checked is what
  // reached disk.
  const std::string servicesList = pythonView(services.file().string(), "DCSActiveDictionaries");
  const std::string appList = pythonView(app().file().string(), "last available dictionaries");
  if (c.servicesRefuses) {
    EXPECT_EQ(servicesList, viewOf(texts({first, kNoad, kWikipedia})));
    EXPECT_EQ(appList, viewOf(texts({first})));
    EXPECT_EQ(recording.writes["last available dictionaries"], 1) << "the app list is not touched for the second";
  } else {
    EXPECT_EQ(servicesList, viewOf(texts({second, first, kNoad, kWikipedia})));
    EXPECT_EQ(appList, viewOf(texts({first})));
    EXPECT_EQ(recording.writes["DCSActiveDictionaries"], 2) << "the third bundle is not visited";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(RefusalCase{"DictionaryServices", true, "Permission denied for com.apple.DictionaryServices data."},
                      RefusalCase{"DictionaryApp", false, "Permission denied for Dictionary.app data."}),
    [](const auto& info) { return std::string(info.param.name); });

// The same failure for real: the Dictionary app's preferences folder cannot
// be written by the user the operation runs as.
TEST_F(DictionaryListsTest, ReadOnlyPreferencesFolderFailsForReal) {
  // A non-empty reason from the helper skips the test.
  if (const std::string why = quillmere::testing::whyPermissionsCannotStopAChild(); !why.empty()) GTEST_SKIP() << why;
  makePack("en", {"A.dictionary/"});
  fs::create_directories(container() / "Preferences");
  // The home is opened to everyone so the child can still read the pack after
  // becomeStoppedByPermissions. Preferences is then made read-and-search-only (0555).
  home.openToEveryone();
  fs::permissions(container() / "Preferences", fs::perms(0555));
  // The child reports only through its exit status: 10 if it could not change over, 11 if the
  // error was not the expected one, and 0 if it was. _exit skips atexit handlers and static
  // destructors in the child.
  const pid_t child = ::fork();
  if (child == 0) {
    if (!quillmere::testing::becomeStoppedByPermissions()) ::_exit(10);
    // The environment is built from the version alone, without the recording store, so the refusal
    // has to come from the folder's permissions.
    InstallerEnvironment realPreferences{version};
    QuillmereInstaller unprivileged{realPreferences};
    const std::optional<Error> error = unprivileged.modifyDictionaryFileLists("en", true, false);
    const bool expected = error && error->description == kSettingsFailure && error->underlying &&
                          error->underlying->code == 513 &&
                          error->underlying->description == "Permission denied for Dictionary.app data.";
    ::_exit(expected ? 0 : 11);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The Preferences folder is still empty, so nothing was written there.
  EXPECT_TRUE(fs::is_empty(container() / "Preferences"));
}

}  // namespace
}  // namespace quillmere::installer
