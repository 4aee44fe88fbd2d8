// File URLs and relative URLs with the path operations the installer uses,
// with the semantics of the platform it was designed for:
//  - appendingPathComponent with a text holding "/" adds several components;
//  - path() never ends in "/" (except the root "/");
//  - pathExtension() is the text after the last "." of the last component,
//    empty when the component starts with its only "." (".hidden");
//  - a URL made with URLWithString from text without a scheme is relative,
//    and a symbolic link made to it stores that text unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

class Url {
 public:
  // An absolute file URL for path. isDirectory only marks the URL as a folder.
  static Url fileURLWithPath(std::string_view path, bool isDirectory = false);
  // A URL from text: a relative URL when the text has no scheme; none when
  // the text is not a valid URL.
  static std::optional<Url> URLWithString(std::string_view text);

  Url appendingPathComponent(std::string_view component) const;
  Url appendingPathComponent(std::string_view component, bool isDirectory) const;

  bool isFileURL() const { return isFile_; }
  bool hasDirectoryPath() const { return isDirectory_; }
  // The path without a trailing "/".
  std::string path() const;
  // The text of a relative URL, or "file://" + path for a file URL.
  std::string relativeString() const;
  std::string lastPathComponent() const;
  std::string pathExtension() const;

  bool operator==(const Url&) const = default;

 private:
  std::string path_;  // stored without a trailing "/", except for "/"
  bool isFile_ = true;
  bool isDirectory_ = false;
};

// The name without its extension, as the platform's path text operation.
std::string stringByDeletingPathExtension(std::string_view name);
// The extension of a name ("" when none).
std::string pathExtensionOf(std::string_view name);

}  // namespace quillmere
