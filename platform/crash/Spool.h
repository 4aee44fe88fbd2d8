// The spool folder, where a program's crash reports wait to be sent:
// <cache home>/quillmere/crash/<program>.
//
// The folder is opened once and checked, and everything after goes through
// that descriptor rather than its path, so it cannot be swapped for a link
// between the check and the use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/Descriptor.h"

namespace quillmere::crash {

// A program that crashes at every start must not pile reports up without
// end: only the newest this many of one program are kept...
inline constexpr std::size_t kMaxReportsPerProgram = 50;
// ...and none older than this, sent or not.
inline constexpr std::chrono::days kMaxReportAge{30};
// Entries of the folder looked at in one start. What lies beyond waits for a
// later start, so a folder flooded with files costs each start a bounded time.
inline constexpr std::size_t kMaxSpoolEntriesPerStart = 10000;

std::filesystem::path spoolFolderPath(const std::filesystem::path& cacheHome, const std::string& program);

// Opens the spool folder under `cacheHome`, making the folders that are
// missing. The cache home may be a link (the user's choice); every folder
// below it must be a real folder, not a link, owned by this user. Only the
// spool folder itself is made private (0700), through its descriptor.
// Invalid when any of this fails; the client then neither writes nor sends.
Descriptor openSpoolFolder(const std::filesystem::path& cacheHome, const std::string& program);

struct SpoolContents {
  std::vector<std::string> reports;  // names of the reports to send, oldest first
  int removed = 0;                   // over the limits, removed unsent
};

// Removes what is over the limits and lists the reports left to send. Looks
// at names and file status only, never at contents; looks at no more than
// kMaxSpoolEntriesPerStart entries, and at none more once `stop` is set.
SpoolContents pruneSpool(int folder, const std::atomic<bool>& stop);

}  // namespace quillmere::crash
