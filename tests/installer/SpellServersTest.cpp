/*
 * Tests how QuillmereInstaller builds spell-server entries from a pack's resources, and how it
 * adds and removes entries in the NSSpellServers list of the global preferences domain. The
 * fixture gives each test a temp home, a version, a RecordingStore that counts writes per key, and
 * an installer over an environment holding both. Member order matters: environment refers to
 * version and store, and installer to environment, so each must be built after the members it
 * uses. The list cases seed the list, run one operation, then check the write count, the value in
 * memory and the synced file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installer/QuillmereInstaller.h"
#include "tests/installer/PreferenceFiles.h"
#include "tests/support/TempHome.h"

namespace quillmere::installer {
namespace {

namespace fs = std::filesystem;
using preferences::Array;
using preferences::Domain;
using preferences::Kind;
using preferences::Value;
using quillmere::testing::TempHome;
using quillmere::testing::writeFile;
using testing::jsonOf;
using testing::pythonView;
using testing::RecordingStore;
using testing::viewOf;

Value entry(const std::string& language, const std::string& vendor) { return Array{Value(language), Value(vendor)}; }

class SpellServersTest : public ::testing::Test {
 protected:
  fs::path resources(const std::string& pack) const {
    return home.library() / "Application Support/io.quillmere.Quillmere/Packs" / (pack + ".langpack/Contents/Resources");
  }
  // The names of a folder's visible items in the order the file system lists them.
  std::vector<std::string> listed(const fs::path& folder) const {
    std::vector<std::string> names;
    // Hidden items are skipped and only the top level is listed; the expected entries are built
    // from this same listing, so the test follows the file system's order, not a sorted one.
    for (const auto& item : files::enumerateTopLevel(Url::fileURLWithPath(folder.string()), files::Hidden::Skip)) {
      names.push_back(item.url.lastPathComponent());
    }
    return names;
  }
  std::string globalFile() const { return Domain::global().file().string(); }

  TempHome home;
  SystemVersion version;
  RecordingStore store;
  InstallerEnvironment environment{version, store};
  QuillmereInstaller installer{environment};
};

TEST_F(SpellServersTest, EntriesComeFromAffItemsInListingOrder) {
  // Only visible top-level names ending in lower-case ".aff" count: "en.AFF", ".hidden.aff", the
  // nested file, the dic and the txt do not.
  for (const char* name : {"en_US.aff", "en_US.dic", "en_GB.aff", "de.medical.aff", "en.AFF", ".hidden.aff",
                           "sub/nested.aff", "readme.txt"}) {
    writeFile(resources("en") / name, "x");
  }
  // A folder named with .aff counts just as a file does.
  fs::create_directories(resources("en") / "xx.aff");

  std::vector<SpellServerEntry> expected;
  for (const std::string& name : listed(resources("en"))) {
    // The language is the name less its four-character ".aff", with vendor "Open":
    // "de.medical.aff" gives "de.medical".
    if (name.ends_with(".aff")) expected.push_back({name.substr(0, name.size() - 4), "Open"});
  }
  ASSERT_EQ(expected.size(), 4u);  // en_US, en_GB, de.medical, xx
  EXPECT_EQ(installer.findSpellServers("en"), expected);
}

TEST_F(SpellServersTest, PackWithoutAffItemsGetsOneAppleEntry) {
  // With no counting .aff item, the pack gets one "Apple" entry whose language is the pack name
  // with hyphens made underscores: "pt-BR" gives "pt_BR".
  writeFile(resources("pt-BR") / "pt.dic", "x");
  writeFile(resources("pt-BR") / "pt.AFF", "x");
  const std::vector<SpellServerEntry> apple{{"pt_BR", "Apple"}};
  EXPECT_EQ(installer.findSpellServers("pt-BR"), apple);
  EXPECT_EQ(installer.findSpellServers("pt-BR-x"), (std::vector<SpellServerEntry>{{"pt_BR_x", "Apple"}}))
      << "no resources folder at all";
}

struct ListCase {
  const char* name;
  std::optional<Value> before;  // under "NSSpellServers"; none: absent
  bool add;                     // else remove
  SpellServerEntry entry;
  std::optional<Value> after;  // none: absent
  bool written;
};

class SpellServerListTest : public SpellServersTest, public ::testing::WithParamInterface<ListCase> {};

// Elements that are not language–vendor pairs (text, a number, an empty array, a pair whose
// language is not text), then one real pair at the end.
const Value kForeignElements = Array{Value("text"), Value(std::int64_t{5}), Value(Array{}),
                                     Value(Array{Value(std::int64_t{7}), Value("fr")}), entry("fr", "Open")};

// The cases expect add to put the entry in front unless its language is already listed under any
// vendor, to replace a value that is not an array, and to compare case-sensitively. Remove finds
// the first element whose language matches, whatever its vendor, and takes out every element equal
// to it: in RemoveComparesWholeElements the first match is the three-item array, so both of its
// copies go and the plain pair stays.
const ListCase kListCases[] = {
    {"AddToAbsent", std::nullopt, true, {"en_US", "Open"}, Array{entry("en_US", "Open")}, true},
    {"AddPutsInFront", Array{entry("en_US", "Open")}, true, {"fr", "Open"},
     Array{entry("fr", "Open"), entry("en_US", "Open")}, true},
    {"AddWhenLanguageListedWithOtherVendor", Array{entry("fr", "Open"), entry("en_US", "Apple")}, true,
     {"en_US", "Open"}, Array{entry("fr", "Open"), entry("en_US", "Apple")}, false},
    {"AddReplacesText", Value("junk"), true, {"en_US", "Open"}, Array{entry("en_US", "Open")}, true},
    {"AddCaseCounts", Array{entry("en_us", "Open")}, true, {"en_US", "Open"},
     Array{entry("en_US", "Open"), entry("en_us", "Open")}, true},
    {"AddStepsOverForeignElements", kForeignElements, true, {"en_US", "Open"},
     [] {
       Array list = std::get<Array>(kForeignElements);
       list.insert(list.begin(), entry("en_US", "Open"));
       return Value(list);
     }(),
     true},
    {"RemoveFromAbsent", std::nullopt, false, {"en_US", "Open"}, std::nullopt, false},
    {"RemoveFromText", Value("junk"), false, {"en_US", "Open"}, Value("junk"), false},
    {"RemoveTakesEveryCopy", Array{entry("en_US", "Open"), entry("fr", "Open"), entry("en_US", "Open")}, false,
     {"en_US", "Open"}, Array{entry("fr", "Open")}, true},
    {"RemoveTakesFirstOfLanguageWhateverVendor", Array{entry("en_US", "Apple"), entry("en_US", "Open")}, false,
     {"en_US", "Open"}, Array{entry("en_US", "Open")}, true},
    {"RemoveComparesWholeElements",
     Array{Value(Array{Value("en_US"), Value("Open"), Value("x")}), entry("en_US", "Open"),
           Value(Array{Value("en_US"), Value("Open"), Value("x")})},
     false, {"en_US", "Open"}, Array{entry("en_US", "Open")}, true},
    {"RemoveLastLeavesEmptyList", Array{entry("en_US", "Open")}, false, {"en_US", "Open"}, Array{}, true},
    {"RemoveCaseCounts", Array{entry("en_us", "Open")}, false, {"en_US", "Open"}, Array{entry("en_us", "Open")},
     false},
    {"RemoveStepsOverForeignElements", kForeignElements, false, {"fr", "Apple"},
     [] {
       Array list = std::get<Array>(kForeignElements);
       list.pop_back();
       return Value(list);
     }(),
     true},
};

TEST_P(SpellServerListTest, ChangesTheListAsExpected) {
  const ListCase& c = GetParam();
  const Domain global = Domain::global();
  preferences::setValue("NSSpellServers", c.before, global);
  // A second key, to show an operation keeps the rest of the domain.
  preferences::setValue("Other", Value("kept"), global);
  ASSERT_TRUE(preferences::synchronize(global));
  // Seeding wrote too; clearing leaves only the operation's own writes to count.
  store.writes.clear();

  if (c.add) {
    installer.addSpellServer(c.entry, "NSSpellServers");
  } else {
    installer.removeSpellServer(c.entry, "NSSpellServers");
  }
  // Zero when nothing changes: an unchanged list is not written back.
  EXPECT_EQ(store.writes["NSSpellServers"], c.written ? 1 : 0);
  installer.syncGlobalPrefs();

  EXPECT_EQ(viewOf(preferences::copyValue("NSSpellServers", global)), viewOf(c.after));
  // The synced file, read through pythonView, must agree with the value in memory and still hold
  // Other.
  EXPECT_EQ(pythonView(globalFile(), "NSSpellServers"), viewOf(c.after));
  EXPECT_EQ(pythonView(globalFile(), "Other"), "\"kept\"");
}

INSTANTIATE_TEST_SUITE_P(Cases, SpellServerListTest, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpellServersTest, ReadGlobalPrefGivesOnlyTheKindAskedFor) {
  installer.writeGlobalPref("list", Array{Value("a")});
  installer.writeGlobalPref("text", Value("a"));
  EXPECT_EQ(installer.readGlobalPref("list", Kind::Array), Value(Array{Value("a")}));
  // A value of another kind reads as std::nullopt, just as an absent key does.
  EXPECT_EQ(installer.readGlobalPref("text", Kind::Array), std::nullopt);
  EXPECT_EQ(installer.readGlobalPref("absent", Kind::Array), std::nullopt);
  installer.syncGlobalPrefs();
  EXPECT_EQ(pythonView(globalFile(), "list"), "[\"a\"]");
}

}  // namespace
}  // namespace quillmere::installer
