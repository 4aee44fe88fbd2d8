// How clients reach the installer: its bus name, object path and interface,
// and the table of operations exported over the bus.
#pragma once

#include "platform/xpc/Listener.h"

namespace quillmere::installer {

inline constexpr const char* kServiceBusName = "io.quillmere.Quillmere.Installer";
inline constexpr const char* kServiceObjectPath = "/io/quillmere/Quillmere/Installer";
inline constexpr const char* kProtocolInterfaceName = "io.quillmere.QuillmereInstallerProtocol";

// The interface every accepted connection exports: QuillmereInstallerProtocol
// over the bus, each operation's reply as its out argument.
const xpc::Interface& quillmereInstallerProtocolInterface();

}  // namespace quillmere::installer
