// The WebSocket opening handshake, on a parsed request.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "httpserver/Server.h"

namespace quillmere::http {

// The message of the first upgrade check the request fails, in order: the
// accepted method, then Host, Upgrade, Connection, Sec-WebSocket-Key (present,
// then 16 bytes in base64) and Sec-WebSocket-Version; none when all pass.
std::optional<std::string_view> upgradeFailure(const Request& request, const std::set<std::string>& methods);

// Whether text is base64 (RFC 4648 alphabet with padding) of exactly 16 bytes.
bool isBase64Of16Bytes(std::string_view text);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key value.
std::string webSocketAccept(std::string_view key);

// The 101 answer of a passed upgrade.
Response switchingProtocols(std::string_view key);

}  // namespace quillmere::http
