// The installer service built for tests of the protected-file probe: another
// platform version, and the system file the probe reads placed under HOME
// (at Root/Library/Preferences/), where a test can make or take it away.
#include <cstdlib>
#include <string>

#include "installer/ServiceMain.h"

int main() {
  static const quillmere::SystemVersion systemVersion(QUILLMERE_TEST_PLATFORM_VERSION);
  const char* home = std::getenv("HOME");
  static const quillmere::installer::InstallerEnvironment environment{
      .systemVersion = systemVersion,
      .timeMachinePreferencesFile =
          std::string(home ? home : "") + "/Root/Library/Preferences/com.apple.TimeMachine.plist"};
  quillmere::installer::serviceMain(environment);
}
