/*
 * Builds Error values: the general constructor, the installer's code-1 error, and the Cocoa file
 * error that wraps a POSIX error.
 */
#include "platform/foundation/Error.h"

#include <cstring>
#include <utility>

namespace quillmere {

Error::Error(std::string errorDomain, std::int64_t errorCode, std::string errorDescription,
             std::optional<Error> cause)
    : domain(std::move(errorDomain)), code(errorCode), description(std::move(errorDescription)) {
  // The cause is held through a shared pointer to const, so copying an Error shares its chain of
  // causes rather than duplicating it.
  if (cause) underlying = std::make_shared<const Error>(std::move(*cause));
}

Error installerError(std::string description, std::optional<Error> underlying) {
  return Error(kInstallerErrorDomain, 1, std::move(description), std::move(underlying));
}

Error cocoaFileError(std::int64_t cocoaCode, int errnum, const std::string& path) {
  Error posix(kPOSIXErrorDomain, errnum, std::strerror(errnum));
  std::string text = "The operation couldn\u2019t be completed. (" + path + ": " + std::strerror(errnum) + ")";
  return Error(kCocoaErrorDomain, cocoaCode, std::move(text), std::move(posix));
}

}  // namespace quillmere
