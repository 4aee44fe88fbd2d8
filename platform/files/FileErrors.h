// The one place where a failed POSIX call becomes a Cocoa file error.
#pragma once

#include <string>

#include "platform/foundation/Error.h"

namespace quillmere::files::detail {

// Whether the failing operation read or wrote: the same errno gives a
// different Cocoa code for each (ENOENT: 260 reading, 4 otherwise).
enum class Access { Read, Write };

Error fileError(int errnum, Access access, const std::string& path);

}  // namespace quillmere::files::detail
