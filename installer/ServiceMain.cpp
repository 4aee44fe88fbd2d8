#include "installer/ServiceMain.h"

#include "installer/BusInterface.h"
#include "installer/CrashReporting.h"
#include "installer/ServiceDelegate.h"
#include "platform/crash/CrashReporter.h"

namespace quillmere::installer {

void serviceMain(const InstallerEnvironment& environment) {
  // One delegate for the life of the process.
  static ServiceDelegate delegate(environment);

  static xpc::Listener listener(kServiceBusName, kServiceObjectPath);
  listener.setDelegate(&delegate);

  // Reporting runs before any connection can be accepted: connections reach
  // the delegate only once the listener is resumed.
  crash::start(configureCrashReporting);

  listener.resume();
}

}  // namespace quillmere::installer
