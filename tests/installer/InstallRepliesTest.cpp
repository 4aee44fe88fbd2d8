// Installing and removing in this process, to count the replies: every path
// through either operation calls its reply exactly once, before returning.
// (Over the bus a second reply could not be seen: only the first is sent.)
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "installer/QuillmereInstaller.h"
#include "tests/installer/InstallerCalls.h"
#include "tests/installer/PreferenceFiles.h"
#include "tests/support/ProgramBus.h"
#include "tests/support/TempHome.h"

namespace quillmere::installer {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::TempHome;
using quillmere::testing::writeFile;
using testing::isInstallerError;
using testing::RecordingStore;

// One description per stage: the installed files, the preference lists and the caches. A case
// picks which one it expects.
constexpr const char* kInstalled = "Couldn\xE2\x80\x99t update installed dictionaries.";
constexpr const char* kSettings = "Couldn\xE2\x80\x99t update Dictionary settings.";
constexpr const char* kCaches = "Couldn\xE2\x80\x99t clear dictionary caches.";

// The bus the cache clearing posts its notification on.
const auto* const kProgramBus = ::testing::AddGlobalTestEnvironment(new quillmere::testing::ProgramBus);

// Every path under folder, found recursively. A set makes before-and-after comparisons independent
// of iteration order.
std::set<std::string> treeOf(const fs::path& folder) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.insert(entry.path().string());
  return paths;
}

// pack nullopt means no name is passed, and arrange may be null. A description of nullptr means
// success, and underlying says whether the error carries a cause.
struct Case {
  const char* what;
  std::optional<std::string> pack;
  std::function<void(const fs::path& library, RecordingStore& store)> arrange;
  const char* description;  // none: the request succeeds
  bool underlying;
};

// ".", "..", a name with a slash and a 256-character name fail with no cause. A 255-character name
// succeeds, even though no pack of that name was made.
const Case kCases[] = {
    {"missing name", std::nullopt, nullptr, kInstalled, false},
    {"empty name", "", nullptr, kInstalled, false},
    {"current folder", ".", nullptr, kInstalled, false},
    {"parent folder", "..", nullptr, kInstalled, false},
    {"name with a slash", "de/CH", nullptr, kInstalled, false},
    {"name longer than a file name", std::string(256, 'x'), nullptr, kInstalled, false},
    {"name as long as a file name", std::string(255, 'x'), nullptr, nullptr, false},
    {"rebuild fails", "de-CH",
     [](const fs::path& library, RecordingStore&) {
       // Another pack's link cannot be made: the user has a file of that name.
       writeFile(library / "Application Support/io.quillmere.Quillmere/Packs/fr.langpack/Contents/Resources/fr.aff", "");
       // A file of the user's in Spelling takes the name that the fr pack's link needs.
       writeFile(library / "Spelling/fr.aff", "the user's");
     },
     kInstalled, true},
    {"container link fails", "de-CH",
     [](const fs::path& library, RecordingStore&) {
       // A file stands where the container's Data folder must be, so the link cannot be made.
       writeFile(library / "Containers/com.apple.Dictionary/Data", "in the way");
     },
     kInstalled, true},
    {"dictionary list fails", "de-CH",
     [](const fs::path&, RecordingStore& store) {
       // With 0, the first synchronization in this domain is refused.
       store.refuse(preferences::Domain::application("com.apple.DictionaryServices"), 0);
     },
     kSettings, true},
    {"cache clearing fails", "de-CH",
     [](const fs::path& library, RecordingStore&) {
       // A file stands where the LookupViewService container's Library folder must be, and the
       // cache clearing fails on it.
       writeFile(library / "Containers/com.apple.LookupViewService/Data/Library", "in the way");
     },
     kCaches, true},
    {"every step succeeds", "de-CH", nullptr, nullptr, false},
};

TEST(InstallRepliesTest, EveryPathRepliesExactlyOnceBeforeReturning) {
  for (const Case& test : kCases) {
    for (bool install : {true, false}) {
      SCOPED_TRACE(std::string(install ? "install: " : "removal: ") + test.what);
      // Each case runs twice, as install and as removal, in a fresh home containing the de-CH pack
      // with one .aff file and one bundle.
      TempHome home;
      const fs::path resources =
          home.library() / "Application Support/io.quillmere.Quillmere/Packs/de-CH.langpack/Contents/Resources";
      writeFile(resources / "de_CH.aff", "aff");
      writeFile(resources / "Swiss.dictionary/Contents/Info.plist", "info");
      RecordingStore store;
      if (test.arrange) test.arrange(home.library(), store);
      const std::set<std::string> before = treeOf(home.path());

      const SystemVersion version(27);
      const InstallerEnvironment environment{.systemVersion = version, .preferenceStore = store};
      QuillmereInstaller installer(environment);
      int replies = 0;
      std::optional<Error> received;
      auto reply = [&](const std::optional<Error>& error) {
        ++replies;
        received = error;
      };
      // The count is read right after the call returns, so a reply that came late, or twice, fails
      // the check.
      install ? installer.addDictionary(test.pack, true, reply) : installer.removeDictionary(test.pack, reply);

      EXPECT_EQ(replies, 1);
      if (test.description == nullptr) {
        EXPECT_EQ(received, std::nullopt);
      } else {
        EXPECT_TRUE(isInstallerError(received, test.description, test.underlying));
      }
      // Only rejected names end with an error that has no cause. For those, the home tree and the
      // store must be untouched.
      if (!test.underlying && test.description != nullptr) {
        EXPECT_EQ(treeOf(home.path()), before);  // a rejected name: nothing touched
        EXPECT_TRUE(store.writes.empty());
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::installer
