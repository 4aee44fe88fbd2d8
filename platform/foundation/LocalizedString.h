// Localized texts of the running program, through gettext: the key is the
// English text, which is also what is shown when the catalog has no
// translation for it.
#pragma once

#include <string>

namespace quillmere {

// Chooses the program's text domain and where its catalogs lie, and takes
// the user's locale from the environment. Call once, early, on the main thread.
void setUpLocalizedStrings(const std::string& textDomain, const std::string& localeFolder);

// The translation of key, or key itself. The comment is the note for
// translators and is not used at run time.
std::string localizedString(const char* key, const char* comment);

}  // namespace quillmere
