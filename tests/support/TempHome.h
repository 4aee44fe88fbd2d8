// A fresh HOME (and XDG folders inside it) for one test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace quillmere::testing {

class TempHome {
 public:
  // Creates a new folder under $TMPDIR and points HOME, XDG_DATA_HOME,
  // XDG_CONFIG_HOME and XDG_CACHE_HOME of this process into it. Its runtime
  // folder (.runtime, what PrivateBus gives services as XDG_RUNTIME_DIR) is
  // made at once, so that openToEveryone opens it too.
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path library() const { return root_ / "Library"; }
  std::filesystem::path runtime() const { return root_ / ".runtime"; }

  // Makes the tree readable and writable by anyone, so that a child process
  // run as an unprivileged user (setpriv) can work in it.
  void openToEveryone() const;

 private:
  std::filesystem::path root_;
  std::string oldHome_, oldDataHome_, oldConfigHome_, oldCacheHome_;
  bool hadHome_ = false, hadDataHome_ = false, hadConfigHome_ = false, hadCacheHome_ = false;
};

// Writes text to a file, creating its parent folders.
void writeFile(const std::filesystem::path& file, const std::string& text);
// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

}  // namespace quillmere::testing
