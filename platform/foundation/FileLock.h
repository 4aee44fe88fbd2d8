// Taking an exclusive advisory lock (flock) that other processes may hold,
// without waiting for them for ever.
#pragma once

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace quillmere {

// Locks the open file fd exclusively, waiting at most `wait` for other
// holders to let go. flock has no time-out of its own, so the lock is tried
// again after pauses that grow to kFileLockLongestPause. 0 once the lock is
// held; otherwise the errno that ended the attempt, EWOULDBLOCK when the
// wait ran out.
inline constexpr std::chrono::milliseconds kFileLockLongestPause{16};

inline int lockExclusively(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause{1};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kFileLockLongestPause);
  }
  return 0;
}

}  // namespace quillmere
