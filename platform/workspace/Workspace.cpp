#include "platform/workspace/Workspace.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/foundation/Descriptor.h"
#include "platform/foundation/ReadFile.h"
#include "platform/processes/Processes.h"

namespace quillmere::workspace {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using DesktopAppInfo = std::unique_ptr<GDesktopAppInfo, GObjectUnref>;

// Real desktop files are a few kilobytes.
constexpr std::size_t kMaxDesktopFileBytes = 1 << 20;

// The desktop file of the application: "applications/<identifier>.desktop"
// in the user's data folder, then in each system data folder; the first
// folder that has an item of that name decides, as for GIO.
std::optional<std::string> desktopFileOf(std::string_view bundleIdentifier) {
  if (bundleIdentifier.empty()) return std::nullopt;
  const std::string name = "/applications/" + std::string(bundleIdentifier) + ".desktop";
  std::vector<std::string> folders{g_get_user_data_dir()};
  for (const gchar* const* folder = g_get_system_data_dirs(); *folder != nullptr; ++folder) folders.emplace_back(*folder);
  for (const std::string& folder : folders) {
    struct stat status {};
    if (::lstat((folder + name).c_str(), &status) == 0) return folder + name;
  }
  return std::nullopt;
}

// The application a desktop file describes; null when it is not a regular
// file (another program of the user may have put a FIFO there, which GIO
// would wait on for ever), is too large, or holds no valid entry. The file
// is read here rather than by GIO for that reason.
DesktopAppInfo loadDesktopFile(const std::string& path) {
  struct stat status {};
  const Descriptor fd(openRegularFile(path.c_str(), status));
  std::string bytes;
  if (!fd.valid() || !readAll(fd.get(), bytes, kMaxDesktopFileBytes)) return nullptr;
  GKeyFile* keys = g_key_file_new();
  DesktopAppInfo info;
  if (g_key_file_load_from_data(keys, bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr)) {
    info.reset(g_desktop_app_info_new_from_keyfile(keys));
  }
  g_key_file_unref(keys);
  return info;
}

DesktopAppInfo desktopAppInfo(std::string_view bundleIdentifier) {
  const std::optional<std::string> file = desktopFileOf(bundleIdentifier);
  return file ? loadDesktopFile(*file) : nullptr;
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
  std::optional<std::string> file = desktopFileOf(bundleIdentifier);
  if (!file || !loadDesktopFile(*file)) return std::nullopt;
  return file;
}

bool launchApplication(const std::optional<std::string>& location) {
  if (!location || location->empty()) return false;
  DesktopAppInfo info = loadDesktopFile(*location);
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
