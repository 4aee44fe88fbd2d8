/*
 * Runs QuillmereInstaller's link rebuild inside the test process against a fresh temporary HOME
 * with hand-made packs under the Packs folder, then checks the result on disk. It looks at the
 * symlinks in Library/Spelling, at the bundle copies in Library/Dictionaries with their
 * .io.quillmere.linked marker, at owned items being removed, at users' folders going to the trash,
 * and at the three-level error chain. The fixture builds a new home and installer for every test.
 * SetUp empties the shared trash so trash counts start at zero.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "installer/QuillmereInstaller.h"
#include "tests/support/PinnedGLibHome.h"
#include "tests/support/TempHome.h"

namespace quillmere::installer {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::PinnedGLibHome;
using quillmere::testing::readFile;
using quillmere::testing::TempHome;
using quillmere::testing::writeFile;

// Google Test takes ownership of the environment; the pointer is kept only so the registration
// runs during static initialisation, before any test.
const auto* const kPinnedGLib = ::testing::AddGlobalTestEnvironment(new PinnedGLibHome);

// Uses lstat so a symlink's own inode is compared rather than its target's. Equal inodes prove a
// hard link. On failure the expectation is recorded and the zeroed struct's st_ino comes back.
ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

// The error_code overload makes a missing folder give an empty set instead of throwing, so an
// empty result cannot tell a missing folder from an empty one.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.insert(entry.path().filename().string());
  return names;
}

// The ASSERTs here return only from this helper, not from the calling test.
void expectInstallerError(const std::optional<Error>& error, std::int64_t underlyingCode, int posixCode) {
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, "io.quillmere.Quillmere.Installer");
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->description, "Couldn\xE2\x80\x99t update installed dictionaries.");
  ASSERT_TRUE(error->underlying);
  EXPECT_EQ(error->underlying->domain, kCocoaErrorDomain);
  EXPECT_EQ(error->underlying->code, underlyingCode);
  ASSERT_TRUE(error->underlying->underlying);
  EXPECT_EQ(error->underlying->underlying->domain, kPOSIXErrorDomain);
  EXPECT_EQ(error->underlying->underlying->code, posixCode);
}

// Members are initialised in declaration order: environment takes version and installer takes
// environment, so reordering them would hand over objects that are not yet built.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override { PinnedGLibHome::emptyTrash(); }

  fs::path library() const { return home.library(); }
  fs::path spelling() const { return library() / "Spelling"; }
  fs::path dictionaries() const { return library() / "Dictionaries"; }
  fs::path packs() const { return library() / "Application Support/io.quillmere.Quillmere/Packs"; }
  fs::path resources(const std::string& pack) const { return packs() / (pack + ".langpack/Contents/Resources"); }

  // A pack with the given files (paths below its resources folder).
  void makePack(const std::string& pack, const std::vector<std::string>& files) const {
    fs::create_directories(resources(pack));
    for (const auto& file : files) writeFile(resources(pack) / file, pack + ":" + file);
  }

  // The packs' folder names in the order the file system lists them.
  std::vector<std::string> packOrder() const {
    std::vector<std::string> order;
    // Lists the packs with the same enumeration the installer uses, hidden items skipped, so tests
    // learn which pack the rebuild meets first instead of assuming alphabetical order.
    for (const auto& item : files::enumerateTopLevel(Url::fileURLWithPath(packs().string()), files::Hidden::Skip)) {
      order.push_back(item.url.lastPathComponent());
    }
    return order;
  }

  TempHome home;
  SystemVersion version;
  InstallerEnvironment environment{version};
  QuillmereInstaller installer{environment};
};

TEST_F(LinksTest, MissingPacksFolderMakesBothFoldersAndRemovesOwnedItems) {
  // Seeds every kind of item: a name with the io.quillmere. prefix, a user file, a bundle carrying
  // the marker, and a link into the Packs folder. The Packs folder itself is never made.
  writeFile(spelling() / "io.quillmere.old", "owned by name");
  writeFile(spelling() / "users-own.dic", "mine");
  writeFile(dictionaries() / "Old.dictionary/Contents/.io.quillmere.linked", "/gone");
  fs::create_symlink(packs() / "gone.langpack/Contents/Resources/x.aff", spelling() / "x.aff");

  // Starts as an error, so the later EXPECT_FALSE proves the callback really replaced it with no
  // error. The counter shows that exactly one reply came.
  std::optional<Error> replied = Error();
  int replies = 0;
  installer.recreateSymlinksWithReply([&](const std::optional<Error>& error) {
    replied = error;
    ++replies;
  });
  EXPECT_EQ(replies, 1);
  EXPECT_FALSE(replied);
  EXPECT_EQ(namesIn(spelling()), std::set<std::string>{"users-own.dic"});
  EXPECT_TRUE(fs::is_directory(dictionaries()));
  EXPECT_TRUE(namesIn(dictionaries()).empty());
}

TEST_F(LinksTest, RebuildLinksSpellingFilesAndCopiesBundlesWithHardLinks) {
  makePack("de", {"de_DE.aff", "de_DE.dic", "German.dictionary/Contents/Info.plist",
                  "German.dictionary/Contents/Resources/Body.data", "German.dictionary/Contents/.hidden",
                  "German.dictionary/Beside.txt", "notes.txt"});
  // Adds a relative link, a dangling link and a link to a folder inside the bundle, to check how
  // the copy treats each.
  fs::create_symlink("Info.plist", resources("de") / "German.dictionary/Contents/soft");
  fs::create_symlink("nowhere", resources("de") / "German.dictionary/Contents/dangling");
  fs::create_directory_symlink(resources("de") / "German.dictionary/Contents/Resources",
                               resources("de") / "German.dictionary/Contents/LinkedFolder");

  // Twice: the second rebuild starts by removing what the first one made.
  for (int run = 0; run < 2; ++run) {
    // The second run only succeeds if the first run's links and copies count as owned and are
    // cleared before they are made again.
    ASSERT_FALSE(installer.recreateSymlinksExcluding(std::nullopt)) << run;
  }
  // Only top-level .aff and .dic files get links; notes.txt is left out. Beside.txt, which sits
  // outside Contents, is not copied.
  EXPECT_EQ(namesIn(spelling()), (std::set<std::string>{"de_DE.aff", "de_DE.dic"}));
  for (const char* name : {"de_DE.aff", "de_DE.dic"}) {
    EXPECT_EQ(fs::read_symlink(spelling() / name), resources("de") / name);  // absolute, into the Packs folder
  }

  const fs::path copy = dictionaries() / "German.dictionary";
  const fs::path source = resources("de") / "German.dictionary";
  EXPECT_EQ(namesIn(copy), std::set<std::string>{"Contents"});
  EXPECT_EQ(namesIn(copy / "Contents"), (std::set<std::string>{"Info.plist", "Resources", ".hidden", "soft", "dangling",
                                                              "LinkedFolder", ".io.quillmere.linked"}));
  // The symlinks and a file reached through LinkedFolder share inodes with their sources, so even
  // content behind a folder link is hard-linked, not duplicated.
  for (const char* file : {"Info.plist", "Resources/Body.data", ".hidden", "soft", "dangling", "LinkedFolder/Body.data"}) {
    EXPECT_EQ(inodeOf(copy / "Contents" / file), inodeOf(source / "Contents" / file)) << file;
  }
  EXPECT_TRUE(fs::is_symlink(copy / "Contents/soft"));
  EXPECT_FALSE(fs::is_symlink(copy / "Contents/LinkedFolder"));  // a linked folder becomes a real one
  EXPECT_EQ(readFile(copy / "Contents/.io.quillmere.linked"), resources("de").string());
}

TEST_F(LinksTest, LeavingOutAPackMatchesItsNameExactly) {
  makePack("de", {"de.aff", "de.dic", "Deutsch.dictionary/Contents/x"});
  makePack("Fr", {"fr.aff", "Francais.dictionary/Contents/x"});
  const struct {
    std::optional<std::string> left;
    bool deLinked;
    bool frLinked;
  } cases[] = {{std::nullopt, true, true}, {"de", false, true}, {"Fr", true, false}, {"fr", true, true},
               {"de.langpack", true, true}, {"nomatch", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.value_or("(none)"));
    // A full rebuild first, so each case checks that the excluded pack's items disappear, not
    // merely that they were never made.
    ASSERT_FALSE(installer.recreateSymlinksExcluding(std::nullopt));
    ASSERT_FALSE(installer.recreateSymlinksExcluding(c.left));
    EXPECT_EQ(fs::is_symlink(spelling() / "de.aff"), c.deLinked);
    EXPECT_EQ(fs::is_symlink(spelling() / "de.dic"), c.deLinked);
    EXPECT_EQ(fs::exists(dictionaries() / "Deutsch.dictionary/Contents/x"), c.deLinked);
    EXPECT_EQ(fs::is_symlink(spelling() / "fr.aff"), c.frLinked);
    EXPECT_EQ(fs::exists(dictionaries() / "Francais.dictionary/Contents/x"), c.frLinked);
  }
}

TEST_F(LinksTest, UsersFileNamedLikeAPackFileFailsTheRebuildAndStays) {
  makePack("de", {"de.aff"});
  writeFile(spelling() / "de.aff", "the user's own");
  const auto error = installer.recreateSymlinksExcluding(std::nullopt);
  // A regular file under the link's name is not owned, so the link fails with EEXIST and the
  // file's content survives.
  expectInstallerError(error, cocoa::kFileWriteFileExists, EEXIST);
  EXPECT_FALSE(fs::is_symlink(spelling() / "de.aff"));
  EXPECT_EQ(readFile(spelling() / "de.aff"), "the user's own");
}

TEST_F(LinksTest, TwoPacksWithTheSameSpellingFileStopAtTheSecond) {
  makePack("a", {"same.aff", "a-only.dic"});
  makePack("b", {"same.aff", "b-only.dic"});
  const auto order = packOrder();
  ASSERT_EQ(order.size(), 2u);
  const std::string first = stringByDeletingPathExtension(order[0]);
  const std::string second = stringByDeletingPathExtension(order[1]);

  expectInstallerError(installer.recreateSymlinksExcluding(std::nullopt), cocoa::kFileWriteFileExists, EEXIST);
  EXPECT_EQ(fs::read_symlink(spelling() / "same.aff"), resources(first) / "same.aff");
  EXPECT_TRUE(fs::is_symlink(spelling() / (first + "-only.dic")));
  // symlink_status would count even a dangling link, so this proves the rebuild stopped before the
  // second pack's own file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(spelling() / (second + "-only.dic"))));
}

TEST_F(LinksTest, UsersFolderNamedLikeABundleGoesToTheTrash) {
  makePack("de", {"German.dictionary/Contents/x"});
  writeFile(dictionaries() / "German.dictionary/mine.txt", "mine");
  ASSERT_FALSE(installer.recreateSymlinksExcluding(std::nullopt));
  EXPECT_EQ(readFile(PinnedGLibHome::trash() / "files/German.dictionary/mine.txt"), "mine");
  const std::string info = readFile(PinnedGLibHome::trash() / "info/German.dictionary.trashinfo");
  // The trash's info file keeps the folder's original path.
  EXPECT_NE(info.find("Path=" + (dictionaries() / "German.dictionary").string()), std::string::npos) << info;
  EXPECT_EQ(namesIn(dictionaries() / "German.dictionary"), std::set<std::string>{"Contents"});
  EXPECT_TRUE(fs::exists(dictionaries() / "German.dictionary/Contents/.io.quillmere.linked"));
}

TEST_F(LinksTest, TwoPacksWithTheSameBundleEndWithTheLaterOnesCopy) {
  makePack("a", {"Same.dictionary/Contents/a-file"});
  makePack("b", {"Same.dictionary/Contents/b-file"});
  const auto order = packOrder();
  ASSERT_EQ(order.size(), 2u);
  const std::string later = stringByDeletingPathExtension(order[1]);

  ASSERT_FALSE(installer.recreateSymlinksExcluding(std::nullopt));
  // The later pack's copy replaces the earlier one, as its marker shows.
  EXPECT_EQ(readFile(dictionaries() / "Same.dictionary/Contents/.io.quillmere.linked"), resources(later).string());
  EXPECT_EQ(namesIn(dictionaries() / "Same.dictionary/Contents"),
            (std::set<std::string>{later + "-file", ".io.quillmere.linked"}));
  EXPECT_EQ(namesIn(PinnedGLibHome::trash() / "files").size(), 1u);
  ASSERT_FALSE(installer.recreateSymlinksExcluding(std::nullopt));
  // Each rebuild sends one more copy to the trash.
  EXPECT_EQ(namesIn(PinnedGLibHome::trash() / "files").size(), 2u);  // one more copy at every rebuild
}

TEST_F(LinksTest, HiddenItemsAndExtensionsFollowTheirRules) {
  // Checks case-sensitive extensions (de.AFF and Upper.Dictionary are skipped), a hidden file, a
  // bundle that is a plain file, and one without Contents. Both of the last two become a Contents
  // folder holding only the marker.
  makePack("de", {".hidden.aff", "de.AFF", "de.dic", "Upper.Dictionary/Contents/x", "Plain.dictionary",
                  "Empty.dictionary/NoContentsHere"});
  makePack(".hidden", {"hidden.aff"});
  // Made by hand because makePack always appends a lowercase .langpack; the pack is skipped, so
  // y.aff gets no link.
  fs::create_directories(packs() / "y.Langpack/Contents/Resources");
  writeFile(packs() / "y.Langpack/Contents/Resources/y.aff", "y");
  fs::create_directories(spelling());
  // A hidden link into Packs is removed; a hidden link elsewhere stays. The prefix is matched with
  // case, so IO.quillmere.case stays.
  fs::create_symlink(resources("gone") / "old.dic", spelling() / ".hidden-old.dic");
  fs::create_symlink("/elsewhere/not/ours", spelling() / ".users-link");
  fs::create_symlink(home.path() / "kept", spelling() / "io.quillmere.named-link");
  writeFile(home.path() / "kept/file", "kept");
  writeFile(spelling() / "IO.quillmere.case", "kept: case counts");

  ASSERT_FALSE(installer.recreateSymlinksExcluding(std::nullopt));
  EXPECT_EQ(namesIn(spelling()), (std::set<std::string>{"de.dic", ".users-link", "IO.quillmere.case"}));
  EXPECT_EQ(readFile(home.path() / "kept/file"), "kept");  // removing a link never touches its target
  EXPECT_EQ(namesIn(dictionaries()), (std::set<std::string>{"Plain.dictionary", "Empty.dictionary"}));
  for (const char* bundle : {"Plain.dictionary", "Empty.dictionary"}) {
    EXPECT_EQ(namesIn(dictionaries() / bundle / "Contents"), std::set<std::string>{".io.quillmere.linked"}) << bundle;
  }
}

TEST_F(LinksTest, LinkLoopsInsideABundleFailTheCopy) {
  // Each case is one pack whose bundle holds a link that never bottoms out.
  const struct {
    const char* name;
    const char* linkInContents;  // relative to Contents
    std::string target;          // where the link points
  } cases[] = {
      {"to its own folder", "Sub/back", ".."},
      {"to the resources folder", "up", "../.."},
      {"into the copy being made", "out", (home.library() / "Dictionaries").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each time so an earlier case's loop link cannot leak into the next case.
    fs::remove_all(packs());
    makePack("loop", {"Loop.dictionary/Contents/Sub/file"});
    const fs::path link = resources("loop") / "Loop.dictionary/Contents" / c.linkInContents;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(c.target, link);
    expectInstallerError(installer.recreateSymlinksExcluding(std::nullopt), cocoa::kFileWriteUnknown, ELOOP);
    // No marker means the marker is written only after a complete copy.
    EXPECT_FALSE(fs::exists(dictionaries() / "Loop.dictionary/Contents/.io.quillmere.linked"));
  }
}

TEST_F(LinksTest, FolderThatCannotBeMadeFailsTheRebuild) {
  // A file in Spelling's place keeps the folder from being made, which fails with EEXIST.
  writeFile(library() / "Spelling", "a file where the folder goes");
  expectInstallerError(installer.recreateSymlinksExcluding(std::nullopt), cocoa::kFileWriteFileExists, EEXIST);
}

}  // namespace
}  // namespace quillmere::installer
