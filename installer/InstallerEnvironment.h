// What the installer's operations receive from outside: the few seams that
// tests replace. The entry point builds the real one; tests build their own.
#pragma once

#include <chrono>
#include <string>

#include "installer/OperationLock.h"
#include "platform/foundation/SystemVersion.h"
#include "platform/preferences/Preferences.h"
#include "platform/xpc/CodeSigning.h"

namespace quillmere::installer {

struct InstallerEnvironment {
  const SystemVersion& systemVersion;
  // The user's preferences; tests may give preferences that refuse to
  // synchronize a domain.
  preferences::Store& preferenceStore = preferences::fileStore();
  // The service's own code signature; tests may give the service another.
  const xpc::SigningServices& signingServices = xpc::ownSigningServices();
  // The system file the protected-file probe tries to read; tests point it
  // at a file of their own.
  std::string timeMachinePreferencesFile = "/Library/Preferences/com.apple.TimeMachine.plist";
  // How long a call that changes the user's folders or preferences waits for
  // another service process to let go of the operation lock; tests make it
  // short.
  std::chrono::milliseconds operationLockWait = kOperationLockWait;
};

}  // namespace quillmere::installer
