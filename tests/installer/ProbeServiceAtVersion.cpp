// The installer service built for tests of the protected-file probe: another
// platform version, and the system file the probe reads placed under HOME
// (at Root/Library/Preferences/), where a test can make or take it away.
// Built with QUILLMERE_TEST_OPERATION_LOCK_WAIT_MS, it waits that long for
// the operation lock instead of the service's own time.
#include <chrono>
#include <cstdlib>
#include <string>

#include "installer/ServiceMain.h"

#ifndef QUILLMERE_TEST_OPERATION_LOCK_WAIT_MS
#define QUILLMERE_TEST_OPERATION_LOCK_WAIT_MS (quillmere::installer::kOperationLockWait.count())
#endif

int main() {
  static const quillmere::SystemVersion systemVersion(QUILLMERE_TEST_PLATFORM_VERSION);
  const char* home = std::getenv("HOME");
  static const quillmere::installer::InstallerEnvironment environment{
      .systemVersion = systemVersion,
      .timeMachinePreferencesFile =
          std::string(home ? home : "") + "/Root/Library/Preferences/com.apple.TimeMachine.plist",
      .operationLockWait = std::chrono::milliseconds(QUILLMERE_TEST_OPERATION_LOCK_WAIT_MS)};
  quillmere::installer::serviceMain(environment);
}
