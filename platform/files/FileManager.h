// The file operations the installer relies on, on POSIX calls. All are
// synchronous. Failures carry the Cocoa file error codes (4 for a missing
// item on removal or creation, 260 for a missing folder on listing, 513 / 257
// for no permission to write / read, 516 for an item in the way, 640 for a
// full disk, 642 for a read-only volume, 512 / 256 for any other write / read
// failure) with the POSIX error as the underlying error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"

namespace quillmere::files {

// Either a value or the error that prevented it.
template <typename T>
using Result = std::variant<T, Error>;

// $HOME/Library, created when missing. HOME is read afresh at every call
// (the password database answers when it is unset).
Result<Url> libraryDirectory();
// $HOME/Library/Caches, created when missing.
Result<Url> cachesDirectory();

// What the folder listing says an item is, without following a link.
// Unknown when the file system does not say; a symbolic-link flag asked for
// is then found out separately.
enum class ItemKind : std::uint8_t { Unknown, File, Folder, SymbolicLink, Other };

struct ListedItem {
  Url url;                      // absolute
  bool isSymbolicLink = false;  // only filled when asked for
  ItemKind kind = ItemKind::Unknown;
};

enum class Hidden { Skip, Include };  // hidden: the name begins with "."

// A folder's place on its file system (device and inode), to tell whether
// two paths lead to the same folder.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

struct ListOptions {
  Hidden hidden = Hidden::Include;
  bool symbolicLinkFlag = false;  // fill ListedItem::isSymbolicLink
  bool folderIdentity = false;    // fill FolderListing::identity
};

struct FolderListing {
  FolderIdentity identity;  // only filled when asked for
  std::vector<ListedItem> items;
};

// The folder's top-level items (a final symbolic link to a folder is
// followed), in the order the file system lists them. Errors: 260 when the
// folder is missing, 257 without permission, 256 otherwise (not a folder...).
Result<FolderListing> listFolder(const Url& folder, const ListOptions& options = {});

// The folder's top-level items; a missing or unreadable folder gives no
// items (an enumeration never fails).
std::vector<ListedItem> enumerateTopLevel(const Url& folder, Hidden hidden, bool withSymbolicLinkFlag = false);

// Top-level items, hidden ones included; an error (260 when missing, 257 for
// no permission, ...) when the folder cannot be listed.
Result<std::vector<Url>> contentsOfDirectory(const Url& folder);

// Creates the folder with intermediate folders; an existing folder (or a
// link to one) is no failure; another item in the way is 516.
std::optional<Error> createDirectory(const Url& folder);
// Removes the item and all it holds; of a symbolic link, the link only. No
// link inside a removed folder is followed. A missing item is 4.
std::optional<Error> removeItem(const Url& item);
// Makes a symbolic link at link storing destination's path (file URL) or
// text (relative URL). Fails (516) when an item is already in its place.
std::optional<Error> createSymbolicLink(const Url& link, const Url& destination);
// The stored text of a symbolic link, unresolved.
Result<std::string> destinationOfSymbolicLink(const std::string& path);
// A hard link to item at newPlace. A symbolic link is not followed: the link
// itself gets the new name.
std::optional<Error> linkItem(const Url& item, const Url& newPlace);
// Moves the item to the user's Trash: the freedesktop Trash, through GIO, so
// that a file manager can put it back. GLib reads HOME and XDG_DATA_HOME once
// per process, at their first use, so the Trash is the one of the
// environment the process had then (programs that change HOME later, such as
// tests, keep the first one).
std::optional<Error> trashItem(const Url& item);

// Whether something exists at path, following a final symbolic link (a
// dangling link counts as absent); isDirectory receives whether it is a folder.
bool fileExists(const std::string& path, bool* isDirectory = nullptr);
// Whether the item itself is a symbolic link; none when it cannot be read.
std::optional<bool> isSymbolicLink(const Url& item);

// Writes the text as UTF-8 so that the file holds either its old content or
// exactly the text: a temporary file in the same folder, flushed to the disk,
// then renamed over the file.
std::optional<Error> writeStringAtomically(const Url& file, const std::string& text);
// Reads a file as ISO Latin 1 text, converted to UTF-8; none when unreadable
// or not a regular file (a link to one counts). Never blocks on a FIFO.
std::optional<std::string> readStringLatin1(const Url& file);

}  // namespace quillmere::files
