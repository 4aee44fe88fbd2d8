// An absolute URL as text, checked by the platform's URL parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::net {

class URL {
 public:
  // The URL for text, unchanged (nothing is escaped), or none when the text
  // is not an absolute URL: it needs a scheme, may hold only the characters
  // a URL allows (no blank, no control or non-ASCII character) and only
  // well-formed percent escapes. Any scheme is accepted.
  static std::optional<URL> URLWithString(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  // The scheme in lower case ("https").
  const std::string& scheme() const { return scheme_; }

  bool operator==(const URL&) const = default;

 private:
  URL(std::string text, std::string scheme) : text_(std::move(text)), scheme_(std::move(scheme)) {}
  std::string text_;
  std::string scheme_;
};

}  // namespace quillmere::net
