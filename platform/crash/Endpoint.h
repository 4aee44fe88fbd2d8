// The crash-report endpoint: where reports go and the key that authenticates
// the client there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::crash {

struct Endpoint {
  std::string scheme;     // "http" or "https"
  std::string publicKey;  // 32 lowercase hexadecimal digits
  std::string host;       // name, IPv4 address or bracketed IPv6 address
  std::string port;       // digits, empty for the scheme's default
  std::string projectId;  // digits

  // The ingestion address of reports: <scheme>://<host>[:<port>]/api/<project>/envelope/
  std::string envelopeUrl() const;
};

// Parses "<scheme>://<public key>@<host>[:<port>]/<project id>". Anything
// else (an empty text included) gives none.
std::optional<Endpoint> parseEndpoint(std::string_view text);

}  // namespace quillmere::crash
