// Clearing the dictionary caches, then making the lookup services and a
// running Dictionary app pick up the changed dictionaries.
#include <signal.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "installer/HangUp.h"
#include "installer/QuillmereInstaller.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "platform/processes/Processes.h"
#include "platform/workspace/Workspace.h"
#include "platform/xpc/Listener.h"

namespace quillmere::installer {
namespace {

constexpr const char* kDictionaryAppBundleIdentifier = "com.apple.Dictionary";
constexpr std::uint32_t kPauseAfterQuitRequestMicroseconds = 100000;
constexpr const char* kActiveDictionariesChangedNotification = "DCSActiveDictionariesChangedDistributedNotification";
// Spotlight takes the hang-up signal only before this platform version.
constexpr int kSpotlightHangUpUntilVersion = 27;

constexpr const char* kLookupViewServicePattern = "/LookupViewService";
constexpr const char* kDictionaryServiceHelperPattern = "/com.apple.DictionaryServiceHelper";
constexpr const char* kSpotlightPattern = "/System/Library/CoreServices/Spotlight.app/Contents/MacOS/Spotlight";

}  // namespace

void hangUpProcessesMatching(std::initializer_list<const char*> patterns) {
  for (pid_t pid : processes::listProcessIdentifiers()) {
    if (pid == 0) continue;
    const std::string path = processes::executablePath(pid);
    if (path.empty()) continue;
    for (const char* pattern : patterns) {
      if (pattern == nullptr || *pattern == '\0') continue;
      if (std::strstr(path.c_str(), pattern) != nullptr) processes::sendSignal(pid, SIGHUP);
    }
  }
}

void QuillmereInstaller::clearCachesWithReply(ErrorReply reply) {
  // Without the Library or Caches folder the caches cannot be removed: that
  // is the same failure as a removal that fails.
  files::Result<Url> library = files::libraryDirectory();
  if (const Error* error = std::get_if<Error>(&library)) {
    reply(installerError(kCouldntClearDictionaryCaches, *error));
    return;
  }
  files::Result<Url> caches = files::cachesDirectory();
  if (const Error* error = std::get_if<Error>(&caches)) {
    reply(installerError(kCouldntClearDictionaryCaches, *error));
    return;
  }
  const Url& libraryFolder = std::get<Url>(library);
  const Url& cachesFolder = std::get<Url>(caches);

  const std::array<Url, 4> cacheFolders = {
      cachesFolder.appendingPathComponent("com.apple.DictionaryServices"),
      cachesFolder.appendingPathComponent("com.apple.LookupViewService"),
      libraryFolder.appendingPathComponent("Containers/com.apple.Dictionary/Data/Library/Caches"),
      libraryFolder.appendingPathComponent("Containers/com.apple.LookupViewService/Data/Library/Caches"),
  };
  for (const Url& folder : cacheFolders) {
    if (std::optional<Error> error = files::removeItem(folder)) {
      if (error->is(kCocoaErrorDomain, cocoa::kFileNoSuchFile)) continue;
      reply(installerError(kCouldntClearDictionaryCaches, *error));
      return;
    }
  }

  const bool hangUpSpotlight = !env_.systemVersion.isAtLeast(kSpotlightHangUpUntilVersion);
  hangUpProcessesMatching(
      {kLookupViewServicePattern, kDictionaryServiceHelperPattern, hangUpSpotlight ? kSpotlightPattern : nullptr});

  // The relaunch happens here, on the operation's own thread, before the
  // reply: nothing is left pending that the end of the process could drop.
  // Quitting is only requested, never waited for.
  for (const workspace::RunningApplication& instance :
       workspace::runningApplicationsWithBundleIdentifier(kDictionaryAppBundleIdentifier)) {
    if (!instance.terminate()) continue;
    processes::pauseMicroseconds(kPauseAfterQuitRequestMicroseconds);
    workspace::launchApplication(workspace::absolutePathForAppBundleWithIdentifier(kDictionaryAppBundleIdentifier));
  }

  // From the bus connection that owns the service's name, so that it reaches
  // subscribers that name the service as the sender; a call from inside the
  // process (there is no client) posts on the process's session connection.
  const std::string object = std::to_string(processes::currentProcessIdentifier());
  const std::shared_ptr<xpc::Connection> client = xpc::Connection::current();
  if (client && client->busConnection() != nullptr) {
    notifications::DistributedNotificationCenter(client->busConnection())
        .postNotificationName(kActiveDictionariesChangedNotification, object, false);
  } else {
    notifications::DistributedNotificationCenter::defaultCenter().postNotificationName(
        kActiveDictionariesChangedNotification, object, false);
  }

  reply(std::nullopt);
}

}  // namespace quillmere::installer
