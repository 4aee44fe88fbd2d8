// Opening and reading files that other programs of the user control: such a
// path may hold a FIFO, a device or a folder instead of a file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>

namespace quillmere {

// Opens path for reading only when it is a regular file (a link to one
// counts), without ever blocking: opening a FIFO would otherwise wait for a
// writer, and a device could be read for ever. The descriptor, with info
// filled; or -1 with errno set, EINVAL when something other than a regular
// file is there.
inline int openRegularFile(const char* path, struct stat& info) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int errnum = S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = errnum;
    return -1;
  }
  return fd;
}

// Appends everything up to the end of the file to out, going on after
// interrupted calls; false on a read error or when the file holds more than
// limit bytes.
inline bool readAll(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  char buffer[65536];
  std::size_t total = 0;
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    total += static_cast<std::size_t>(count);
    if (total > limit) return false;
    out.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace quillmere
