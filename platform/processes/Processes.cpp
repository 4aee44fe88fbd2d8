/*
 * Thin wrappers over /proc and POSIX calls, with no state shared between them. A caller gets
 * process IDs from listProcessIdentifiers, then looks up each one through its /proc/PID/exe link
 * or its status file. A process can exit between these calls, so each lookup returns empty or none
 * instead of failing.
 */
#include "platform/processes/Processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

namespace quillmere::processes {
namespace {

// A process directory name is all decimal digits.
std::optional<pid_t> parsePid(std::string_view name) {
  if (name.empty()) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The end check rejects names that only start with digits, such as "12x", and pid < 0 rejects
  // "-1", which from_chars accepts for a signed type.
  if (ec != std::errc() || end != name.data() + name.size() || pid < 0) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<pid_t> listProcessIdentifiers() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    // /proc also holds entries such as "self" and "cpuinfo"; only names made entirely of digits
    // are kept.
    if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  // readdir returns entries in no set order, so sorting gives the ascending order the header
  // promises.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string executablePath(pid_t pid) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  std::array<char, kExecutablePathBufferSize> buffer{};
  // One byte stays NUL, so a path that fills the buffer is cut, never unterminated.
  ssize_t length = ::readlink(link, buffer.data(), buffer.size() - 1);
  if (length <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<uid_t> realUserIdentifier(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind from position 0 matches the prefix only. In a line like "Uid:\t1000\t1001\t1001\t1001"
    // the first number is the real ID, so 1000 is returned.
    if (line.rfind("Uid:", 0) == 0) {
      std::string_view rest(line);
      rest.remove_prefix(4);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      uid_t uid = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
      if (ec != std::errc() || end == rest.data()) return std::nullopt;
      return uid;
    }
  }
  return std::nullopt;
}

bool sendSignal(pid_t pid, int signal) {
  // 0 and negative IDs name process groups or every process: never meant here.
  if (pid <= 0) return false;
  return ::kill(pid, signal) == 0;
}

pid_t currentProcessIdentifier() { return ::getpid(); }

std::uint64_t openFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return files.rlim_cur;
}

std::uint64_t raiseOpenFileLimit(std::uint64_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // For example, wanted 10000 with a hard limit of 4096 gives a target of 4096.
    const rlim_t target = std::min<rlim_t>(wanted, files.rlim_max);  // (RLIM_INFINITY is the largest value)
    if (files.rlim_cur < target) {
      files.rlim_cur = target;
      ::setrlimit(RLIMIT_NOFILE, &files);  // may fail (past the system's own cap): the old limit stays
    }
  }
  return openFileLimit();
}

void pauseMicroseconds(std::uint32_t microseconds) {
  // For example, 1500000 becomes 1 s and 500000000 ns.
  timespec remaining{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  // nanosleep writes the unslept time back into remaining, so each retry sleeps only for what is
  // left.
  while (::nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

void exitImmediately(int status) { ::_exit(status); }

}  // namespace quillmere::processes
