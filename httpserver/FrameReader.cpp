/*
 * Parses WebSocket frames from a byte view and writes the server's unmasked frames. next walks
 * whole frames at the front of the input: it unmasks payloads, drops pongs and joins fragments in
 * fragments_. It hands finished messages and control frames to complete, which turns them into
 * events and reply frames. fail and a close both mark the reader spent, so every later next gives
 * a protocol error. bytesWanted lets a caller size its next read without parsing.
 */
#include "httpserver/FrameReader.h"

#include <utf8proc.h>

#include <algorithm>

namespace quillmere::http {
namespace {

constexpr std::uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

bool isControl(std::uint8_t opcode) { return opcode == kClose || opcode == kPing || opcode == kPong; }

}  // namespace

// ASCII bytes skip the library; anything utf8proc_iterate cannot decode, or a code point
// utf8proc_codepoint_valid rejects, fails the whole string.
bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + i),
                              utf8proc_ssize_t(bytes.size() - i), &cp);
    if (n <= 0 || !utf8proc_codepoint_valid(cp)) return false;
    i += std::size_t(n);
  }
  return true;
}

// Dropping the fragments brings heldBytes to zero once reading has stopped.
FrameEvent FrameReader::fail() {
  spent_ = true;
  fragments_.clear();
  FrameEvent e;
  e.kind = FrameEvent::Kind::protocolError;
  return e;
}

// Example: 0x81 0xFE is a masked frame with a 16-bit length, so its header is 2+4+2 = 8 bytes;
// with 3 bytes in hand this returns 5. With that header complete and a length of 300, it returns
// 308 minus the bytes in hand. A frame already whole gives 1, never 0.
std::size_t FrameReader::bytesWanted(std::string_view input) {
  auto byte = [&input](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
  if (input.size() < 2) return 2 - input.size();
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t header = 2 + ((byte(1) & 0x80) ? 4 : 0) + (length == 126 ? 2 : length == 127 ? 8 : 0);
  if (input.size() < header) return header - input.size();
  if (length == 126) {
    length = (std::uint64_t(byte(2)) << 8) | byte(3);
  } else if (length == 127) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
  }
  const std::uint64_t whole = header + length;
  if (whole <= input.size()) return 1;
  return std::size_t(std::min<std::uint64_t>(whole - input.size(), std::uint64_t(1) << 40));
}

std::optional<FrameEvent> FrameReader::next(std::string_view& input, const Reserve& reserve) {
  if (spent_) return fail();
  while (true) {
    // The header: two bytes, an extended length, a masking key.
    if (input.size() < 2) return std::nullopt;
    auto byte = [&input](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
    std::uint8_t first = byte(0);
    bool fin = first & 0x80;
    std::uint8_t opcode = first & 0x0F;
    bool masked = byte(1) & 0x80;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t headerSize = 2;
    if (length == 126) {
      if (input.size() < 4) return std::nullopt;
      length = (std::uint64_t(byte(2)) << 8) | byte(3);
      headerSize = 4;
    } else if (length == 127) {
      if (input.size() < 10) return std::nullopt;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      // A 64-bit length with its top bit set is invalid under the WebSocket standard.
      if (length >> 63) return fail();
      headerSize = 10;
    }
    // Checked on the header alone, so an oversized frame fails before its payload is waited for.
    if (length > maxFramePayload_) return fail();
    std::size_t keyAt = headerSize;
    if (masked) headerSize += 4;
    // Compared by subtraction so headerSize + length cannot overflow.
    if (input.size() < headerSize || input.size() - headerSize < length) return std::nullopt;
    // Reserved before anything is consumed, so a refused frame stays in the input for a later
    // call. Example: a 10-byte text asks for 12 bytes, a 10-byte close for 40.
    if (reserve && opcode != kPong) {
      const std::size_t cost = opcode == kClose ? 2 * std::size_t(length) + 20 : std::size_t(length) + 2;
      if (!reserve(cost)) return std::nullopt;
    }

    std::string payload(input.substr(headerSize, std::size_t(length)));
    if (masked) {
      const char* key = input.data() + keyAt;
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ key[i & 3]);
    }
    input.remove_prefix(headerSize + std::size_t(length));

    if (isControl(opcode)) {
      // Control frames may come between fragments; they leave fragments_ untouched.
      if (payload.size() > 125 || !fin) return fail();
      if (opcode == kPong) continue;
      return complete(first, opcode, std::move(payload));
    }
    if (opcode == kContinuation) {
      if (!fragmenting_) return fail();
      // fragments_ never exceeds maxMessage_, so this subtraction cannot wrap.
      if (payload.size() > maxMessage_ - fragments_.size()) return fail();
      fragments_.append(payload);
      if (!fin) continue;
      fragmenting_ = false;
      std::string whole;
      whole.swap(fragments_);
      // The joined message is finished as one final frame carrying the first fragment's opcode.
      auto event = complete(std::uint8_t(0x80 | fragmentOpcode_), fragmentOpcode_, std::move(whole));
      if (event) return event;
      continue;
    }
    if (!fin) {
      if (fragmenting_) return fail();
      if (payload.size() > maxMessage_) return fail();
      fragmenting_ = true;
      fragmentOpcode_ = opcode;
      fragments_ = std::move(payload);
      continue;
    }
    if (payload.size() > maxMessage_) return fail();
    auto event = complete(first, opcode, std::move(payload));
    if (event) return event;
  }
}

std::optional<FrameEvent> FrameReader::complete(std::uint8_t firstByte, std::uint8_t opcode, std::string payload) {
  FrameEvent event;
  switch (opcode) {
    case kText:
      if (!isValidUtf8(payload)) return fail();
      event.message = TextMessage{std::move(payload)};
      return event;
    case kBinary:
      event.message = BinaryMessage{std::vector<std::uint8_t>(payload.begin(), payload.end())};
      return event;
    case kClose: {
      CloseMessage close;
      if (payload.size() >= 2) {
        close.code = std::uint16_t((std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]));
        close.reason = payload.substr(2);
        if (!isValidUtf8(close.reason)) return fail();
      } else {
        // A payload shorter than two bytes, a lone byte included, gives 1005.
        close.code = 1005;
        close.reason = "No Status Received";
      }
      event.kind = FrameEvent::Kind::close;
      event.message = std::move(close);
      // The echo carries the received payload unchanged.
      appendFrame(event.reply, firstByte, payload);
      spent_ = true;
      return event;
    }
    case kPing:
      event.kind = FrameEvent::Kind::ping;
      // The pong keeps the ping's FIN and reserved bits and payload, with only the opcode changed.
      appendFrame(event.reply, std::uint8_t((firstByte & 0xF0) | kPong), payload);
      return event;
    // Any other opcode, reserved ones included, is a protocol error.
    default:
      return fail();
  }
}

// Example: a 300-byte payload gets length byte 126, then 0x01 0x2C.
void appendFrame(std::string& out, std::uint8_t firstByte, std::string_view payload) {
  out.push_back(char(firstByte));
  std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(char(n));
  } else if (n <= 0xFFFF) {
    out.push_back(char(126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xFF));
  } else {
    out.push_back(char(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char((n >> shift) & 0xFF));
  }
  out.append(payload);
}

std::string closeFrame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(char(code >> 8));
  payload.push_back(char(code & 0xFF));
  payload.append(reason);
  std::string out;
  appendFrame(out, 0x80 | kClose, payload);
  return out;
}

// The do-while emits one final frame even for an empty message. Example: 10 bytes with frameSize 4
// give frames of 4, 4 and 2 bytes, the first with the message's opcode and only the last with FIN.
std::string messageFrames(const WebSocketMessage& message, std::size_t frameSize) {
  if (frameSize == 0) frameSize = 1;
  std::string out;
  auto cut = [&](std::uint8_t opcode, std::string_view data) {
    std::size_t at = 0;
    do {
      std::size_t take = std::min(frameSize, data.size() - at);
      bool last = at + take == data.size();
      appendFrame(out, std::uint8_t((last ? 0x80 : 0) | (at == 0 ? opcode : kContinuation)), data.substr(at, take));
      at += take;
    } while (at < data.size());
  };
  if (auto* text = std::get_if<TextMessage>(&message)) {
    cut(kText, text->text);
  } else if (auto* binary = std::get_if<BinaryMessage>(&message)) {
    cut(kBinary, std::string_view(reinterpret_cast<const char*>(binary->bytes.data()), binary->bytes.size()));
  } else if (auto* close = std::get_if<CloseMessage>(&message)) {
    // Close messages ignore frameSize.
    out = closeFrame(close->code, close->reason);
  }
  return out;
}

}  // namespace quillmere::http
