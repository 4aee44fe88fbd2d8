// WebSocket messages and the upgrade handler that turns a route into a
// WebSocket endpoint.
#pragma once

#include <asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "httpserver/MessageQueue.h"

namespace quillmere::http {

// A text message: valid UTF-8.
struct TextMessage {
  std::string text;
  bool operator==(const TextMessage&) const = default;
};

// A binary message: bytes as received.
struct BinaryMessage {
  std::vector<std::uint8_t> bytes;
  bool operator==(const BinaryMessage&) const = default;
};

// A close message: the close code and its reason (UTF-8). A close frame
// without a code arrives as 1005 "No Status Received".
struct CloseMessage {
  std::uint16_t code = 1005;
  std::string reason;
  bool operator==(const CloseMessage&) const = default;
};

using WebSocketMessage = std::variant<TextMessage, BinaryMessage, CloseMessage>;

// One direction of a WebSocket connection's messages.
//
// The client stream: the server pushes every message it receives, in arrival
// order, and finishes it when it stops reading the connection (the client's
// close frame, a protocol error, the client's disconnection, a cap passed,
// or the server stopping); messages already queued are still handed out
// after that. The stream is bounded (Limits::queuedMessages and
// queuedBytes, the messages the handler took last included until it asks
// for more): at the bound the server stops reading the connection until the
// handler takes more, so a fast client is slowed down, never cut off.
//
// The outgoing stream: what the message handler returns. The server sends
// every message pushed on it (texts and binaries cut into frames of at most
// the frame size; a close message as one close frame, after which nothing
// more is sent); while output waiting to be sent is past its bound, the
// messages wait in this stream. When the server stops reading the
// connection it finishes the outgoing stream, which runs its termination
// callback.
using WebSocketStream = MessageQueue<WebSocketMessage>;

// Anything with `asio::awaitable<WebSocketStream> makeMessageStream(WebSocketStream client) const`.
template <class H>
concept WebSocketMessageHandler = requires(const H& h, WebSocketStream client) {
  { h.makeMessageStream(std::move(client)) } -> std::same_as<asio::awaitable<WebSocketStream>>;
};

// The route handler of a WebSocket endpoint. For each request routed to it
// the server checks the upgrade request (accepted method; Host, Upgrade,
// Connection, Sec-WebSocket-Key and Sec-WebSocket-Version) and answers a
// failed check with 400 "Bad Request" and a message body, after which the
// connection stays an ordinary HTTP connection. When every check passes it
// makes a new client stream, calls the message handler's makeMessageStream
// with it (on the connection's own task, inside the handler time-out), then
// answers 101 "Switching Protocols" and from then on exchanges frames only.
class WebSocketUpgradeHandler {
 public:
  using MakeMessageStream = std::function<asio::awaitable<WebSocketStream>(WebSocketStream client)>;

  // handler: the message handler; frameSize: the largest payload of a frame
  // the server sends (outgoing messages are cut into frames of this size);
  // methods: the request methods that may be upgraded, in upper case.
  template <WebSocketMessageHandler H>
  WebSocketUpgradeHandler(H handler, std::size_t frameSize, std::set<std::string> methods)
      : WebSocketUpgradeHandler(
            MakeMessageStream([h = std::move(handler)](WebSocketStream client) {
              return h.makeMessageStream(std::move(client));
            }),
            frameSize, std::move(methods)) {}

  WebSocketUpgradeHandler(MakeMessageStream makeMessageStream, std::size_t frameSize,
                          std::set<std::string> methods)
      : makeMessageStream_(std::move(makeMessageStream)),
        frameSize_(frameSize == 0 ? 1 : frameSize),
        methods_(std::move(methods)) {}

  const MakeMessageStream& makeMessageStream() const { return makeMessageStream_; }
  std::size_t frameSize() const { return frameSize_; }
  const std::set<std::string>& methods() const { return methods_; }

 private:
  MakeMessageStream makeMessageStream_;
  std::size_t frameSize_;
  std::set<std::string> methods_;
};

}  // namespace quillmere::http
