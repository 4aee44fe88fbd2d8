#include "platform/workspace/Workspace.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/processes/Processes.h"

namespace quillmere::workspace {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using DesktopAppInfo = std::unique_ptr<GDesktopAppInfo, GObjectUnref>;

DesktopAppInfo desktopAppInfo(std::string_view bundleIdentifier) {
  if (bundleIdentifier.empty()) return nullptr;
  std::string desktopId(bundleIdentifier);
  desktopId += ".desktop";
  return DesktopAppInfo(g_desktop_app_info_new(desktopId.c_str()));
}

// The canonical path of the desktop file's program, as /proc/PID/exe shows
// it: looked up in PATH when not absolute, with every link resolved.
std::optional<std::string> programPath(GDesktopAppInfo* info) {
  const char* executable = g_app_info_get_executable(G_APP_INFO(info));
  if (executable == nullptr || *executable == '\0') return std::nullopt;
  gchar* found = g_find_program_in_path(executable);
  if (found == nullptr) return std::nullopt;
  char resolved[PATH_MAX];
  const bool ok = ::realpath(found, resolved) != nullptr;
  g_free(found);
  if (!ok) return std::nullopt;
  return std::string(resolved);
}

bool launch(GDesktopAppInfo* info) {
  GError* error = nullptr;
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_clear_error(&error);
  return launched;
}

}  // namespace

bool RunningApplication::terminate() const { return processes::sendSignal(processIdentifier_, SIGTERM); }

std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
  std::vector<RunningApplication> instances;
  DesktopAppInfo info = desktopAppInfo(bundleIdentifier);
  if (!info) return instances;
  const std::optional<std::string> program = programPath(info.get());
  if (!program) return instances;
  const uid_t user = ::getuid();
  for (pid_t pid : processes::listProcessIdentifiers()) {
    if (processes::realUserIdentifier(pid) != user) continue;
    if (processes::executablePath(pid) == *program) instances.emplace_back(pid, std::string(bundleIdentifier));
  }
  return instances;
}

std::optional<std::string> absolutePathForAppBundleWithIdentifier(std::string_view bundleIdentifier) {
  DesktopAppInfo info = desktopAppInfo(bundleIdentifier);
  if (!info) return std::nullopt;
  const char* filename = g_desktop_app_info_get_filename(info.get());
  if (filename == nullptr) return std::nullopt;
  return std::string(filename);
}

bool launchApplication(const std::optional<std::string>& location) {
  if (!location || location->empty()) return false;
  DesktopAppInfo info(g_desktop_app_info_new_from_filename(location->c_str()));
  return info && launch(info.get());
}

bool launchAppWithBundleIdentifier(std::string_view bundleIdentifier) {
  DesktopAppInfo info = desktopAppInfo(bundleIdentifier);
  return info && launch(info.get());
}

bool openURL(std::string_view url) {
  const std::string text(url);
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error);
  g_clear_error(&error);
  return opened;
}

}  // namespace quillmere::workspace
