/*
 * Carries out the installer's file operations directly on POSIX calls; the operations that report
 * errors build them from errno with fileError. listFolder and the recursive removal both read raw
 * getdents64 records through readEntries and take kinds from d_type, asking fstatat without
 * following links when it is unknown. makeFolders serves both the Library lookups and
 * createDirectory.
 */
#include "platform/files/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "platform/files/FileErrors.h"
#include "platform/foundation/Descriptor.h"
#include "platform/foundation/ReadFile.h"
#include "platform/foundation/WriteAll.h"

namespace quillmere::files {
namespace {

using detail::Access;
using detail::fileError;

struct RawEntry {
  std::string name;
  unsigned char type;  // d_type
};

// Reads every entry of an open folder but "." and "..", with one system call
// per buffer of entries.
bool readEntries(int fd, std::vector<RawEntry>& entries, int& errnum) {
  // Aligned for dirent64 because records are read in place through a cast; 32 KiB holds many
  // records per system call.
  alignas(dirent64) char buffer[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      errnum = errno;
      return false;
    }
    // Records vary in length, so each one's d_reclen gives the offset of the next. On a failure,
    // entries read before it stay in the vector.
    for (ssize_t offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), entry->d_type});
    }
  }
}

// DT_UNKNOWN is kept apart so that callers ask fstatat; FIFOs, sockets and devices all become
// Other.
ItemKind kindOf(unsigned char type) {
  switch (type) {
    case DT_REG:
      return ItemKind::File;
    case DT_DIR:
      return ItemKind::Folder;
    case DT_LNK:
      return ItemKind::SymbolicLink;
    case DT_UNKNOWN:
      return ItemKind::Unknown;
    default:
      return ItemKind::Other;
  }
}

// HOME wins when set and non-empty; otherwise the password entry of the real user id; "/" when
// even that gives nothing.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

// "/a/b" gives "/a", "/a" gives "/", a bare "a" gives ".", and "/" gives itself, which ends
// makeFolders' recursion.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Mode 0777 lets the umask decide. For "/a/b/c" with only "/a" present: mkdir of c fails with
// ENOENT, "/a/b" is made by recursion, then c is tried again.
std::optional<Error> makeFolders(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
  int errnum = errno;
  if (errnum == ENOENT) {
    const std::string parent = parentOf(path);
    if (parent != path) {
      if (auto error = makeFolders(parent)) return error;
      if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
      errnum = errno;
    }
  }
  // EEXIST is no failure when stat, following a link, finds a folder: an existing folder, a link
  // to one, or one another process made meanwhile all pass.
  if (errnum == EEXIST) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return std::nullopt;
  }
  return fileError(errnum, Access::Write, path);
}

// Removes everything inside the open folder fd (at path), never following a link.
std::optional<Error> removeContents(int fd, const std::string& path) {
  std::vector<RawEntry> entries;
  int errnum = 0;
  if (!readEntries(fd, entries, errnum)) return fileError(errnum, Access::Write, path);
  // Stops at the first failure; items removed before it stay removed.
  for (const RawEntry& entry : entries) {
    const std::string childPath = path + "/" + entry.name;
    bool isFolder = entry.type == DT_DIR;
    if (entry.type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fileError(errno, Access::Write, childPath);
      }
      isFolder = S_ISDIR(status.st_mode);
    }
    if (isFolder) {
      // O_NOFOLLOW makes the open fail if the name became a link after it was listed, so the
      // recursion never leaves this tree.
      Descriptor child(::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return fileError(errno, Access::Write, childPath);
      if (auto error = removeContents(child.get(), childPath)) return error;
      // Its contents are gone by now, so the folder itself is removed through the parent's
      // descriptor.
      if (::unlinkat(fd, entry.name.c_str(), AT_REMOVEDIR) != 0) return fileError(errno, Access::Write, childPath);
    } else if (::unlinkat(fd, entry.name.c_str(), 0) != 0) {
      return fileError(errno, Access::Write, childPath);
    }
  }
  return std::nullopt;
}

std::string linkText(const Url& destination) {
  // A file URL stores its absolute path; any other URL stores its relative text as written.
  return destination.isFileURL() ? destination.path() : destination.relativeString();
}

// A temporary name beside the file, hidden, that no other writer picks.
std::string temporaryNameFor(const std::string& path, unsigned attempt) {
  // Process id, a per-process counter and a per-thread random number keep names apart across
  // processes and threads; attempt varies the random part on retries.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random{std::random_device{}()};
  const std::string folder = parentOf(path);
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "/." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(random() ^ attempt) + ".tmp";
}


}  // namespace

Result<Url> libraryDirectory() {
  const Url library = Url::fileURLWithPath(homeFolder(), true).appendingPathComponent("Library", true);
  if (auto error = makeFolders(library.path())) return *error;
  return library;
}

Result<Url> cachesDirectory() {
  const Url caches = Url::fileURLWithPath(homeFolder(), true).appendingPathComponent("Library/Caches", true);
  if (auto error = makeFolders(caches.path())) return *error;
  return caches;
}

Result<FolderListing> listFolder(const Url& folder, const ListOptions& options) {
  const std::string path = folder.path();
  // O_DIRECTORY refuses anything but a folder before opening it: a FIFO in
  // the folder's place fails at once, without waiting for a writer.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fileError(errno, Access::Read, path);
  FolderListing listing;
  // Taken from the open descriptor, so the identity is that of the folder actually listed even if
  // the path changes afterwards.
  if (options.folderIdentity) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fileError(errno, Access::Read, path);
    listing.identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  }
  std::vector<RawEntry> entries;
  int errnum = 0;
  if (!readEntries(fd.get(), entries, errnum)) return fileError(errnum, Access::Read, path);
  listing.items.reserve(entries.size());
  for (const RawEntry& entry : entries) {
    if (options.hidden == Hidden::Skip && entry.name.front() == '.') continue;
    ListedItem item{folder.appendingPathComponent(entry.name, entry.type == DT_DIR), false, kindOf(entry.type)};
    if (item.kind == ItemKind::Unknown) {
      // The file system did not say; ask it without following a link.
      struct stat status {};
      // If fstatat fails, for instance because the entry has gone, the kind stays Unknown.
      if (::fstatat(fd.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        item.kind = S_ISREG(status.st_mode)   ? ItemKind::File
                    : S_ISDIR(status.st_mode) ? ItemKind::Folder
                    : S_ISLNK(status.st_mode) ? ItemKind::SymbolicLink
                                              : ItemKind::Other;
      }
    }
    if (options.symbolicLinkFlag) item.isSymbolicLink = item.kind == ItemKind::SymbolicLink;
    listing.items.push_back(std::move(item));
  }
  return listing;
}

std::vector<ListedItem> enumerateTopLevel(const Url& folder, Hidden hidden, bool withSymbolicLinkFlag) {
  auto listing = listFolder(folder, {hidden, withSymbolicLinkFlag, false});
  if (auto* found = std::get_if<FolderListing>(&listing)) return std::move(found->items);
  return {};
}

Result<std::vector<Url>> contentsOfDirectory(const Url& folder) {
  auto listing = listFolder(folder, {Hidden::Include, false, false});
  if (auto* error = std::get_if<Error>(&listing)) return *error;
  std::vector<Url> urls;
  auto& items = std::get<FolderListing>(listing).items;
  urls.reserve(items.size());
  for (auto& item : items) urls.push_back(std::move(item.url));
  return urls;
}

std::optional<Error> createDirectory(const Url& folder) { return makeFolders(folder.path()); }

std::optional<Error> removeItem(const Url& item) {
  const std::string path = item.path();
  // Files and links go with one call; Linux answers EISDIR for a folder.
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  // Only EISDIR or EPERM hint at a folder; any other errno, such as ENOENT giving 4, is final.
  if (errno != EISDIR && errno != EPERM) return fileError(errno, Access::Write, path);
  const int unlinkError = errno;
  // O_NOFOLLOW keeps a link in the folder's place from being followed into another tree.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Not a folder after all (EPERM was the real answer), or it went away.
    return fileError(errno == ENOTDIR || errno == ELOOP ? unlinkError : errno, Access::Write, path);
  }
  if (auto error = removeContents(fd.get(), path)) return error;
  if (::rmdir(path.c_str()) != 0) return fileError(errno, Access::Write, path);
  return std::nullopt;
}

std::optional<Error> createSymbolicLink(const Url& link, const Url& destination) {
  const std::string path = link.path();
  // An item already at the link path gives EEXIST, hence 516.
  if (::symlink(linkText(destination).c_str(), path.c_str()) != 0) return fileError(errno, Access::Write, path);
  return std::nullopt;
}

Result<std::string> destinationOfSymbolicLink(const std::string& path) {
  // readlink adds no terminator and does not report truncation, so a result that fills the buffer
  // may be cut: the buffer doubles and the call repeats. A 300-byte target: 256 fills it, 512
  // returns 300, kept.
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return fileError(errno, Access::Read, path);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

std::optional<Error> linkItem(const Url& item, const Url& newPlace) {
  // Without AT_SYMLINK_FOLLOW, linkat gives a symbolic link itself a new name.
  if (::linkat(AT_FDCWD, item.path().c_str(), AT_FDCWD, newPlace.path().c_str(), 0) != 0) {
    return fileError(errno, Access::Write, newPlace.path());
  }
  return std::nullopt;
}

bool fileExists(const std::string& path, bool* isDirectory) {
  struct stat status {};
  // stat follows a final link, so a dangling link gives false; isDirectory is false whenever
  // nothing exists.
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (isDirectory != nullptr) *isDirectory = exists && S_ISDIR(status.st_mode);
  return exists;
}

std::optional<bool> isSymbolicLink(const Url& item) {
  struct stat status {};
  // lstat looks at the item itself; a missing item gives none rather than false.
  if (::lstat(item.path().c_str(), &status) != 0) return std::nullopt;
  return S_ISLNK(status.st_mode);
}

std::optional<Error> writeStringAtomically(const Url& file, const std::string& text) {
  const std::string path = file.path();
  std::string temporary;
  int fd = -1;
  // Up to 100 fresh names are tried while O_EXCL finds one taken; any other open failure stops at
  // once.
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = temporaryNameFor(path, attempt);
    // Mode 0666 lets the process's umask decide, as for any new file.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fileError(errno, Access::Write, path);
  }
  // All 100 names taken is reported as EEXIST, so 516, against the target path.
  if (fd < 0) return fileError(EEXIST, Access::Write, path);
  Descriptor guard(fd);
  // fsync before rename makes the data reach the disk before the name points at it, so a crash
  // leaves the old content or the new.
  if (!writeAll(fd, text.data(), text.size()) || ::fsync(fd) != 0) {
    const int errnum = errno;
    ::unlink(temporary.c_str());
    return fileError(errnum, Access::Write, path);
  }
  // rename within one folder replaces the target in one step; the descriptor is closed only when
  // guard leaves scope.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(temporary.c_str());
    return fileError(errnum, Access::Write, path);
  }
  return std::nullopt;
}

std::optional<std::string> readStringLatin1(const Url& file) {
  struct stat status {};
  Descriptor fd(openRegularFile(file.path().c_str(), status));
  std::string bytes;
  if (!fd.valid() || !readAll(fd.get(), bytes)) return std::nullopt;
  // Every byte is one character, U+0000 to U+00FF.
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      // Bytes 0x80 to 0xFF become two UTF-8 bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
      // 0x29).
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

}  // namespace quillmere::files
