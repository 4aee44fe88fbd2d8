#include "platform/net/URL.h"

#include <glib.h>

namespace quillmere::net {
namespace {

// Characters that may appear literally in a URL: unreserved, reserved and
// the percent sign of an escape.
bool allowedInURL(unsigned char c) {
  if (g_ascii_isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text) {
    if (!allowedInURL(c)) return std::nullopt;
  }
  std::string owned(text);
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string scheme = g_uri_get_scheme(uri);
  g_uri_unref(uri);
  return URL(std::move(owned), std::move(scheme));
}

}  // namespace quillmere::net
