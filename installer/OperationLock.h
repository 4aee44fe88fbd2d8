// The lock that keeps the installer's operations that change the user's
// folders or preferences from running at the same time in two service
// processes. One process runs its calls one at a time on its serial worker;
// but after the protected-file probe has ended a process, the bus starts the
// next one while the ending one still answers the calls it has received, and
// both would otherwise rebuild the same folders at once.
//
// The lock is an flock on a file in the user's runtime folder
// (g_get_user_runtime_dir(): $XDG_RUNTIME_DIR, else the user's cache folder),
// held by an OperationLock for as long as it lives. The file is made when
// missing and never removed.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "platform/foundation/Descriptor.h"
#include "platform/foundation/Error.h"

namespace quillmere::installer {

inline constexpr const char* kOperationLockFileName = "io.quillmere.Quillmere.Installer.lock";

// How long an operation waits for the lock another service process holds:
// long enough for that process to finish the calls it has, shorter than a
// bus client's default wait for a reply (25 seconds), so that the client
// hears why.
inline constexpr std::chrono::milliseconds kOperationLockWait{20000};

class OperationLock {
 public:
  // The lock, taken within wait; otherwise a Cocoa file-locking error (255)
  // with the POSIX error underneath: EWOULDBLOCK when another process held
  // the lock all along, or what kept the lock file from being opened (the
  // runtime folder missing or not writable, say).
  static std::variant<OperationLock, Error> acquire(std::chrono::milliseconds wait);

  // The lock file's path.
  static std::string path();

 private:
  explicit OperationLock(Descriptor fd) : fd_(std::move(fd)) {}
  Descriptor fd_;  // closing it lets the lock go
};

}  // namespace quillmere::installer
