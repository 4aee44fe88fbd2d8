// io.quillmere.Quillmere.Installer: started on demand by the session bus when
// a client calls its name.
#include "installer/ServiceMain.h"

int main() {
  static const quillmere::SystemVersion systemVersion;  // the build's platform version
  static const quillmere::installer::InstallerEnvironment environment{systemVersion};
  quillmere::installer::serviceMain(environment);
}
