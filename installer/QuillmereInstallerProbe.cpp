// Whether the service can read files the system protects, told as a status,
// and the service ending itself after a status other than 0 so that the
// client's next call meets a fresh process.
#include <variant>

#include "installer/InstallerPaths.h"
#include "installer/QuillmereInstaller.h"
#include "platform/processes/Processes.h"
#include "platform/xpc/Listener.h"

namespace quillmere::installer {
namespace {

constexpr std::int64_t kAccess = 0;
constexpr std::int64_t kTimeMachinePreferencesUnreadable = 1;
constexpr std::int64_t kDictionaryContainerUnlistable = 2;

// From this version on the Dictionary app's container is probed; from the
// earlier one on, the Time Machine preferences; before it nothing.
constexpr int kContainerProbeFromVersion = 27;
constexpr int kTimeMachineProbeFromVersion = 14;

std::int64_t probeDictionaryContainer() {
  files::Result<Url> library = files::libraryDirectory();
  // Without a Library folder there is nothing that could be listed.
  const Url* folder = std::get_if<Url>(&library);
  if (folder == nullptr) return kDictionaryContainerUnlistable;
  files::Result<std::vector<Url>> listing =
      files::contentsOfDirectory(folder->appendingPathComponent(kDictionaryContainerFolder));
  if (const Error* error = std::get_if<Error>(&listing)) {
    // A container that does not exist hides nothing.
    return error->is(kCocoaErrorDomain, cocoa::kFileReadNoSuchFile) ? kAccess : kDictionaryContainerUnlistable;
  }
  return kAccess;
}

// The barrier's callback, on the bus thread once the probe's reply has been
// written. The bus name goes first, so that the bus starts a new process for
// the next call instead of handing it to this one; the calls this process
// has already received are answered before it ends.
[[noreturn]] void exitAfterPendingReplies(xpc::Listener* listener) {
  if (listener != nullptr) listener->finishServing();
  processes::exitImmediately(0);
}

}  // namespace

void QuillmereInstaller::checkProtectedFilesAccessWithReply(StatusReply reply) {
  std::int64_t status = kAccess;
  if (env_.systemVersion.isAtLeast(kContainerProbeFromVersion)) {
    status = probeDictionaryContainer();
  } else if (env_.systemVersion.isAtLeast(kTimeMachineProbeFromVersion)) {
    // Any text counts, an empty one too; what it says is not looked at.
    const bool readable = files::readStringLatin1(Url::fileURLWithPath(env_.timeMachinePreferencesFile)).has_value();
    status = readable ? kAccess : kTimeMachinePreferencesUnreadable;
  } else {
    reply(kAccess);
    return;
  }
  reply(status);
  restartSelfIfNeeded(status);
}

void QuillmereInstaller::restartSelfIfNeeded(std::int64_t status) {
  if (status == 0) return;
  // Only a call from a client has a connection whose reply must go out
  // first; a direct call from inside the process ends nothing.
  std::shared_ptr<xpc::Connection> connection = xpc::Connection::current();
  if (!connection) return;
  xpc::Listener* listener = connection->listener();
  connection->scheduleSendBarrier([listener] { exitAfterPendingReplies(listener); });
}

}  // namespace quillmere::installer
