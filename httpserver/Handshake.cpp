/*
 * Checks a parsed request against the WebSocket opening handshake and builds the 101 answer.
 * upgradeFailure runs its checks in a fixed order and stops at the first that fails.
 * isBase64Of16Bytes checks the key's form. switchingProtocols derives its Sec-WebSocket-Accept
 * header from the key through webSocketAccept.
 */
#include "httpserver/Handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "httpserver/RequestReader.h"

namespace quillmere::http {
namespace {

// Only the standard alphabet; '-' and '_' of the URL-safe variant are refused.
bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool isBase64Of16Bytes(std::string_view text) {
  // 16 bytes take 22 letters and two padding characters.
  if (text.size() != 24 || text[22] != '=' || text[23] != '=') return false;
  for (std::size_t i = 0; i < 22; ++i)
    if (!isBase64Letter(text[i])) return false;
  unsigned char out[18];
  // EVP_DecodeBlock does not drop padding, so 24 letters always yield 18 bytes; it returns -1 for
  // input it cannot decode.
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), int(text.size())) == 18;
}

std::optional<std::string_view> upgradeFailure(const Request& request, const std::set<std::string>& methods) {
  if (!methods.contains(request.method)) return "HTTP Request method cannot be upgraded to websocket";
  if (!request.header("Host")) return "Host header must be present";
  auto upgrade = request.header("Upgrade");
  if (!upgrade || !equalsIgnoringCase(*upgrade, "websocket")) return "Upgrade header must be 'websocket'";
  if (!request.header("Connection")) return "Connection header must be present";
  bool namesUpgrade = false;
  // Any listed token counts, in any case: "keep-alive, Upgrade" passes.
  for (const auto& value : connectionValues(request))
    if (equalsIgnoringCase(value, "upgrade")) namesUpgrade = true;
  if (!namesUpgrade) return "Connection header must include 'Upgrade'";
  auto key = request.header("Sec-WebSocket-Key");
  if (!key) return "Sec-WebSocket-Key header must be present";
  if (!isBase64Of16Bytes(*key)) return "Sec-WebSocket-Key header must be 16 bytes encoded as base64";
  auto version = request.header("Sec-WebSocket-Version");
  // Compared exactly; "13 " or any other version is refused.
  if (!version || *version != "13") return "Sec-WebSocket-Version header must be '13'";
  return std::nullopt;
}

std::string webSocketAccept(std::string_view key) {
  std::string text(key);
  // The fixed GUID that RFC 6455 appends to every key before hashing.
  text.append("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int digestSize = 0;
  EVP_Digest(text.data(), text.size(), digest, &digestSize, EVP_sha1(), nullptr);
  // A 20-byte SHA-1 digest needs 4*((20+2)/3) = 28 letters, plus one for the NUL EVP_EncodeBlock
  // writes.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  // n is 28, the length without the NUL.
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), std::size_t(n));
}

Response switchingProtocols(std::string_view key) {
  Response response;
  response.status = 101;
  response.reason = "Switching Protocols";
  response.headers = {
      {"Connection", {"upgrade"}},
      {"Upgrade", {"websocket"}},
      {"Sec-WebSocket-Accept", {webSocketAccept(key)}},
  };
  return response;
}

}  // namespace quillmere::http
