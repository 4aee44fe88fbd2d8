// The five operations clients call. Each calls its reply exactly once,
// before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

namespace quillmere::installer {

using ErrorReply = std::function<void(const std::optional<Error>&)>;
using StatusReply = std::function<void(std::int64_t)>;

// The interface each accepted connection exports; ServiceDelegate gives every connection a
// QuillmereInstaller of its own, held through a pointer to this type.
class QuillmereInstallerProtocol {
 public:
  // Virtual, so that the QuillmereInstaller held through this interface as a connection's exported
  // object is destroyed whole.
  virtual ~QuillmereInstallerProtocol() = default;
  // The only operation whose reply carries a number rather than an optional error.
  virtual void checkProtectedFilesAccessWithReply(StatusReply reply) = 0;
  virtual void recreateSymlinksWithReply(ErrorReply reply) = 0;
  virtual void clearCachesWithReply(ErrorReply reply) = 0;
  virtual void addDictionary(const std::optional<std::string>& packName, bool withSpelling, ErrorReply reply) = 0;
  virtual void removeDictionary(const std::optional<std::string>& packName, ErrorReply reply) = 0;
};

}  // namespace quillmere::installer
