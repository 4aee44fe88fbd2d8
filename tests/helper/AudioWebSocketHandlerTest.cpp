#include "helper/AudioWebSocketHandler.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/Executor.h"

namespace app = quillmere::app;
namespace http = quillmere::http;
using quillmere::helper::AudioWebSocketHandler;

namespace {

// A play of several hashes that logs when it starts and ends (the hashes
// joined with "|"), takes a little while, and can be held at its start until
// the test lets it go.
struct FakePlayer {
  std::mutex mutex;
  std::vector<std::string> log;
  std::shared_future<void> gate;  // plays wait for this when set

  void add(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex);
    return log;
  }

  static asio::awaitable<void> play(FakePlayer* self, std::vector<std::string> hashes) {
    std::string hash;
    for (const auto& h : hashes) hash += (hash.empty() ? "" : "|") + h;
    self->add((app::backgroundExecutor().running_in_this_thread() ? "start " : "start off the pool ") + hash);
    if (self->gate.valid()) self->gate.wait();
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
    self->add("end " + hash);
  }
  AudioWebSocketHandler handler() {
    return AudioWebSocketHandler{[this](std::vector<std::string> hashes) { return play(this, std::move(hashes)); }};
  }
};

http::WebSocketStream connect(const AudioWebSocketHandler& handler, http::WebSocketStream client) {
  return asio::co_spawn(app::backgroundExecutor(), handler.makeMessageStream(std::move(client)), asio::use_future).get();
}

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(AudioWebSocketHandlerTest, PlaysTheTextsQueuedTogetherInArrivalOrderAndIgnoresTheRest) {
  FakePlayer player;
  http::WebSocketStream client;
  for (http::WebSocketMessage message : std::vector<http::WebSocketMessage>{
           http::TextMessage{"abc"}, http::BinaryMessage{{1, 2}}, http::TextMessage{""},
           http::CloseMessage{1000, "bye"}, http::TextMessage{" x "}, http::TextMessage{"d"}}) {
    client.push(std::move(message));
  }
  auto outgoing = connect(player.handler(), client);
  client.finish();  // the server stopped reading: what is queued is still played
  ASSERT_TRUE(waitFor([&] { return outgoing.ended(); }));
  EXPECT_EQ(player.entries(), (std::vector<std::string>{"start abc|| x |d", "end abc|| x |d"}));
  EXPECT_EQ(outgoing.size(), 0u) << "the handler sends nothing";
}

TEST(AudioWebSocketHandlerTest, TextsArrivingDuringAPlayArePlayedTogetherAfterItEvenOnceTheStreamsHaveEnded) {
  FakePlayer player;
  std::promise<void> release;
  player.gate = release.get_future().share();
  http::WebSocketStream client;
  client.push(http::TextMessage{"one"});
  auto outgoing = connect(player.handler(), client);
  ASSERT_TRUE(waitFor([&] { return player.entries().size() == 1; }));
  client.push(http::TextMessage{"two"});
  client.push(http::TextMessage{"three"});
  // What the server does when the client disconnects or breaks the protocol.
  client.finish();
  outgoing.finish();  // runs the termination callback: the task is cancelled
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return player.entries().size() == 4; }));
  EXPECT_EQ(player.entries(), (std::vector<std::string>{"start one", "end one", "start two|three", "end two|three"}));
}

TEST(AudioWebSocketHandlerTest, CancellationWhileWaitingForAMessageEndsTheTask) {
  FakePlayer player;
  http::WebSocketStream client;
  auto outgoing = connect(player.handler(), client);
  outgoing.finish();  // the task is cancelled while it waits on an empty stream
  ASSERT_TRUE(waitFor([&] { return client.ended(); })) << "the client stream ends with the task's wait";
  EXPECT_FALSE(client.push(http::TextMessage{"late"}));
  EXPECT_TRUE(player.entries().empty());
}

}  // namespace
