#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files/FileErrors.h"
#include "platform/files/FileManager.h"

namespace quillmere::files {
namespace {

// The POSIX error closest to what GIO reports, for the underlying error.
int errnoFromGio(const GError* error) {
  if (error == nullptr || error->domain != G_IO_ERROR) return EIO;
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND:
      return ENOENT;
    case G_IO_ERROR_PERMISSION_DENIED:
      return EACCES;
    case G_IO_ERROR_EXISTS:
      return EEXIST;
    case G_IO_ERROR_NO_SPACE:
      return ENOSPC;
    case G_IO_ERROR_READ_ONLY:
      return EROFS;
    case G_IO_ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    case G_IO_ERROR_FILENAME_TOO_LONG:
      return ENAMETOOLONG;
    case G_IO_ERROR_IS_DIRECTORY:
      return EISDIR;
    case G_IO_ERROR_NOT_DIRECTORY:
      return ENOTDIR;
    case G_IO_ERROR_TOO_MANY_LINKS:
      return ELOOP;
    default:
      return EIO;
  }
}

}  // namespace

std::optional<Error> trashItem(const Url& item) {
  const std::string path = item.path();
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return detail::fileError(errno, detail::Access::Write, path);
  // The local file system's own GFile: no GIO module (and no daemon) is
  // loaded to move a local item.
  GFile* file = g_vfs_get_file_for_path(g_vfs_get_local(), path.c_str());
  GError* error = nullptr;
  const gboolean trashed = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (trashed) return std::nullopt;
  const int errnum = errnoFromGio(error);
  g_error_free(error);
  return detail::fileError(errnum, detail::Access::Write, path);
}

}  // namespace quillmere::files
