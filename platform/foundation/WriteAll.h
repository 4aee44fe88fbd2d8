// Writes a whole buffer to a file descriptor, going on after short writes and
// interrupted calls. Uses write(2) alone, so a signal handler may call it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace quillmere {

inline bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace quillmere
