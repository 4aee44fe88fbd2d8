// File URLs and relative URLs with the path operations the installer uses,
// with the semantics of the platform it was designed for:
//  - appendingPathComponent with a text holding "/" adds several components
//    (empty pieces are dropped, so "a//b/" adds "a" and "b");
//  - path() never ends in "/" (except the root "/");
//  - pathExtension() is the text after the last "." of the last component;
//    it is empty when that "." is the component's first character (".hidden"),
//    when the component ends in "." ("a.") and for "." and "..";
//  - a URL made with URLWithString from text without a scheme is relative,
//    and a symbolic link made to it stores that text unchanged.
// No operation looks at the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

class Url {
 public:
  // An absolute file URL for path; a relative path is taken from the current
  // folder. Repeated "/" are folded. isDirectory (or a trailing "/") only
  // marks the URL as a folder.
  static Url fileURLWithPath(std::string_view path, bool isDirectory = false);
  // A URL from text: a relative URL when the text has no scheme, a file URL
  // for "file:" text; none when the text is not a valid URL (a character
  // that URLs do not allow, such as a space, or a broken "%" escape).
  static std::optional<Url> URLWithString(std::string_view text);

  // The URL with the component(s) added; a trailing "/" marks a folder.
  Url appendingPathComponent(std::string_view component) const;
  Url appendingPathComponent(std::string_view component, bool isDirectory) const;

  bool isFileURL() const { return isFile_; }
  bool hasDirectoryPath() const { return isDirectory_; }
  // The path without a trailing "/" ("%" escapes of a parsed URL decoded).
  std::string path() const;
  // The text of a URL made from text (as given, plus appended components),
  // or "file://" + the percent-encoded path for a file URL.
  std::string relativeString() const;
  std::string lastPathComponent() const;
  std::string pathExtension() const;

  bool operator==(const Url&) const = default;

 private:
  std::string path_;  // stored without a trailing "/", except for "/"
  std::string text_;  // the URL's text when it was made from text and is not a file URL
  bool isFile_ = true;
  bool isDirectory_ = false;
};

// The path text without the extension of its last component (and without a
// trailing "/"); unchanged when that component has no extension.
std::string stringByDeletingPathExtension(std::string_view path);
// The extension of the last component of a path text ("" when none).
std::string pathExtensionOf(std::string_view path);

}  // namespace quillmere
