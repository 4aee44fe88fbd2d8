/*
 * Checks how Url handles file paths, using a table of paths. The table covers how fileURLWithPath
 * folds repeated and trailing slashes, how appendingPathComponent joins parts, and what
 * lastPathComponent, pathExtension and hasDirectoryPath read back. Further tests cover
 * stringByDeletingPathExtension, relative paths resolved against the current folder, and relative
 * URLs that keep their text. They also check that URLWithString percent-decodes file URLs and
 * refuses text that is not a valid URL.
 */
#include "platform/foundation/Url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace quillmere {
namespace {

// Each row gives the path passed to fileURLWithPath and an optional component appended to it. It
// then gives the path, last component, extension and directory flag expected afterwards.
struct PathCase {
  const char* path;
  const char* appended;  // nullptr: nothing appended
  const char* expectedPath;
  const char* expectedLast;
  const char* expectedExtension;
  bool expectedDirectory;
};

class UrlPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(UrlPathTest, FileUrlPathOperations) {
  const PathCase& c = GetParam();
  Url url = Url::fileURLWithPath(c.path);
  // Only rows with a non-null appended go through appendingPathComponent, so the other rows test
  // fileURLWithPath alone.
  if (c.appended != nullptr) url = url.appendingPathComponent(c.appended);
  EXPECT_TRUE(url.isFileURL());
  EXPECT_EQ(url.path(), c.expectedPath);
  EXPECT_EQ(url.lastPathComponent(), c.expectedLast);
  EXPECT_EQ(url.pathExtension(), c.expectedExtension);
  EXPECT_EQ(url.hasDirectoryPath(), c.expectedDirectory);
}

// A trailing slash is dropped from path() but sets hasDirectoryPath, and "/" is its own last
// component. A leading dot alone gives no extension (".hidden"), while ".de.aff" gives "aff". An
// empty append leaves "/lib" as it was.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlPathTest,
    ::testing::Values(PathCase{"/a/b.txt", nullptr, "/a/b.txt", "b.txt", "txt", false},
                      PathCase{"/a/b/", nullptr, "/a/b", "b", "", true},
                      PathCase{"/", nullptr, "/", "/", "", true},
                      PathCase{"/a//b", nullptr, "/a/b", "b", "", false},
                      PathCase{"/lib", "Spelling", "/lib/Spelling", "Spelling", "", false},
                      PathCase{"/lib", "Contents/.io.quillmere.linked", "/lib/Contents/.io.quillmere.linked",
                               ".io.quillmere.linked", "linked", false},
                      PathCase{"/lib", "Contents/Resources/", "/lib/Contents/Resources", "Resources", "", true},
                      PathCase{"/lib/", "/x//y", "/lib/x/y", "y", "", false},
                      PathCase{"/lib", "", "/lib", "lib", "", false},
                      PathCase{"/", "top", "/top", "top", "", false},
                      PathCase{"/p/a.b.c", nullptr, "/p/a.b.c", "a.b.c", "c", false},
                      PathCase{"/p/.hidden", nullptr, "/p/.hidden", ".hidden", "", false},
                      PathCase{"/p/.de.aff", nullptr, "/p/.de.aff", ".de.aff", "aff", false},
                      PathCase{"/p/trailing.", nullptr, "/p/trailing.", "trailing.", "", false},
                      PathCase{"/p/..", nullptr, "/p/..", "..", "", false},
                      PathCase{"/p/Fr.Langpack", nullptr, "/p/Fr.Langpack", "Fr.Langpack", "Langpack", false},
                      PathCase{"/Application Support/é.dic", nullptr, "/Application Support/é.dic", "é.dic", "dic",
                               false}));

// Each pair is an input and its expected result. Only the last dot of the last component counts,
// so "a.b.c" keeps "a.b". "/x.d/y" is unchanged because its dot is in a folder name. "/x/y.z/"
// loses both its trailing slash and ".z".
TEST(UrlTest, DeletingPathExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"Fr.langpack", "Fr"},  {"a.b.c", "a.b"},       {".hidden", ".hidden"}, {"noext", "noext"},
      {"trailing.", "trailing."}, {"/x/y.z/", "/x/y"}, {"/x.d/y", "/x.d/y"},  {"..", ".."},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(stringByDeletingPathExtension(text), expected) << text;
  }
  // A trailing slash does not hide the extension of the last component.
  EXPECT_EQ(pathExtensionOf("/x/y.z/"), "z");
}

TEST(UrlTest, RelativePathIsTakenFromTheCurrentFolder) {
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  // The relative path is joined to getcwd's result, e.g. "/home/u" gives "/home/u/rel/file".
  EXPECT_EQ(Url::fileURLWithPath("rel/file").path(), std::string(buffer) + "/rel/file");
}

TEST(UrlTest, RelativeUrlKeepsItsText) {
  // Text without a scheme becomes a relative, non-file URL whose path and string are the text as
  // given, "../" parts included.
  auto url = Url::URLWithString("../../../../Dictionaries");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->isFileURL());
  EXPECT_EQ(url->relativeString(), "../../../../Dictionaries");
  EXPECT_EQ(url->path(), "../../../../Dictionaries");
  EXPECT_EQ(url->lastPathComponent(), "Dictionaries");
  EXPECT_EQ(url->appendingPathComponent("x.dictionary").relativeString(), "../../../../Dictionaries/x.dictionary");
}

TEST(UrlTest, UrlWithStringParsesFileUrlsAndRefusesInvalidText) {
  auto file = Url::URLWithString("file:///tmp/a%20b/c.dic");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->isFileURL());
  EXPECT_EQ(file->path(), "/tmp/a b/c.dic");
  EXPECT_EQ(file->pathExtension(), "dic");
  // When a file URL is written out, the space is percent-encoded. With true as the second
  // argument, the written URL ends in a slash.
  EXPECT_EQ(Url::fileURLWithPath("/tmp/a b/", true).relativeString(), "file:///tmp/a%20b/");

  auto web = Url::URLWithString("https://example.invalid/v2/ab/c.m4a?x=1");
  ASSERT_TRUE(web);
  EXPECT_FALSE(web->isFileURL());
  EXPECT_EQ(web->path(), "/v2/ab/c.m4a");

  // Each string holds a space, a bare or malformed percent sign, a quote, angle brackets or raw
  // non-ASCII bytes, and URLWithString gives an empty result for each.
  for (const char* invalid : {"a b", "50%", "%zz", "x\"y", "a<b>", "caf\xC3\xA9"}) {
    EXPECT_FALSE(Url::URLWithString(invalid)) << invalid;
  }
}

}  // namespace
}  // namespace quillmere
