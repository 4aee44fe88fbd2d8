#include "helper/AudioWebSocketHandler.h"

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "platform/app/Executor.h"
#include "platform/app/Task.h"

namespace quillmere::helper {

asio::awaitable<http::WebSocketStream> AudioWebSocketHandler::makeMessageStream(http::WebSocketStream client) const {
  http::WebSocketStream outgoing;
  // A strand of the shared pool: the task's steps never overlap, and the
  // cancellation below is delivered in step with them.
  const auto task = app::Task::spawn(asio::make_strand(app::backgroundExecutor()),
                                     consumeClientMessages(std::move(client), play, outgoing));
  outgoing.setOnTermination([task] { task.cancel(); });
  co_return outgoing;
}

asio::awaitable<void> consumeClientMessages(http::WebSocketStream client, PlayCallback play,
                                            http::WebSocketStream outgoing) {
  // Cancellation only ends the wait for a message that has not arrived: it
  // neither interrupts a play nor drops messages already queued.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    std::optional<http::WebSocketMessage> message = co_await client.next();
    if (!message) break;
    if (auto* text = std::get_if<http::TextMessage>(&*message)) {
      co_await play(std::move(text->text));
    }
  }
  outgoing.finish();
}

}  // namespace quillmere::helper
