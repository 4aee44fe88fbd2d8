// What the installer's operations receive from outside: the few seams that
// tests replace. The entry point builds the real one; tests build their own.
#pragma once

#include "platform/foundation/SystemVersion.h"

namespace quillmere::installer {

struct InstallerEnvironment {
  const SystemVersion& systemVersion;
};

}  // namespace quillmere::installer
