// The installer service built for tests with another platform version; its
// signing note comes from the build, like the real service's.
#include "installer/ServiceMain.h"

int main() {
  static const quillmere::SystemVersion systemVersion(QUILLMERE_TEST_PLATFORM_VERSION);
  static const quillmere::installer::InstallerEnvironment environment{systemVersion};
  quillmere::installer::serviceMain(environment);
}
