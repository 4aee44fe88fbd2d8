// The service's entry point, apart from where its environment comes from.
#pragma once

#include "installer/InstallerEnvironment.h"

namespace quillmere::installer {

// Starts the service with the environment and hands the process to the bus;
// does not return.
[[noreturn]] void serviceMain(const InstallerEnvironment& environment);

}  // namespace quillmere::installer
