/*
 * Checks that localizedString shows its key until a catalog translates it. The test compiles a
 * German catalog with msgfmt into a temporary home and selects German through the environment. It
 * then binds the text domain to that folder and expects the translated key, while a key the
 * catalog lacks still comes back as written.
 */
#include "platform/foundation/LocalizedString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/TempHome.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

TEST(LocalizedStringTest, TheKeyIsTheTextUnlessTheCatalogTranslatesIt) {
  // Without a text domain, and before any catalog is bound, the key is shown.
  EXPECT_EQ(localizedString("Update", "notification button"), "Update");

  testing::TempHome home;
  const fs::path po = home.path() / "de.po";
  const fs::path mo = home.path() / "locale" / "de" / "LC_MESSAGES" / "quillmere-test.mo";
  testing::writeFile(po,
                     "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                     "msgid \"Update\"\nmsgstr \"Aktualisieren\"\n");
  fs::create_directories(mo.parent_path());
  // The test stops here unless msgfmt ran and exited with status 0, so a missing tool fails at
  // this point rather than at the lookups below.
  ASSERT_EQ(std::system(("msgfmt -o '" + mo.string() + "' '" + po.string() + "'").c_str()), 0);

  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::setenv("LANGUAGE", "de", 1);
  // This is bound after the environment is set, at the locale folder whose de/LC_MESSAGES holds
  // the compiled catalog.
  setUpLocalizedStrings("quillmere-test", (home.path() / "locale").string());
  EXPECT_EQ(localizedString("Update", "notification button"), "Aktualisieren");
  EXPECT_EQ(localizedString("Quillmere Updates Available", "notification heading"), "Quillmere Updates Available");
}

}  // namespace
}  // namespace quillmere
