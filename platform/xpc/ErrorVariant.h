// How "an error or none" crosses the bus: an a{sv} map, empty for none;
// otherwise "domain" (s), "code" (x), "description" (s) and, when there is
// one, "underlying" (an a{sv} of the same shape). The texts are always valid
// UTF-8: bytes that are not (and NULs) become U+FFFD.
#pragma once

#include <gio/gio.h>

#include <optional>

#include "platform/foundation/Error.h"

namespace quillmere::xpc {

// A new floating a{sv} value.
GVariant* errorToVariant(const std::optional<Error>& error);

// The error a map stands for; none for an empty map or a value that is not an
// a{sv} map with at least "domain" and "code" of the right types.
std::optional<Error> errorFromVariant(GVariant* map);

}  // namespace quillmere::xpc
