// How clients reach the installer: its bus name, object path and interface,
// and the table of operations exported over the bus.
#pragma once

#include <chrono>

#include "platform/xpc/Listener.h"

namespace quillmere::installer {

inline constexpr const char* kServiceBusName = "io.quillmere.Quillmere.Installer";
inline constexpr const char* kServiceObjectPath = "/io/quillmere/Quillmere/Installer";
inline constexpr const char* kProtocolInterfaceName = "io.quillmere.QuillmereInstallerProtocol";

// The interface every accepted connection exports: QuillmereInstallerProtocol
// over the bus, each operation's reply as its out argument. The operations
// that change the user's folders or preferences (all but the protected-file
// probe) run holding the operation lock (OperationLock.h), waiting for it at
// most operationLockWait.
xpc::Interface quillmereInstallerProtocolInterface(std::chrono::milliseconds operationLockWait);

}  // namespace quillmere::installer
