/*
 * Turns paths and URL text into a Url's stored path, text and flags, and answers path questions
 * from them. Parsing first rejects disallowed characters and broken escapes, then strips the
 * scheme, authority, query and fragment and percent-decodes the rest. Non-file URLs also keep
 * their text, which appending extends with the encoded pieces before any query or fragment. Paths
 * go through tidyPath, so stored paths have no repeated or trailing "/".
 */
#include "platform/foundation/Url.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillmere {
namespace {

// Folds repeated "/" and drops a trailing one (the root stays "/").
std::string tidyPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Skipping a "/" when the last kept character is one turns "//a///b/" into "/a/b/", and the
    // step below drops the final one to give "/a/b".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string currentFolder() {
  std::vector<char> buffer(4096);
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles from 4096 bytes
  // until the name fits; any other failure falls back to the root.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// Where the extension of the last component starts (after its "."), or npos.
std::size_t extensionStart(std::string_view tidy) {
  const std::size_t slash = tidy.rfind('/');
  const std::size_t componentStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view component = tidy.substr(componentStart);
  if (component == "." || component == "..") return std::string_view::npos;
  const std::size_t dot = component.rfind('.');
  // For "x/a.tar.gz" the component starts at 2 and its last dot is at 5, so the extension starts
  // at 8 ("gz").
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size()) return std::string_view::npos;
  return componentStart + dot + 1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isAllowedInUrlText(unsigned char c) {
  if (isUnreserved(c)) return true;
  // strchr also matches the string's terminating NUL, which the second test excludes.
  return std::strchr(":/?#[]@!$&'()*+,;=", c) != nullptr && c != '\0';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure both hex digits exist; a "%" without two hex digits after it is copied
    // as it is, so "a%2Fb" gives "a/b" but "a%2" stays "a%2".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // Unreserved bytes and path delimiters are kept; other bytes become %XX in uppercase hex, so a
    // space gives "%20" and "?" gives "%3F" instead of ending the path.
    if (isUnreserved(c) || std::strchr("/!$&'()*+,;=:@", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The length of the scheme (without ":"), or 0 when the text has none.
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // "file:/x" gives 4, while "a/b:c" gives 0 because "/" comes before any ":"; text without ":"
    // also gives 0.
    if (c == ':') return i;
    const bool schemeChar =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!schemeChar) return 0;
  }
  return 0;
}

// The path part of URL text after its scheme and authority, before "?" or "#".
std::string_view pathPart(std::string_view rest) {
  // After "//" comes an authority; the path starts at the next "/", and "//host" alone gives an
  // empty path.
  if (rest.substr(0, 2) == "//") {
    const std::size_t slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const std::size_t end = rest.find_first_of("?#");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

}  // namespace

Url Url::fileURLWithPath(std::string_view path, bool isDirectory) {
  Url url;
  std::string absolute(path);
  if (absolute.empty() || absolute.front() != '/') absolute = currentFolder() + "/" + absolute;
  // The flag is read before tidyPath removes the trailing "/" it looks at; an empty path becomes
  // the current folder plus "/", so it is marked as a folder.
  url.isDirectory_ = isDirectory || absolute.back() == '/';
  url.path_ = tidyPath(absolute);
  return url;
}

std::optional<Url> Url::URLWithString(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // "a%2" and "%zz" give none here, before any parsing.
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return std::nullopt;
      continue;
    }
    if (!isAllowedInUrlText(c)) return std::nullopt;
  }
  Url url;
  const std::size_t scheme = schemeLength(text);
  const std::string_view rawPath = pathPart(scheme == 0 ? text : text.substr(scheme + 1));
  const std::string decoded = percentDecode(rawPath);
  url.isDirectory_ = !decoded.empty() && decoded.back() == '/';
  // Only a four-letter scheme spelled "file" or "FILE" makes a file URL; "File:" text stays a
  // non-file URL.
  url.isFile_ = scheme == 4 && (text.substr(0, 4) == "file" || text.substr(0, 4) == "FILE");
  if (url.isFile_) {
    url.path_ = tidyPath(decoded.empty() ? std::string("/") : decoded);
  } else {
    url.path_ = decoded.size() > 1 ? tidyPath(decoded) : decoded;
    url.text_ = std::string(text);
  }
  return url;
}

Url Url::appendingPathComponent(std::string_view component) const {
  return appendingPathComponent(component, !component.empty() && component.back() == '/');
}

Url Url::appendingPathComponent(std::string_view component, bool isDirectory) const {
  Url url = *this;
  std::string pieces;
  std::size_t start = 0;
  // The loop runs while start <= size, so a last piece without a trailing "/" is still taken.
  while (start <= component.size()) {
    std::size_t end = component.find('/', start);
    if (end == std::string_view::npos) end = component.size();
    if (end > start) {
      if (!pieces.empty()) pieces.push_back('/');
      pieces.append(component.substr(start, end - start));
    }
    start = end + 1;
  }
  if (pieces.empty()) return url;
  if (url.path_.empty() || url.path_.back() != '/') {
    // No separator goes in when a non-file URL's path is empty, so appending "a" to a URL parsed
    // from "" gives the path "a", not "/a".
    url.path_ += (url.path_.empty() && !url.isFile_) ? "" : "/";
  }
  url.path_ += pieces;
  if (!url.isFile_) {
    // Append to the text's path, before any query or fragment.
    const std::size_t end = url.text_.find_first_of("?#");
    std::string head = url.text_.substr(0, end);
    const std::string tail = end == std::string::npos ? std::string() : url.text_.substr(end);
    // For the text "dir?q=1", appending "a b" gives "dir/a%20b?q=1".
    if (!head.empty() && head.back() != '/') head.push_back('/');
    url.text_ = head + percentEncodePath(pieces) + (isDirectory ? "/" : "") + tail;
  }
  url.isDirectory_ = isDirectory;
  return url;
}

std::string Url::path() const { return path_; }

std::string Url::relativeString() const {
  if (!isFile_) return text_;
  std::string text = "file://" + percentEncodePath(path_);
  if (isDirectory_ && path_ != "/") text.push_back('/');
  return text;
}

std::string Url::lastPathComponent() const {
  if (path_ == "/") return path_;
  const std::size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::string Url::pathExtension() const { return pathExtensionOf(path_); }

std::string pathExtensionOf(std::string_view path) {
  const std::string tidy = tidyPath(path);
  const std::size_t start = extensionStart(tidy);
  return start == std::string::npos ? std::string() : tidy.substr(start);
}

std::string stringByDeletingPathExtension(std::string_view path) {
  std::string tidy = tidyPath(path);
  const std::size_t start = extensionStart(tidy);
  // start - 1 is the "." before the extension, so "a/b.txt" becomes "a/b".
  if (start != std::string::npos) tidy.erase(start - 1);
  return tidy;
}

}  // namespace quillmere
