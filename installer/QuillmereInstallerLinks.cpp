// Rebuilding the pack links: absolute symbolic links to the packs' "aff" and
// "dic" files in the Spelling folder, and hard-linked copies of their
// "dictionary" bundles, each with its marker file, in the Dictionaries folder.
#include <cerrno>
#include <vector>

#include "installer/InstallerPaths.h"
#include "installer/QuillmereInstaller.h"

namespace quillmere::installer {
namespace {

// Names starting with this prefix count as ours in isOwned, whatever the item is.
constexpr const char* kOwnedNamePrefix = "io.quillmere.";
// The marker written into each bundle copy's Contents folder; kMarkerPathInItem is the same file
// seen from the bundle itself, so isOwned finds it on the next rebuild.
constexpr const char* kMarkerFileName = ".io.quillmere.linked";
constexpr const char* kMarkerPathInItem = "Contents/.io.quillmere.linked";
constexpr const char* kPackExtension = "langpack";
constexpr const char* kBundleExtension = "dictionary";

// The bundle copy follows symbolic links to folders. A link back to a folder
// it is already inside would never end, and links that lead deeper without
// looping (into the copy being made, say) could run long; both are failures.
constexpr std::size_t kMaxTreeDepth = 64;

// An item counts as ours by its name prefix, by a marker inside it, or, for a symbolic link, by a
// destination holding the Packs folder text, as the links symlinkFilesFrom makes into pack folders
// do.
bool isOwned(const files::ListedItem& item) {
  const std::string name = item.url.lastPathComponent();
  if (name.starts_with(kOwnedNamePrefix)) return true;
  if (files::fileExists(item.url.appendingPathComponent(kMarkerPathInItem).path())) return true;
  if (!item.isSymbolicLink) return false;
  const auto destination = files::destinationOfSymbolicLink(item.url.path());
  const auto* text = std::get_if<std::string>(&destination);
  return text != nullptr && text->find(kPacksFolder) != std::string::npos;
}

// Makes target, then hard-links each file of source into it and recurses into folders; ancestry
// holds the identities of the folders being copied on the current path.
std::optional<Error> hardlinkTree(const Url& source, const Url& target, std::vector<files::FolderIdentity>& ancestry) {
  if (auto error = files::createDirectory(target)) return error;
  auto listing = files::listFolder(source, {files::Hidden::Include, false, true});
  // A folder that cannot be listed is copied as an empty one.
  auto* found = std::get_if<files::FolderListing>(&listing);
  if (found == nullptr) return std::nullopt;
  // Meeting a folder already on the path means a link loops back, e.g. Contents/Resources/up
  // linking to Contents; that fails with ELOOP instead of recursing forever.
  for (const auto& ancestor : ancestry) {
    if (ancestor == found->identity) return cocoaFileError(cocoa::kFileWriteUnknown, ELOOP, source.path());
  }
  // With 64 folders on the path, a 65th level fails the same way.
  if (ancestry.size() >= kMaxTreeDepth) return cocoaFileError(cocoa::kFileWriteUnknown, ELOOP, source.path());
  ancestry.push_back(found->identity);
  for (const auto& item : found->items) {
    const std::string name = item.url.lastPathComponent();
    const Url childTarget = target.appendingPathComponent(name);
    // The listing already tells plain files and folders apart; a link (or an
    // item of unknown kind) is looked at through the link.
    bool isFolder = item.kind == files::ItemKind::Folder;
    if (item.kind != files::ItemKind::File && item.kind != files::ItemKind::Folder) {
      files::fileExists(item.url.path(), &isFolder);
    }
    std::optional<Error> error =
        isFolder ? hardlinkTree(item.url, childTarget, ancestry) : files::linkItem(item.url, childTarget);
    if (error) return error;
  }
  // Popped only after success; an error leaves it, which is harmless because each
  // hardlinkDirectoryFrom call starts an empty ancestry.
  ancestry.pop_back();
  return std::nullopt;
}

}  // namespace

void QuillmereInstaller::recreateSymlinksWithReply(ErrorReply reply) { reply(recreateSymlinksExcluding(std::nullopt)); }

// Rebuilds from nothing: removes every owned item from both folders, then links each pack afresh,
// so a pack gone from the Packs folder loses its links too; items of the user's stay.
std::optional<Error> QuillmereInstaller::recreateSymlinksExcluding(const std::optional<std::string>& packName) {
  auto library = files::libraryDirectory();
  if (auto* error = std::get_if<Error>(&library)) return installerError(kCouldntUpdateInstalledDictionaries, *error);
  const Url& libraryFolder = std::get<Url>(library);
  const Url spelling = libraryFolder.appendingPathComponent("Spelling", true);
  const Url dictionaries = libraryFolder.appendingPathComponent("Dictionaries", true);

  auto fail = [](const Error& cause) { return installerError(kCouldntUpdateInstalledDictionaries, cause); };
  if (auto error = files::createDirectory(spelling)) return fail(*error);
  if (auto error = files::createDirectory(dictionaries)) return fail(*error);
  // Removal comes before any link is made, so the new links do not meet old ones of the same name.
  if (auto error = removeOwnedFilesFrom(spelling)) return fail(*error);
  if (auto error = removeOwnedFilesFrom(dictionaries)) return fail(*error);

  const Url packs = libraryFolder.appendingPathComponent(kPacksFolder, true);
  for (const auto& pack : files::enumerateTopLevel(packs, files::Hidden::Skip)) {
    if (pack.url.pathExtension() != kPackExtension) continue;
    // The excluded pack is matched by its name without the extension: packName "French" skips
    // "French.langpack".
    if (packName && stringByDeletingPathExtension(pack.url.lastPathComponent()) == *packName) continue;
    const Url resources = pack.url.appendingPathComponent("Contents/Resources", true);
    if (auto error = symlinkFilesFrom(resources, "aff", spelling)) return fail(*error);
    if (auto error = symlinkFilesFrom(resources, "dic", spelling)) return fail(*error);
    if (auto error = hardlinkDictionaryBundlesFrom(resources, dictionaries)) return fail(*error);
  }
  return std::nullopt;
}

// Only the top level is looked at: a bundle copy is removed whole by its marker, not file by file.
std::optional<Error> QuillmereInstaller::removeOwnedFilesFrom(const Url& folder) {
  for (const auto& item : files::enumerateTopLevel(folder, files::Hidden::Include, true)) {
    if (!isOwned(item)) continue;
    if (auto error = files::removeItem(item.url)) return error;
  }
  return std::nullopt;
}

std::optional<Error> QuillmereInstaller::symlinkFilesFrom(const Url& source, const std::string& extension,
                                                         const Url& target) {
  for (const auto& item : files::enumerateTopLevel(source, files::Hidden::Skip)) {
    if (item.url.pathExtension() != extension) continue;
    const Url link = target.appendingPathComponent(item.url.lastPathComponent());
    if (auto error = files::createSymbolicLink(link, item.url)) return error;
  }
  return std::nullopt;
}

std::optional<Error> QuillmereInstaller::hardlinkDirectoryFrom(const Url& source, const Url& target) {
  std::vector<files::FolderIdentity> ancestry;
  return hardlinkTree(source, target, ancestry);
}

std::optional<Error> QuillmereInstaller::hardlinkDictionaryBundlesFrom(const Url& source, const Url& target) {
  for (const auto& item : files::enumerateTopLevel(source, files::Hidden::Skip)) {
    if (item.url.pathExtension() != kBundleExtension) continue;
    const Url copy = target.appendingPathComponent(item.url.lastPathComponent(), true);
    // A folder already at the copy's name, the user's or one an earlier pack of this rebuild made,
    // is moved to the trash rather than deleted.
    if (files::fileExists(copy.path())) {
      if (auto error = files::trashItem(copy)) return error;
    }
    const Url contents = copy.appendingPathComponent("Contents", true);
    if (auto error = hardlinkDirectoryFrom(item.url.appendingPathComponent("Contents", true), contents)) return error;
    // The marker holds the Resources folder the bundle came from and is written last, after the
    // copy succeeded.
    if (auto error = files::writeStringAtomically(contents.appendingPathComponent(kMarkerFileName), source.path())) {
      return error;
    }
  }
  return std::nullopt;
}

}  // namespace quillmere::installer
