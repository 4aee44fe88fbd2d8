// The settings the service starts the crash and error reporting client with.
#pragma once

#include "platform/crash/CrashReporter.h"

namespace quillmere::installer {

// Sets the crash-report endpoint (a build setting), and turns off automatic
// session tracking and hang detection; everything else keeps its default.
void configureCrashReporting(crash::Options& options);

}  // namespace quillmere::installer
