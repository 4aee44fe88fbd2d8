/*
 * Tests the FileManager free functions against a fresh TempHome in each test: home folders,
 * listing, folder creation, removal, symbolic and hard links, existence, atomic writes, Latin-1
 * reading and trashing. Failures go through expectFileError, which requires a Cocoa-domain error
 * with the expected code wrapping a POSIX error with the expected errno. A global environment pins
 * the GLib home, so the trash folder is at a known path. Root ignores permission bits, so when the
 * binary runs as root the permission test runs it again as another user.
 */
#include "platform/files/FileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/OtherUser.h"
#include "tests/support/PinnedGLibHome.h"
#include "tests/support/TempHome.h"

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::PinnedGLibHome;
using quillmere::testing::readFile;
using quillmere::testing::TempHome;
using quillmere::testing::writeFile;

// Registering at static initialization makes gtest own the environment and set it up before any
// test; the pointer is kept only so that the call runs.
const auto* const kPinnedGLib = ::testing::AddGlobalTestEnvironment(new PinnedGLibHome);

// Checks that a file error has the Cocoa code and the POSIX error beneath it.
void expectFileError(const std::optional<Error>& error, std::int64_t cocoaCode, int errnum) {
  // An ASSERT here returns from this helper only, which keeps the dereferences below from touching
  // an empty optional.
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, kCocoaErrorDomain);
  EXPECT_EQ(error->code, cocoaCode);
  ASSERT_TRUE(error->underlying);
  EXPECT_EQ(error->underlying->domain, kPOSIXErrorDomain);
  EXPECT_EQ(error->underlying->code, errnum);
}

template <typename T>
std::optional<Error> errorOf(const Result<T>& result) {
  // get_if gives null when the result holds a value, so success becomes nullopt and
  // ASSERT_FALSE(errorOf(...)) reads as "succeeded".
  if (const auto* error = std::get_if<Error>(&result)) return *error;
  return std::nullopt;
}

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  // lstat rather than stat, so a symbolic link reports its own inode, not its target's.
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

class FileManagerTest : public ::testing::Test {
 protected:
  Url url(const std::string& relative) const { return Url::fileURLWithPath((home.path() / relative).string()); }
  fs::path at(const std::string& relative) const { return home.path() / relative; }

  TempHome home;
};

TEST_F(FileManagerTest, LibraryAndCachesFollowTheCurrentHome) {
  auto library = libraryDirectory();
  ASSERT_FALSE(errorOf(library));
  EXPECT_EQ(std::get<Url>(library).path(), at("Library").string());
  auto caches = cachesDirectory();
  ASSERT_FALSE(errorOf(caches));
  EXPECT_EQ(std::get<Url>(caches).path(), at("Library/Caches").string());
  EXPECT_TRUE(fs::is_directory(at("Library/Caches")));

  // A second TempHome becomes the current home, and libraryDirectory then resolves under it and
  // creates its Library folder.
  TempHome other;
  EXPECT_EQ(std::get<Url>(libraryDirectory()).path(), (other.path() / "Library").string());
  EXPECT_TRUE(fs::is_directory(other.path() / "Library"));

  // A regular file where Caches should be makes cachesDirectory fail with EEXIST rather than
  // return a path that is not a folder.
  writeFile(other.path() / "Library" / "Caches", "a file in the way");
  expectFileError(errorOf(cachesDirectory()), cocoa::kFileWriteFileExists, EEXIST);
}

TEST_F(FileManagerTest, ListingTopLevelWithAndWithoutHiddenItems) {
  writeFile(at("dir/visible.dic"), "x");
  writeFile(at("dir/.hidden"), "x");
  writeFile(at("dir/sub/deeper"), "x");
  fs::create_directory_symlink(at("dir/sub"), at("dir/link"));

  auto names = [](const std::vector<ListedItem>& items) {
    std::set<std::string> out;
    for (const auto& item : items) out.insert(item.url.lastPathComponent());
    return out;
  };
  // Skip drops the dot-name, while the link to a folder appears as a single entry of its own.
  EXPECT_EQ(names(enumerateTopLevel(url("dir"), Hidden::Skip)),
            (std::set<std::string>{"visible.dic", "sub", "link"}));
  // With the extra true argument, only the link must report isSymbolicLink, and every URL must sit
  // directly under dir, not under a link's target.
  const auto all = enumerateTopLevel(url("dir"), Hidden::Include, true);
  EXPECT_EQ(names(all), (std::set<std::string>{"visible.dic", ".hidden", "sub", "link"}));
  for (const auto& item : all) {
    EXPECT_EQ(item.isSymbolicLink, item.url.lastPathComponent() == "link") << item.url.path();
    EXPECT_EQ(item.url.path(), at("dir/" + item.url.lastPathComponent()).string());
  }

  auto contents = contentsOfDirectory(url("dir"));
  ASSERT_FALSE(errorOf(contents));
  // Four entries, so contentsOfDirectory includes the hidden file too.
  EXPECT_EQ(std::get<std::vector<Url>>(contents).size(), 4u);

  // A link to a folder is listed through.
  EXPECT_EQ(names(enumerateTopLevel(url("dir/link"), Hidden::Include)), (std::set<std::string>{"deeper"}));

  // The identity inode equals that of sub, which shows the listing went through the link to the
  // real folder.
  auto identity = listFolder(url("dir/link"), {Hidden::Include, false, true});
  ASSERT_FALSE(errorOf(identity));
  EXPECT_EQ(std::get<FolderListing>(identity).identity.inode, inodeOf(at("dir/sub")));
}

TEST_F(FileManagerTest, ListingFailures) {
  writeFile(at("file"), "x");
  // enumerateTopLevel turns a missing path or a file into an empty list, while contentsOfDirectory
  // below reports each as an error: ENOENT for the missing path and ENOTDIR with the unknown-read
  // code for the file.
  EXPECT_TRUE(enumerateTopLevel(url("missing"), Hidden::Include).empty());
  EXPECT_TRUE(enumerateTopLevel(url("file"), Hidden::Include).empty());
  expectFileError(errorOf(contentsOfDirectory(url("missing"))), cocoa::kFileReadNoSuchFile, ENOENT);
  expectFileError(errorOf(contentsOfDirectory(url("file"))), cocoa::kFileReadUnknown, ENOTDIR);
}

TEST_F(FileManagerTest, CreateDirectory) {
  // An empty optional means success; the intermediate folders a and b are created along the way.
  EXPECT_FALSE(createDirectory(url("a/b/c")));
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  EXPECT_FALSE(createDirectory(url("a/b/c")));  // existing: no failure
  fs::create_directory_symlink(at("a/b"), at("linked"));
  EXPECT_FALSE(createDirectory(url("linked/c")));  // a link to a folder counts as the folder
  writeFile(at("plain"), "x");
  expectFileError(createDirectory(url("plain")), cocoa::kFileWriteFileExists, EEXIST);
  // A file in the middle of the path gives ENOTDIR under the unknown-write code, not the
  // file-exists code used for the line above.
  expectFileError(createDirectory(url("plain/below")), cocoa::kFileWriteUnknown, ENOTDIR);
}

TEST_F(FileManagerTest, RemoveItemNeverFollowsLinks) {
  writeFile(at("outside/keep"), "keep");
  writeFile(at("tree/a/b/file"), "x");
  writeFile(at("tree/.hidden"), "x");
  fs::create_directory_symlink(at("outside"), at("tree/a/into-outside"));
  fs::create_symlink(at("outside/keep"), at("tree/file-link"));
  fs::create_directory_symlink(at("outside"), at("folder-link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  writeFile(at("single"), "x");

  // Each kind must be gone itself: a tree holding a hidden file and links, a link to a folder, a
  // dangling link and a plain file. symlink_status counts a leftover dangling link as existing.
  for (const char* item : {"tree", "folder-link", "dangling", "single"}) {
    EXPECT_FALSE(removeItem(url(item))) << item;
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(item)))) << item;
  }
  // keep survives, so neither into-outside, file-link nor folder-link was followed during removal.
  EXPECT_EQ(readFile(at("outside/keep")), "keep");

  expectFileError(removeItem(url("missing")), cocoa::kFileNoSuchFile, ENOENT);
}

TEST_F(FileManagerTest, SymbolicLinksStoreTheirTextUnresolved) {
  writeFile(at("target.dic"), "x");
  ASSERT_FALSE(createSymbolicLink(url("abs"), url("target.dic")));
  // A relative URL is stored exactly as written, not resolved against the link's folder.
  ASSERT_FALSE(createSymbolicLink(url("rel"), *Url::URLWithString("../../x/Dictionaries")));
  EXPECT_EQ(fs::read_symlink(at("abs")), at("target.dic"));
  EXPECT_EQ(fs::read_symlink(at("rel")), "../../x/Dictionaries");

  auto stored = destinationOfSymbolicLink(at("rel").string());
  ASSERT_FALSE(errorOf(stored));
  EXPECT_EQ(std::get<std::string>(stored), "../../x/Dictionaries");
  // A regular file is not a link, so some error must come back; its code is not checked.
  EXPECT_TRUE(errorOf(destinationOfSymbolicLink(at("target.dic").string())));
  expectFileError(errorOf(destinationOfSymbolicLink(at("missing").string())), cocoa::kFileReadNoSuchFile, ENOENT);

  expectFileError(createSymbolicLink(url("abs"), url("other")), cocoa::kFileWriteFileExists, EEXIST);
  expectFileError(createSymbolicLink(url("no-folder/abs"), url("other")), cocoa::kFileNoSuchFile, ENOENT);

  // Three answers: true, false, or nullopt when nothing is at the path.
  EXPECT_EQ(isSymbolicLink(url("abs")), true);
  EXPECT_EQ(isSymbolicLink(url("target.dic")), false);
  EXPECT_EQ(isSymbolicLink(url("missing")), std::nullopt);
}

TEST_F(FileManagerTest, HardLinksShareTheInodeAndLinkALinkItself) {
  writeFile(at("data"), "x");
  fs::create_symlink(at("data"), at("soft"));
  fs::create_symlink(at("nowhere"), at("dangling"));

  ASSERT_FALSE(linkItem(url("data"), url("hard")));
  EXPECT_EQ(inodeOf(at("hard")), inodeOf(at("data")));
  // Linking a symbolic link hard-links the link itself; lstat inodes match, and even a dangling
  // link can be linked.
  ASSERT_FALSE(linkItem(url("soft"), url("soft-hard")));
  EXPECT_TRUE(fs::is_symlink(at("soft-hard")));
  EXPECT_EQ(inodeOf(at("soft-hard")), inodeOf(at("soft")));
  ASSERT_FALSE(linkItem(url("dangling"), url("dangling-hard")));
  EXPECT_TRUE(fs::is_symlink(at("dangling-hard")));

  expectFileError(linkItem(url("data"), url("hard")), cocoa::kFileWriteFileExists, EEXIST);
  expectFileError(linkItem(url("missing"), url("new")), cocoa::kFileNoSuchFile, ENOENT);
}

TEST_F(FileManagerTest, ExistenceFollowsLinks) {
  writeFile(at("file"), "x");
  fs::create_directory(at("folder"));
  fs::create_directory_symlink(at("folder"), at("folder-link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  const struct {
    const char* item;
    bool exists;
    bool isFolder;
  } cases[] = {{"file", true, false},       {"folder", true, true},   {"folder-link", true, true},
               {"dangling", false, false},  {"missing", false, false}, {"file/below", false, false}};
  for (const auto& c : cases) {
    // The flag starts opposite to the expected answer, so a match proves fileExists wrote it; a
    // dangling link counts as missing because existence follows links.
    bool isFolder = !c.isFolder;
    EXPECT_EQ(fileExists(at(c.item).string(), &isFolder), c.exists) << c.item;
    EXPECT_EQ(isFolder, c.isFolder) << c.item;
    // The same call without the out-pointer must give the same existence answer.
    EXPECT_EQ(fileExists(at(c.item).string()), c.exists) << c.item;
  }
}

TEST_F(FileManagerTest, AtomicWriteHoldsExactlyTheTextAndLeavesNothingBehind) {
  fs::create_directory(at("w"));
  const std::string text = "/x/Application Support/Pack \u00e9";
  // The first text is longer, so a write that did not truncate would leave a tail after the second
  // text.
  ASSERT_FALSE(writeStringAtomically(url("w/marker"), "old content that is longer"));
  ASSERT_FALSE(writeStringAtomically(url("w/marker"), text));
  EXPECT_EQ(readFile(at("w/marker")), text);
  // Exactly one entry remains, so no temporary file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(at("w")), fs::directory_iterator()), 1);
  expectFileError(writeStringAtomically(url("missing/marker"), text), cocoa::kFileNoSuchFile, ENOENT);
}

TEST_F(FileManagerTest, ReadsIsoLatin1AsUtf8) {
  // Each of the seven bytes is one Latin-1 code point: 0xE9 becomes é, 0xFF becomes ÿ, and 0x7F
  // stays a single byte.
  writeFile(at("latin"), std::string("caf\xE9 \xFF\x7F", 7));
  EXPECT_EQ(readStringLatin1(url("latin")), std::string("caf\u00e9 \u00ff\x7F"));
  writeFile(at("empty"), "");
  // An empty file gives an empty string, unlike the nullopt for a missing path or a folder.
  EXPECT_EQ(readStringLatin1(url("empty")), std::string());
  EXPECT_EQ(readStringLatin1(url("missing")), std::nullopt);
  fs::create_directory(at("folder"));
  EXPECT_EQ(readStringLatin1(url("folder")), std::nullopt);
}

TEST_F(FileManagerTest, TrashMovesTheItemWithItsInfoFile) {
  // The trash is emptied first, so the exact paths under files/ and info/ checked below are the
  // ones this test made.
  PinnedGLibHome::emptyTrash();
  writeFile(at("Library/Dictionaries/Mine.dictionary/Contents/own"), "mine");
  ASSERT_FALSE(trashItem(url("Library/Dictionaries/Mine.dictionary")));
  EXPECT_FALSE(fs::exists(at("Library/Dictionaries/Mine.dictionary")));
  EXPECT_EQ(readFile(PinnedGLibHome::trash() / "files/Mine.dictionary/Contents/own"), "mine");
  const std::string info = readFile(PinnedGLibHome::trash() / "info/Mine.dictionary.trashinfo");
  // The info file records the item's original absolute path.
  EXPECT_NE(info.find("Path=" + at("Library/Dictionaries/Mine.dictionary").string()), std::string::npos) << info;

  fs::create_symlink(at("Library/Dictionaries"), at("a-link"));
  ASSERT_FALSE(trashItem(url("a-link")));  // the link goes, not what it points to
  EXPECT_TRUE(fs::is_directory(at("Library/Dictionaries")));
  EXPECT_TRUE(fs::is_symlink(PinnedGLibHome::trash() / "files/a-link"));

  expectFileError(trashItem(url("missing")), cocoa::kFileNoSuchFile, ENOENT);
}

// Permission cases need a user whom permission bits stop. As root, the test
// runs itself again as the other user through setpriv; otherwise it runs as
// is. The bits deny the files' owner too, so that both see the same.
constexpr const char* kPermissionRootVariable = "QUILLMERE_FILES_PERMISSION_ROOT";

// Runs either directly as a non-root user or inside the child started as the other user, on a tree
// already prepared by the parent.
void checkPermissionErrors(const fs::path& root) {
  auto url = [&](const std::string& relative) { return Url::fileURLWithPath((root / relative).string()); };
  expectFileError(createDirectory(url("locked/new")), cocoa::kFileWriteNoPermission, EACCES);
  expectFileError(createSymbolicLink(url("locked/link"), url("x")), cocoa::kFileWriteNoPermission, EACCES);
  expectFileError(removeItem(url("locked/file")), cocoa::kFileWriteNoPermission, EACCES);
  // The top of open/tree is removable, but inner is not writable, so removing it recursively must
  // fail with EACCES.
  expectFileError(removeItem(url("open/tree")), cocoa::kFileWriteNoPermission, EACCES);
  expectFileError(writeStringAtomically(url("locked/marker"), "x"), cocoa::kFileWriteNoPermission, EACCES);
  expectFileError(linkItem(url("locked/file"), url("locked/hard")), cocoa::kFileWriteNoPermission, EACCES);
  expectFileError(errorOf(contentsOfDirectory(url("private"))), cocoa::kFileReadNoPermission, EACCES);
  EXPECT_TRUE(enumerateTopLevel(url("private"), Hidden::Include).empty());
  EXPECT_EQ(readStringLatin1(url("secret")), std::nullopt);
  // The failed removals must leave the locked file in place.
  EXPECT_TRUE(fs::exists(root / "locked/file"));
}

TEST(FilePermissionTest, ErrorsWithoutPermissionCarryTheirCodes) {
  // Set only in the re-executed child, which checks the prepared tree and neither builds nor
  // removes it.
  if (const char* prepared = std::getenv(kPermissionRootVariable)) {
    checkPermissionErrors(prepared);
    return;
  }
  if (const std::string why = quillmere::testing::whyPermissionsCannotStopAChild(); !why.empty()) GTEST_SKIP() << why;
  TempHome home;
  const fs::path root = home.path();
  writeFile(root / "locked/file", "x");
  writeFile(root / "open/tree/inner/file", "x");
  writeFile(root / "private/item", "x");
  writeFile(root / "secret", "x");
  // The home is opened to other users so that the second user can reach the prepared items.
  home.openToEveryone();
  // Read and execute without write: entries can be listed and entered, but nothing can be created
  // or removed in them by a user the bits apply to.
  fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root / "open/tree/inner", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // No bits at all, so listing private and reading secret both fail for the owner too.
  fs::permissions(root / "private", fs::perms::none);
  fs::permissions(root / "secret", fs::perms::none);
  // A non-root user is already stopped by the bits, so the checks run in this process.
  if (::geteuid() != 0) {
    checkPermissionErrors(root);
    return;
  }
  // The path to this binary is read before the fork so the child can exec it again.
  const std::string self = fs::read_symlink("/proc/self/exe");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kPermissionRootVariable, root.c_str(), 1);
    std::vector<std::string> command = quillmere::testing::otherUserPrefix();
    // The filter limits the child to this test, which then takes the environment-variable branch.
    command.insert(command.end(), {self, "--gtest_filter=FilePermissionTest.*"});
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A zero exit status means every check passed in the child's own gtest run.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks run as the other user failed (see their output above)";
}

}  // namespace
}  // namespace quillmere::files
