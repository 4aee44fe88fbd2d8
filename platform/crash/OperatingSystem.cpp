#include "platform/crash/OperatingSystem.h"

#include <sys/utsname.h>

#include <utility>

#include <glib.h>

namespace quillmere::crash {
namespace {

std::string bounded(std::string value) {
  if (value.size() > kMaxSystemFieldBytes) value.resize(kMaxSystemFieldBytes);
  return value;
}

// One field of os-release, unquoted; empty when it is not there.
std::string osReleaseField(const char* key) {
  gchar* value = g_get_os_info(key);
  std::string text = value ? value : "";
  g_free(value);
  return bounded(std::move(text));
}

}  // namespace

OperatingSystem currentOperatingSystem() {
  OperatingSystem os;
  utsname kernel{};
  const bool haveKernel = ::uname(&kernel) == 0;
  if (haveKernel) os.kernelVersion = bounded(kernel.release);
  os.name = osReleaseField(G_OS_INFO_KEY_NAME);
  os.version = osReleaseField(G_OS_INFO_KEY_VERSION_ID);
  // Without os-release, or on a system that numbers no versions, the
  // kernel stands in.
  if (os.name.empty() && haveKernel) os.name = bounded(kernel.sysname);
  if (os.version.empty()) os.version = os.kernelVersion;
  return os;
}

}  // namespace quillmere::crash
