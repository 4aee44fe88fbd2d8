// The listener's delegate: sets up each new connection with the installer's
// interface and a fresh QuillmereInstaller, and from platform version 13 on
// serves only the main application signed by the service's own team.
#pragma once

#include "installer/BusInterface.h"
#include "installer/InstallerEnvironment.h"
#include "platform/xpc/Listener.h"

namespace quillmere::installer {

// The main application, the only client the service serves from version 13 on.
inline constexpr const char* kMainApplicationBundleIdentifier = "io.quillmere.Quillmere";

class ServiceDelegate final : public xpc::ListenerDelegate {
 public:
  explicit ServiceDelegate(const InstallerEnvironment& environment)
      : environment_(environment), interface_(quillmereInstallerProtocolInterface(environment.operationLockWait)) {}

  bool shouldAcceptNewConnection(xpc::Listener& listener, xpc::Connection& newConnection) override;

 private:
  const InstallerEnvironment& environment_;
  const xpc::Interface interface_;  // one table, shared by every connection
};

}  // namespace quillmere::installer
