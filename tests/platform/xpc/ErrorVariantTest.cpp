/*
 * Tests converting Error values to and from the a{sv} GVariant carried on the bus. No error
 * becomes an empty map. An error carries domain, code and description, plus its underlying error
 * when there is one. Texts that are not valid UTF-8 come back with replacement characters.
 */
#include "platform/xpc/ErrorVariant.h"

#include <gtest/gtest.h>

namespace quillmere::xpc {
namespace {

struct VariantDeleter {
  // Releases the one reference the pointer holds.
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// ref_sink turns a floating reference into a full one, so the pointer owns exactly the reference
// it releases.
VariantPtr toVariant(const std::optional<Error>& error) { return VariantPtr(g_variant_ref_sink(errorToVariant(error))); }

TEST(ErrorVariant, NoErrorIsTheEmptyMap) {
  auto map = toVariant(std::nullopt);
  EXPECT_STREQ(g_variant_get_type_string(map.get()), "a{sv}");
  EXPECT_EQ(g_variant_n_children(map.get()), 0u);
  EXPECT_FALSE(errorFromVariant(map.get()));
}

TEST(ErrorVariant, InstallerErrorWithFileErrorsUnderneath) {
  // The Cocoa file error built from EEXIST carries a POSIX error beneath it, giving a three-level
  // chain.
  Error error = installerError(kCouldntUpdateInstalledDictionaries, cocoaFileError(cocoa::kFileWriteFileExists, EEXIST, "/x"));
  auto map = toVariant(error);
  // Printing with type annotations makes the code appear as "int64 1".
  gchar* text = g_variant_print(map.get(), TRUE);
  std::string printed = text;
  g_free(text);
  EXPECT_NE(printed.find("'domain': <'io.quillmere.Quillmere.Installer'>"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'code': <int64 1>"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'description': <'Couldn\u2019t update installed dictionaries.'>"), std::string::npos) << printed;

  auto back = errorFromVariant(map.get());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is(kInstallerErrorDomain, 1));
  EXPECT_EQ(back->description, kCouldntUpdateInstalledDictionaries);
  ASSERT_TRUE(back->underlying);
  EXPECT_TRUE(back->underlying->is(kCocoaErrorDomain, cocoa::kFileWriteFileExists));
  ASSERT_TRUE(back->underlying->underlying);
  EXPECT_TRUE(back->underlying->underlying->is(kPOSIXErrorDomain, EEXIST));
  EXPECT_FALSE(back->underlying->underlying->underlying);
}

TEST(ErrorVariant, WithoutUnderlyingErrorTheMapHasThreeEntries) {
  auto map = toVariant(installerError(kCouldntClearDictionaryCaches, std::nullopt));
  // Domain, code and description; an underlying error adds the fourth entry seen in the next test.
  EXPECT_EQ(g_variant_n_children(map.get()), 3u);
}

// Texts from the file system may be any bytes; the bus takes only UTF-8.
TEST(ErrorVariant, TextsThatAreNotUnicodeCrossWithReplacementCharacters) {
  // The literal is split after \xFF so "a" is not read as another hex digit. The description holds
  // an invalid \xC3 sequence and an embedded NUL within its explicit length of 6.
  const Error error("dom\xFF" "ain", 7, std::string("a\xC3(b\0c", 6), cocoaFileError(cocoa::kFileWriteFileExists, EEXIST, "/p/c\xFF.aff"));
  auto map = toVariant(error);
  ASSERT_EQ(g_variant_n_children(map.get()), 4u);
  auto back = errorFromVariant(map.get());
  ASSERT_TRUE(back && back->underlying);
  EXPECT_EQ(back->domain, "dom\uFFFDain");
  // Both the invalid byte and the NUL come back as U+FFFD.
  EXPECT_EQ(back->description, "a\uFFFD(b\uFFFDc");
  // The invalid path byte is replaced inside the underlying error's description.
  EXPECT_NE(back->underlying->description.find("/p/c\uFFFD.aff"), std::string::npos) << back->underlying->description;
}

}  // namespace
}  // namespace quillmere::xpc
