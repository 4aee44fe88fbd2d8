#include "platform/crash/Endpoint.h"

#include <algorithm>

namespace quillmere::crash {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// False on an empty string, so an empty key, port or project id is rejected.
bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (!isAlnum(c) && c != '-' && c != '.') return false;
  }
  // Only the first character is checked against '.' and '-', so a trailing dot or hyphen passes.
  return host.front() != '.' && host.front() != '-';
}

bool validIpv6Literal(std::string_view host) {
  // "[...]" with hexadecimal digits, colons and dots (an embedded IPv4).
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.find(':') == std::string_view::npos) return false;
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

bool validPort(std::string_view port) {
  // Five digits at most keeps the sum below 100000, so it cannot overflow. "0" and "65536" still
  // fail the range test.
  if (!allOf(port, isDigit) || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string Endpoint::envelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  url += "/api/" + projectId + "/envelope/";
  return url;
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  Endpoint endpoint;

  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  endpoint.scheme = std::string(text.substr(0, schemeEnd));
  if (endpoint.scheme != "http" && endpoint.scheme != "https") return std::nullopt;
  text.remove_prefix(schemeEnd + 3);

  // The key is the whole user part: a "key:secret" form is not accepted.
  const auto at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view key = text.substr(0, at);
  if (key.size() != 32 || !allOf(key, isLowerHex)) return std::nullopt;
  endpoint.publicKey = std::string(key);
  text.remove_prefix(at + 1);

  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(0, slash);
  // Everything after the first '/' must be digits, so a path such as "a/42" or "42/" fails.
  const std::string_view project = text.substr(slash + 1);
  if (!allOf(project, isDigit)) return std::nullopt;
  endpoint.projectId = std::string(project);

  // Split a port off the authority; an IPv6 literal keeps its own colons.
  std::string_view host = authority;
  // For "[::1]:9000" the last colon comes after ']', so the host is "[::1]" and the port is
  // "9000". For "[::1]" the last colon is inside the brackets and no port is split. For "h:" the
  // empty port fails validPort.
  const auto bracketEnd = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracketEnd == std::string_view::npos || colon > bracketEnd)) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (!validPort(port)) return std::nullopt;
    endpoint.port = std::string(port);
  }
  if (!validHostName(host) && !validIpv6Literal(host)) return std::nullopt;
  endpoint.host = std::string(host);
  return endpoint;
}

}  // namespace quillmere::crash
