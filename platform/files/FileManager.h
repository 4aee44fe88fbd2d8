// The file operations the installer relies on, on POSIX calls. All are
// synchronous. Failures carry the Cocoa file error codes (4 for a missing
// item on removal, 260 for a missing folder on listing, 513 for no
// permission, ...) with the POSIX error as the underlying error.
#pragma once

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

// $HOME/Library, created when missing.
Result<Url> libraryDirectory();
// $HOME/Library/Caches, created when missing.
Result<Url> cachesDirectory();

struct ListedItem {
  Url url;                  // absolute
  bool isSymbolicLink = false;  // only filled when asked for
};

enum class Hidden { Skip, Include };

// The folder's top-level items, in the order the file system lists them.
// A missing or unreadable folder gives no items (an enumeration never fails).
std::vector<ListedItem> enumerateTopLevel(const Url& folder, Hidden hidden, bool withSymbolicLinkFlag = false);

// Top-level items, hidden ones included; an error (260 when missing, 257 for
// no permission, ...) when the folder cannot be listed.
Result<std::vector<Url>> contentsOfDirectory(const Url& folder);

// Creates the folder with intermediate folders; an existing folder is no failure.
std::optional<Error> createDirectory(const Url& folder);
// Removes the item and all it holds; of a symbolic link, the link only.
std::optional<Error> removeItem(const Url& item);
// Makes a symbolic link at link storing destination's path (file URL) or
// text (relative URL). Fails when an item is already in its place.
std::optional<Error> createSymbolicLink(const Url& link, const Url& destination);
// The stored text of a symbolic link, unresolved.
Result<std::string> destinationOfSymbolicLink(const std::string& path);
// A hard link to item at newPlace (a symbolic link is linked itself).
std::optional<Error> linkItem(const Url& item, const Url& newPlace);
// Moves the item to the user's Trash (the freedesktop Trash, through GIO).
std::optional<Error> trashItem(const Url& item);

// Whether something exists at path, following a final symbolic link (a
// dangling link counts as absent); isDirectory receives whether it is a folder.
bool fileExists(const std::string& path, bool* isDirectory = nullptr);
// Whether the item itself is a symbolic link; none when it cannot be read.
std::optional<bool> isSymbolicLink(const Url& item);

// Writes the text as UTF-8, atomically (temporary file and rename).
std::optional<Error> writeStringAtomically(const Url& file, const std::string& text);
// Reads a file as ISO Latin 1 text, converted to UTF-8; none when unreadable.
std::optional<std::string> readStringLatin1(const Url& file);

}  // namespace quillmere::files
