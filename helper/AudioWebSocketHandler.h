// The WebSocket endpoint of the local audio server: each text message a
// client sends is one audio hash, played one after the other in arrival
// order. Nothing is ever sent back by the handler itself.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "httpserver/WebSocket.h"

namespace quillmere::helper {

// Plays audio hashes one after the other, in their order, in one hop to the
// main thread, and completes once the last play has been started there (or
// at once when there is nothing to play them with). Never fails; may be
// called from any task, also several times at once.
using PlayCallback = std::function<asio::awaitable<void>(std::vector<std::string> hashes)>;

struct AudioWebSocketHandler {
  PlayCallback play;

  // For each new client: starts the task that plays the client's messages
  // and returns the outgoing stream, which never yields anything. When the
  // server finishes that stream (it stopped reading the connection) the task
  // is cancelled; it still plays every message already received.
  asio::awaitable<http::WebSocketStream> makeMessageStream(http::WebSocketStream client) const;
};

// The per-connection task, on the shared background executor: takes every
// message the client stream holds at once, awaits one play of all their
// texts, exactly as received and in arrival order, before it takes more;
// drops binary and close messages; and finishes the outgoing stream once the
// client stream has ended.
asio::awaitable<void> consumeClientMessages(http::WebSocketStream client, PlayCallback play,
                                            http::WebSocketStream outgoing);

}  // namespace quillmere::helper
