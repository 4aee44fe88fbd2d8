/*
 * Manages the folder where crash reports wait. openSpoolFolder creates and opens <cache
 * home>/quillmere/crash/<program> one level at a time, refusing symbolic links and directories the
 * effective user does not own, and leaves the last level at mode 0700. pruneSpool lists that
 * folder through a descriptor of its own. It deletes reports and unfinished ".tmp" files older
 * than the age limit, keeps at most the per-program number of the newest reports, and returns
 * their names oldest first.
 */
#include "platform/crash/Spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <queue>
#include <string_view>
#include <system_error>
#include <tuple>

namespace quillmere::crash {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSubfolders[] = {"quillmere", "crash"};

bool endsWith(std::string_view text, std::string_view suffix) {
  // The comparison is strict, so a name that is only ".crash" does not count.
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct Entry {
  std::int64_t modified;  // nanoseconds since the epoch
  std::string name;
  // Oldest first; the name breaks ties so the order is the same every time.
  bool operator>(const Entry& other) const {
    // With std::greater this ordering makes the priority queue a min-heap, so its top is always
    // the oldest entry kept.
    return std::tie(modified, name) > std::tie(other.modified, other.name);
  }
};

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Closes what opendir-style listing opened.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

fs::path spoolFolderPath(const fs::path& cacheHome, const std::string& program) {
  fs::path folder = cacheHome;
  for (const char* name : kSubfolders) folder /= name;
  return folder / program;
}

Descriptor openSpoolFolder(const fs::path& cacheHome, const std::string& program) {
  // A program name that is empty, "." or "..", or that contains a slash could point outside the
  // spool, so it gets an invalid descriptor.
  if (program.empty() || program == "." || program == ".." || program.find('/') != std::string::npos) return {};
  std::error_code ec;
  fs::create_directories(cacheHome, ec);
  Descriptor folder(::open(cacheHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return {};

  const uid_t user = ::geteuid();
  struct stat status {};
  const std::string names[] = {kSubfolders[0], kSubfolders[1], program};
  for (const std::string& name : names) {
    // A folder that already exists is accepted, and the openat that follows then checks what it
    // is.
    if (::mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return {};
    Descriptor next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || ::fstat(next.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != user) {
      return {};
    }
    folder = std::move(next);
  }
  // `status` holds the last level's mode at this point; fchmod is called only when that mode
  // differs from 0700.
  if ((status.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return {};
  return folder;
}

SpoolContents pruneSpool(int folder, const std::atomic<bool>& stop) {
  SpoolContents contents;
  // A listing of its own: the descriptor's read position is shared with
  // every copy of it.
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return contents;
  // fdopendir takes over `listing` on success; on failure it must be closed here.
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
  if (!dir) {
    ::close(listing);
    return contents;
  }

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t oldestKept =
      nanoseconds(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxReportAge).count();
  const auto remove = [&](const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) == 0) ++contents.removed;
  };

  // The newest reports seen so far, the oldest of them on top: memory stays
  // bounded however many files the folder holds.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> newest;
  std::size_t examined = 0;
  // Every name except "." and ".." counts toward the limit, so a folder full of unrelated files
  // still bounds the work of one start.
  while (examined < kMaxSpoolEntriesPerStart && !stop.load()) {
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++examined;
    // A ".tmp" file is a report that a crashing process did not finish.
    const bool report = endsWith(name, ".crash");
    if (!report && !endsWith(name, ".crash.tmp")) continue;
    struct stat status {};
    if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;

    Entry found{nanoseconds(status.st_mtim), std::string(name)};
    // An expired ".tmp" file is deleted along with expired reports, while a recent one is neither
    // removed nor returned.
    if (found.modified < oldestKept) {
      remove(found.name);
    } else if (report) {
      newest.push(std::move(found));
      // With a limit of N, the (N+1)th report pushed evicts whichever of them is oldest, and that
      // file is deleted.
      if (newest.size() > kMaxReportsPerProgram) {
        remove(newest.top().name);
        newest.pop();
      }
    }
  }

  contents.reports.reserve(newest.size());
  // Popping the min-heap yields names oldest first, the order in which the reports are sent.
  for (; !newest.empty(); newest.pop()) contents.reports.push_back(newest.top().name);
  return contents;
}

}  // namespace quillmere::crash
