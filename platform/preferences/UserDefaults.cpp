#include <cstdlib>
#include <mutex>

#include "platform/preferences/Preferences.h"

namespace quillmere::preferences {

UserDefaults& UserDefaults::standardUserDefaults() {
  // Never destroyed, so that the exit-time write below can still use it.
  static UserDefaults* const instance = [] {
    auto* defaults = new UserDefaults(kHelperDefaultsDomain);
    // A value whose immediate write failed is tried once more when the
    // process ends normally (exit or a return from main).
    std::atexit([] { (void)UserDefaults::standardUserDefaults().synchronize(); });
    return defaults;
  }();
  return *instance;
}

UserDefaults::UserDefaults(std::string domainName) : domain_(Domain::application(std::move(domainName))) {}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  std::optional<Value> value = copyValue(key, domain_);
  if (!value || value->kind() != Kind::String) return std::nullopt;
  return std::get<std::string>(std::move(*value));
}

std::optional<Value> UserDefaults::objectForKey(const std::string& key) const { return copyValue(key, domain_); }

void UserDefaults::setObject(const std::optional<Value>& value, const std::string& key) {
  setValue(key, value, domain_);
  (void)preferences::synchronize(domain_);
}

bool UserDefaults::synchronize() { return preferences::synchronize(domain_); }

}  // namespace quillmere::preferences
