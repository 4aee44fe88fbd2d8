#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "helper/AudioServer.h"

namespace {

using quillmere::helper::audioUrlText;

TEST(AudioUrlTest, HashesBecomeUrlsUnderV2WithTheirFirstTwoCharactersAsFolder) {
  const std::string base = "https://audio.invalid/";
  struct Case {
    std::string hash;
    std::optional<std::string> path;  // after the base; none: nothing to play
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"a", std::nullopt},
      {"\xC3\xA9", std::nullopt},                    // one character of two bytes
      {"e\xCC\x81", std::nullopt},                   // e + combining acute: one character
      {"ab", "v2/ab/.m4a"},
      {"abcdef", "v2/ab/cdef.m4a"},
      {"Abc", "v2/Ab/c.m4a"},
      {"a-b_c.d~e", "v2/a-/b_c.d~e.m4a"},
      {"e\xCC\x81xyz", "v2/e%CC%81x/yz.m4a"},        // the first two are user-perceived characters
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" "ab", "v2/%F0%9F%87%AB%F0%9F%87%B7a/b.m4a"},  // a flag is one
      {"\xFF\xFE" "ab", "v2/%FF%FE/ab.m4a"},         // stray bytes count one each
      // No hash leaves its own place under v2/.
      {"..", std::nullopt},
      {"..abc", std::nullopt},
      {"../../etc", std::nullopt},
      {"./x", "v2/.%2F/x.m4a"},
      {"a/../../etc", "v2/a%2F/..%2F..%2Fetc.m4a"},
      {"a..", "v2/a./..m4a"},
      {"a/b?c#d", "v2/a%2F/b%3Fc%23d.m4a"},
      {"ab%2F..", "v2/ab/%252F...m4a"},
      {"ab cd", "v2/ab/%20cd.m4a"},
      // Every byte counts, a NUL too: never a shorter, other file.
      {std::string("ab\0cd", 5), "v2/ab/%00cd.m4a"},
      {std::string("a\0cd", 4), "v2/a%00/cd.m4a"},
      {std::string("\0\0", 2), "v2/%00%00/.m4a"},
      {std::string("\0", 1), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = audioUrlText(base, c.hash);
    if (c.path) {
      EXPECT_EQ(url, base + *c.path) << ::testing::PrintToString(c.hash);
    } else {
      EXPECT_EQ(url, std::nullopt) << ::testing::PrintToString(c.hash);
    }
  }
}

}  // namespace
