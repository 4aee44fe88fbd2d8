/*
 * Keeps the text domain that setUpLocalizedStrings records under a mutex, and looks each key up in
 * it with dgettext. The domain is copied out first, so the lock is not held during the lookup.
 */
#include "platform/foundation/LocalizedString.h"

#include <libintl.h>

#include <clocale>
#include <mutex>

namespace quillmere {
namespace {

std::mutex domainMutex;
std::string programDomain;  // guarded by domainMutex; empty: no catalog

}  // namespace

void setUpLocalizedStrings(const std::string& textDomain, const std::string& localeFolder) {
  std::setlocale(LC_ALL, "");
  ::bindtextdomain(textDomain.c_str(), localeFolder.c_str());
  ::bind_textdomain_codeset(textDomain.c_str(), "UTF-8");
  std::lock_guard lock(domainMutex);
  programDomain = textDomain;
}

std::string localizedString(const char* key, const char* /*comment*/) {
  std::string domain;
  {
    std::lock_guard lock(domainMutex);
    domain = programDomain;
  }
  // Before setup, keys come back unchanged.
  if (domain.empty()) return key;
  return ::dgettext(domain.c_str(), key);
}

}  // namespace quillmere
