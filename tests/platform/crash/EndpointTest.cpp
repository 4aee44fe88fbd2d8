#include "platform/crash/Endpoint.h"

#include <gtest/gtest.h>

namespace quillmere::crash {
namespace {

// Thirty-two lowercase hex digits; the rejection cases show that 31 or 33 digits, uppercase
// letters and non-hex letters all fail.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct GoodCase {
  std::string text;
  std::string envelopeUrl;
};

TEST(EndpointTest, ParsesKeyHostPortAndProject) {
  const std::string key = kKey;
  const GoodCase cases[] = {
      {"https://" + key + "@reports.example.org/42", "https://reports.example.org/api/42/envelope/"},
      {"http://" + key + "@127.0.0.1:8080/7", "http://127.0.0.1:8080/api/7/envelope/"},
      {"https://" + key + "@[::1]:9000/123456", "https://[::1]:9000/api/123456/envelope/"},
      {"https://" + key + "@o1.ingest.example-host.io/0", "https://o1.ingest.example-host.io/api/0/envelope/"},
  };
  for (const auto& c : cases) {
    // All cases share one assertion site, so the trace names the input that failed.
    SCOPED_TRACE(c.text);
    const auto endpoint = parseEndpoint(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->publicKey, key);
    EXPECT_EQ(endpoint->envelopeUrl(), c.envelopeUrl);
  }
}

TEST(EndpointTest, RejectsEverythingElse) {
  const std::string key = kKey;
  // Port 0, port 70000 and an empty port after the colon must all fail, as must any path other
  // than a single numeric segment.
  const std::string cases[] = {
      "",
      "not a url",
      "https://reports.example.org/42",                        // no key
      "https://" + key.substr(1) + "@reports.example.org/42",  // 31 digits
      "https://" + key + "0@reports.example.org/42",           // 33 digits
      "https://0123456789ABCDEF0123456789abcdef@reports.example.org/42",  // uppercase
      "https://0123456789abcdeg0123456789abcdef@reports.example.org/42",  // not hex
      "https://" + key + ":secret@reports.example.org/42",     // a secret part
      "https://" + key + "@reports.example.org",               // no project
      "https://" + key + "@reports.example.org/",              // empty project
      "https://" + key + "@reports.example.org/project",       // not numeric
      "https://" + key + "@reports.example.org/42/",           // trailing slash
      "https://" + key + "@reports.example.org/prefix/42",     // extra path
      "https://" + key + "@reports.example.org/42?x=1",        // query
      "https://" + key + "@/42",                               // no host
      "https://" + key + "@reports.example.org:0/42",          // port out of range
      "https://" + key + "@reports.example.org:70000/42",
      "https://" + key + "@reports.example.org:/42",
      "https://" + key + "@bad_host/42",
      "https://" + key + "@a@b/42",
      "ftp://" + key + "@reports.example.org/42",              // not HTTP
      "file://" + key + "@/42",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parseEndpoint(text)) << text;
  }
}

}  // namespace
}  // namespace quillmere::crash
