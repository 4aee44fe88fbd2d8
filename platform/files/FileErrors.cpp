/*
 * Turns an errno, plus whether the failing call read or wrote, into a Cocoa file error with the
 * errno kept underneath; all file failures in the installer's file code are built here.
 */
#include "platform/files/FileErrors.h"

#include <cerrno>

namespace quillmere::files::detail {

Error fileError(int errnum, Access access, const std::string& path) {
  const bool reading = access == Access::Read;
  // An errno not matched below keeps this fallback: 256 when reading, 512 when writing.
  std::int64_t code = reading ? cocoa::kFileReadUnknown : cocoa::kFileWriteUnknown;
  switch (errnum) {
    case ENOENT:
      code = reading ? cocoa::kFileReadNoSuchFile : cocoa::kFileNoSuchFile;
      break;
    case EACCES:
    case EPERM:
      code = reading ? cocoa::kFileReadNoPermission : cocoa::kFileWriteNoPermission;
      break;
    case EEXIST:
      code = cocoa::kFileWriteFileExists;
      break;
    case ENOSPC:
    case EDQUOT:
      code = cocoa::kFileWriteOutOfSpace;
      break;
    case EROFS:
      code = cocoa::kFileWriteVolumeReadOnly;
      break;
    default:
      break;
  }
  return cocoaFileError(code, errnum, path);
}

}  // namespace quillmere::files::detail
