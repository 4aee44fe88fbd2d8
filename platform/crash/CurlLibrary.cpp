#include "platform/crash/CurlLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace quillmere::crash {
namespace {

// The runtime name of the libcurl we are built against (ABI 4).
constexpr const char* kLibraryName = "libcurl.so.4";

template <typename Function>
bool resolve(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(library, name));
  return out != nullptr;
}

bool load(CurlFunctions& f) {
  void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!library) return false;
  decltype(&::curl_global_init) globalInit = nullptr;
  const bool complete = resolve(library, "curl_global_init", globalInit) &&
                        resolve(library, "curl_easy_init", f.easyInit) &&
                        resolve(library, "curl_easy_setopt", f.easySetopt) &&
                        resolve(library, "curl_easy_perform", f.easyPerform) &&
                        resolve(library, "curl_easy_getinfo", f.easyGetinfo) &&
                        resolve(library, "curl_easy_cleanup", f.easyCleanup) &&
                        resolve(library, "curl_slist_append", f.slistAppend) &&
                        resolve(library, "curl_slist_free_all", f.slistFreeAll);
  if (!complete) {
    ::dlclose(library);
    return false;
  }
  // Never unloaded: a transfer abandoned at close may still be running on a
  // detached thread.
  return globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

}  // namespace

const CurlFunctions* loadCurl() {
  static std::once_flag once;
  static CurlFunctions functions{};
  static bool loaded = false;
  // curl_global_init is not safe to call from two threads at once in every
  // libcurl build, so loading and initializing happen exactly once.
  std::call_once(once, [] { loaded = load(functions); });
  return loaded ? &functions : nullptr;
}

}  // namespace quillmere::crash
