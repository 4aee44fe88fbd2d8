/*
 * Builds the lock file's path, opens the file (creating it when missing) and takes an exclusive
 * lock on it within the wait; the returned OperationLock owns the descriptor.
 */
#include "installer/OperationLock.h"

#include <fcntl.h>
#include <glib.h>

#include <cerrno>

#include "platform/foundation/FileLock.h"

namespace quillmere::installer {

std::string OperationLock::path() {
  gchar* file = g_build_filename(g_get_user_runtime_dir(), kOperationLockFileName, nullptr);
  std::string result = file;
  g_free(file);
  return result;
}

std::variant<OperationLock, Error> OperationLock::acquire(std::chrono::milliseconds wait) {
  const std::string file = path();
  Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return cocoaFileError(cocoa::kFileLocking, errno, file);
  // A nonzero result is the POSIX error itself, passed where the open failure passes errno.
  if (const int failure = lockExclusively(fd.get(), wait); failure != 0) {
    return cocoaFileError(cocoa::kFileLocking, failure, file);
  }
  return OperationLock(std::move(fd));
}

}  // namespace quillmere::installer
