// Reading WebSocket frames from bytes and writing the server's frames. No
// sockets here, so tests and fuzz targets drive these directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/WebSocket.h"

namespace quillmere::http {

// What the bytes of a connection amount to, one step at a time.
struct FrameEvent {
  enum class Kind {
    message,        // a complete text or binary message for the handler
    ping,           // `reply` is the pong to send at once
    close,          // `message` is the close message, `reply` the echo; reading stops
    protocolError,  // reading stops; the server answers with a 1002 close
  };
  Kind kind = Kind::message;
  WebSocketMessage message;
  std::string reply;
};

class FrameReader {
 public:
  // maxFramePayload caps one frame's payload, maxMessage a message joined
  // from fragments; going past either is a protocol error.
  FrameReader(std::size_t maxFramePayload, std::size_t maxMessage)
      : maxFramePayload_(maxFramePayload), maxMessage_(maxMessage) {}

  // Asked, before a whole frame is taken from the input, whether the bytes
  // its event will hold may be held: at most its payload plus 2 (a message,
  // a piece of a fragmented one, a pong), twice its payload plus 20 for a
  // close (the message and the echo). When it answers false the frame stays
  // in the input.
  using Reserve = std::function<bool(std::size_t bytes)>;

  // Consumes whole frames from the front of `input` (advancing it) until one
  // gives an event; none when more bytes are needed first, or when `reserve`
  // refused a frame. Pongs are consumed silently. After a close or
  // protocol-error event the reader is spent and gives protocolError again.
  std::optional<FrameEvent> next(std::string_view& input, const Reserve& reserve = nullptr);

  // Bytes of a fragmented message held so far.
  std::size_t heldBytes() const { return fragments_.size(); }

  // How many more bytes the frame at the front of `input` needs before it is
  // whole (at least 1); as many as its header still needs while its length
  // is not known yet.
  static std::size_t bytesWanted(std::string_view input);

 private:
  std::size_t maxFramePayload_;
  std::size_t maxMessage_;
  bool spent_ = false;
  bool fragmenting_ = false;
  std::uint8_t fragmentOpcode_ = 0;
  std::string fragments_;

  std::optional<FrameEvent> complete(std::uint8_t firstByte, std::uint8_t opcode, std::string payload);
  FrameEvent fail();
};

// Whether bytes are valid UTF-8.
bool isValidUtf8(std::string_view bytes);

// One unmasked frame with the shortest length form.
void appendFrame(std::string& out, std::uint8_t firstByte, std::string_view payload);

// A close frame: FIN, opcode 8, the code big-endian, then the reason.
std::string closeFrame(std::uint16_t code, std::string_view reason);

// The frames of an outgoing message: texts and binaries cut into frames of at
// most frameSize payload bytes (first frame with the message's opcode, the
// others continuation frames, FIN on the last); a close message as one frame.
std::string messageFrames(const WebSocketMessage& message, std::size_t frameSize);

}  // namespace quillmere::http
