/*
 * Fills in the installer's crash-reporting options: reports go to the build's endpoint, with
 * automatic session tracking and app-hang detection turned off.
 */
#include "installer/CrashReporting.h"

#include "quillmere/BuildSettings.h"

namespace quillmere::installer {

void configureCrashReporting(crash::Options& options) {
  // Only these three fields are set; every other option keeps whatever value the caller passed in.
  options.endpoint = build::kCrashReportEndpoint;
  options.automaticSessionTracking = false;
  options.appHangDetection = false;
}

}  // namespace quillmere::installer
