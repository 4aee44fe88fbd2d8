// Running applications and the workspace, on the freedesktop desktop-entry
// model:
//  - an application's bundle identifier is its desktop-file ID without the
//    ".desktop" suffix: "com.apple.Dictionary" is "com.apple.Dictionary.desktop"
//    in the "applications" folder of the XDG data folders, the user's first
//    (a desktop file in a subfolder, named with "-" for "/", is not looked
//    for); only a regular file (or a link to one) is read, never waiting on
//    a FIFO;
//  - the location of an application is the path of that desktop file;
//  - its running instances are the current user's processes (same real user
//    ID) whose executable is the program named by the desktop file's Exec line,
//    looked up in PATH when it is not absolute; asking one to quit sends it
//    SIGTERM;
//  - launching and opening URLs go through GIO.
// GLib reads the XDG folders once per process, at first use.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::workspace {

// One running instance of an application.
class RunningApplication {
 public:
  RunningApplication(pid_t processIdentifier, std::string bundleIdentifier)
      : processIdentifier_(processIdentifier), bundleIdentifier_(std::move(bundleIdentifier)) {}

  pid_t processIdentifier() const { return processIdentifier_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }

  // Asks the instance to quit (SIGTERM). True when the request was sent; the
  // instance may still be running when this returns.
  bool terminate() const;

 private:
  pid_t processIdentifier_;
  std::string bundleIdentifier_;
};

// The running instances of the application, in ascending process ID order;
// none when the application is not installed or its program cannot be found.
std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier);

// The path of the application's desktop file, or none.
std::optional<std::string> absolutePathForAppBundleWithIdentifier(std::string_view bundleIdentifier);

// Launches the application whose desktop file is at location. Returns without
// waiting for it to start; false when there is no location, no valid desktop
// file there, or the program could not be started.
bool launchApplication(const std::optional<std::string>& location);

// Launches the application with that bundle identifier (e.g.
// "io.quillmere.Quillmere"), like launchApplication on its location.
bool launchAppWithBundleIdentifier(std::string_view bundleIdentifier);

// Opens the URL with the user's default handler for its scheme or type.
// False when the text is not a URL with a scheme, when no handler exists, or
// when the handler could not be started.
bool openURL(std::string_view url);

}  // namespace quillmere::workspace
