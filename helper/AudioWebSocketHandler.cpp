#include "helper/AudioWebSocketHandler.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include <string>
#include <utility>
#include <variant>
#include <vector>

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
  // Cancellation neither interrupts a play nor drops messages already
  // queued: the client stream then takes no further messages, still hands
  // out those it holds, and then reports its end.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) client.finish();
    // A cancellation that arrives during this wait ends the stream as well.
    // (Operations are made in statements of their own and then awaited:
    // g++ 12 mishandles temporaries with destructors inside co_await.)
    // Everything queued comes at once, and counts against the stream's
    // bound until the next call, after its plays.
    auto next = client.nextBatch();
    std::vector<http::WebSocketMessage> messages = co_await std::move(next);
    if (messages.empty()) break;
    std::vector<std::string> hashes;
    hashes.reserve(messages.size());
    for (auto& message : messages) {
      if (auto* text = std::get_if<http::TextMessage>(&message)) hashes.push_back(std::move(text->text));
    }
    messages.clear();
    if (hashes.empty()) continue;
    // Run apart from this task's cancellation, which must not reach the plays.
    auto playing = play(std::move(hashes));
    auto shielded = asio::co_spawn(executor, std::move(playing),
                                   asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await std::move(shielded);
  }
  outgoing.finish();
}

}  // namespace quillmere::helper
