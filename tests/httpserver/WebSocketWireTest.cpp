// The WebSocket upgrade and frames over a real socket.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestServer.h"

namespace quillmere::http {
namespace {

using namespace std::literals;
using testing::Client;
using testing::TestServer;

// What the message handler saw on one server.
struct Seen {
  // The mutex guards every field below, and changed is notified after each update.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WebSocketMessage> messages;
  int streamsEnded = 0;
  int terminations = 0;
  bool gateOpen = true;
  // The stored streams let tests read how many messages are still queued on each connection.
  std::vector<WebSocketStream> clients;  // in the order the connections opened

  template <class P>
  bool waitFor(P predicate) {
    std::unique_lock lock(mutex);
    // The wait gives up after 20 seconds and returns false, so a missing event fails a check
    // instead of hanging the test.
    return changed.wait_for(lock, 20s, [&] { return predicate(); });
  }
  void update(auto f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    // Notifying after the lock is released lets woken waiters take the mutex at once.
    changed.notify_all();
  }
};

// Records every client message; a text "echo:<x>" is sent back as <x>.
// While the gate is shut it takes no message.
asio::awaitable<void> consume(std::shared_ptr<Seen> s, WebSocketStream client, WebSocketStream outgoing) {
  while (true) {
    {
      std::unique_lock lock(s->mutex);
      // This is a plain blocking wait inside the coroutine: while the gate is shut it holds a pool
      // thread and asks for no message, so the client stream's queue is never drained.
      s->changed.wait(lock, [&] { return s->gateOpen; });
    }
    // An empty result means the client stream has ended, by a close or a disconnect.
    auto message = co_await client.next();
    if (!message) break;
    // substr(5) drops the five-byte "echo:" prefix. The echo is pushed before the message is
    // recorded.
    if (auto* text = std::get_if<TextMessage>(&*message); text && text->text.starts_with("echo:"))
      outgoing.push(TextMessage{text->text.substr(5)});
    s->update([&] { s->messages.push_back(std::move(*message)); });
  }
  s->update([&] { ++s->streamsEnded; });
  // Finishing outgoing ends the reply stream once the client stream has ended.
  outgoing.finish();
}

struct RecordingHandler {
  std::shared_ptr<Seen> seen;
  asio::thread_pool::executor_type executor;

  asio::awaitable<WebSocketStream> makeMessageStream(WebSocketStream client) const {
    // The client stream is recorded first, then consume is spawned on the handler pool, and
    // outgoing is returned with a termination callback. messagesOnceEnded waits for both the
    // consumer's end and this callback.
    seen->update([&] { seen->clients.push_back(client); });
    WebSocketStream outgoing;
    asio::co_spawn(executor, consume(seen, client, outgoing), asio::detached);
    outgoing.setOnTermination([s = seen] { s->update([&] { ++s->terminations; }); });
    co_return outgoing;
  }
};

std::string frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  // The first byte is passed as given (FIN bit and opcode). The second holds the mask bit and a
  // length under 126, or 126 followed by a two-byte big-endian length, which covers the sizes used
  // here (up to 60 KiB). A masked payload is XORed with the fixed four-byte key, cycling by
  // position.
  std::string out;
  out.push_back(char(first));
  std::uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(char(maskBit | payload.size()));
  } else {
    out.push_back(char(maskBit | 126));
    out.push_back(char(payload.size() >> 8));
    out.push_back(char(payload.size()));
  }
  const char key[4] = {'\x0F', '\x1E', '\x2D', '\x3C'};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? char(payload[i] ^ key[i % 4]) : payload[i]);
  return out;
}

// This is the exact frame the server sends when it refuses a frame, checked byte for byte in the
// protocol-error test.
const std::string kProtocolError = "\x88\x10\x03\xEAProtocol Error";
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// The reply headers appear in sorted name order, the same order appendResponse uses.
const std::string kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nSec-WebSocket-Accept: "
    "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n";

class WebSocketWire : public ::testing::Test {
 protected:
  // The consume coroutines run here, apart from the server's event pool, so a shut gate blocks
  // only these threads.
  asio::thread_pool handlerPool{2};
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<TestServer> server;

  // frameSize is the largest payload the server puts in one outgoing frame, as the cut-into-frames
  // test shows with 4.
  void start(Limits limits = {}, std::size_t frameSize = 16384) {
    ServerSettings settings;
    settings.eventPool = std::make_shared<EventPool>(2);
    settings.limits = limits;
    RecordingHandler handler{seen, handlerPool.get_executor()};
    server = std::make_unique<TestServer>(settings, [handler, frameSize](Server& s) -> asio::awaitable<void> {
      std::set<std::string> methods{"GET"};
      co_await s.addRoute(Route("GET /ws"), WebSocketUpgradeHandler(handler, frameSize, methods));
    });
  }

  // Opens a WebSocket connection (any bytes after the handshake go along).
  std::unique_ptr<Client> open(std::string after = "", int bufferSize = 0) {
    auto client = std::make_unique<Client>(server->port(), bufferSize);
    client->send(kUpgrade + after);
    // Only the head is read, so any frames the server sends later remain on the socket for the
    // test.
    EXPECT_EQ(client->readHead(), kSwitching);
    return client;
  }

  std::vector<WebSocketMessage> messagesOnceEnded(int streams = 1) {
    // Both counters are waited on because the consumer's end and the termination callback come
    // from different threads. The messages are copied out under the lock.
    EXPECT_TRUE(seen->waitFor([&] { return seen->streamsEnded >= streams && seen->terminations >= streams; }));
    std::lock_guard lock(seen->mutex);
    return seen->messages;
  }

  void TearDown() override {
    // The server goes first so its connections end and every consumer sees the end of its stream;
    // only then can join wait for the pool to go idle.
    server.reset();
    handlerPool.join();
  }
};

TEST_F(WebSocketWire, UpgradeFailuresAnswer400AndStayHttp) {
  start();
  struct Case {
    std::string headers;
    std::string message;
  } cases[] = {
      {"Upgrade: websocket\r\nConnection: Upgrade\r\n", "Host header must be present"},
      {"Host: x\r\n", "Upgrade header must be 'websocket'"},
      {"Host: x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n", "Upgrade header must be 'websocket'"},
      {"Host: x\r\nUpgrade: WebSocket\r\n", "Connection header must be present"},
      {"Host: x\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n", "Connection header must include 'Upgrade'"},
      {"Host: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", "Sec-WebSocket-Key header must be present"},
      {"Host: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n",
       "Sec-WebSocket-Key header must be 16 bytes encoded as base64"},
      {"Host: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: not base64 at all!!!!!!\r\n",
       "Sec-WebSocket-Key header must be 16 bytes encoded as base64"},
      {"Host: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n",
       "Sec-WebSocket-Version header must be '13'"},
      {"Host: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
       "AAAAAAAAAAAAAAAAAAAAAA==\r\nSec-WebSocket-Version: 8\r\n",
       "Sec-WebSocket-Version header must be '13'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Client client(server->port());
    // The second request has no Host, so it gets the Host error too, which shows the connection
    // stayed HTTP after the refused upgrade. Its Connection: close ends the connection, so readAll
    // returns.
    client.send("GET /ws HTTP/1.1\r\n" + c.headers + "\r\nGET /ws HTTP/1.1\r\nConnection: close\r\n\r\n");
    // The first answer repeats the request's Connection value when it is Upgrade or keep-alive,
    // and has no Connection line otherwise.
    bool upgradeEcho = c.headers.find("Connection: Upgrade") != std::string::npos;
    bool keepAliveEcho = c.headers.find("Connection: keep-alive") != std::string::npos;
    std::string connection = upgradeEcho ? "Connection: Upgrade\r\n" : keepAliveEcho ? "Connection: keep-alive\r\n" : "";
    EXPECT_EQ(client.readAll(), "HTTP/1.1 400 Bad Request\r\n" + connection +
                                    "Content-Length: " + std::to_string(c.message.size()) + "\r\n\r\n" + c.message +
                                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 27\r\n\r\nHost header must be present");
  }
}

TEST_F(WebSocketWire, MethodNotAccepted) {
  ServerSettings settings;
  settings.eventPool = std::make_shared<EventPool>(1);
  RecordingHandler handler{seen, handlerPool.get_executor()};
  server = std::make_unique<TestServer>(settings, [handler](Server& s) -> asio::awaitable<void> {
    std::set<std::string> methods{"GET"};
    // The route matches POST, but only GET may be upgraded, so the method error comes even though
    // Host and every upgrade header are missing.
    co_await s.addRoute(Route("POST /ws"), WebSocketUpgradeHandler(handler, 16384, methods));
  });
  Client client(server->port());
  client.send("POST /ws HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.readAll(),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 51\r\n\r\nHTTP Request method cannot be upgraded to websocket");
}

TEST_F(WebSocketWire, SampleHandshakeAndLenientHeaderForms) {
  start();
  open();
  Client mixed(server->port());
  // The upper-case path still reaches the "GET /ws" route. Header names are accepted in lowercase,
  // the Upgrade value in mixed case, and Upgrade inside a Connection list. The protocol and
  // extension requests get no headers in the reply, which is the same as kSwitching.
  mixed.send(
      "GET /WS HTTP/1.1\r\nhost: x\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n"
      "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
  EXPECT_EQ(mixed.readHead(), kSwitching);
}

TEST_F(WebSocketWire, MessagesPingAndCloseEcho) {
  start();
  // After the masked text, an unmasked text is still taken. A text message is split over three
  // frames with its two-byte character cut in half, and a ping sits between the fragments. Then
  // come a binary message and an empty text.
  auto client = open(frame(0x81, "abc") + frame(0x81, "unmasked", false) + frame(0x01, "a\xC3") + frame(0x89, "p!?") +
                     frame(0x00, "\xA9") + frame(0x80, "z") + frame(0x82, "\x01\x02"s) + frame(0x81, ""));
  // The pong (opcode 0x8A) repeats the ping's payload and is the first thing the server sends.
  EXPECT_EQ(client->read(5), "\x8A\x03p!?");
  client->send(frame(0x88, "\x03\xE8" "bye"));
  // The close code bytes (1000, as the expected CloseMessage shows) and the reason are echoed
  // unmasked.
  EXPECT_EQ(client->readAll(), "\x88\x05\x03\xE8" "bye");
  auto messages = messagesOnceEnded();
  std::vector<WebSocketMessage> expected = {TextMessage{"abc"},     TextMessage{"unmasked"},
                                            TextMessage{"a\xC3\xA9z"}, BinaryMessage{{1, 2}},
                                            TextMessage{""},        CloseMessage{1000, "bye"}};
  EXPECT_EQ(messages, expected);
}

TEST_F(WebSocketWire, CloseWithoutPayloadEchoedEmpty) {
  start();
  auto client = open(frame(0x88, ""));
  EXPECT_EQ(client->readAll(), "\x88\x00"s);
  // An empty close is recorded as 1005 "No Status Received" and answered with an empty close.
  EXPECT_EQ(messagesOnceEnded(), (std::vector<WebSocketMessage>{CloseMessage{1005, "No Status Received"}}));
}

TEST_F(WebSocketWire, ProtocolErrorsClose1002AfterKeepingEarlierMessages) {
  // The limits used here are frames of up to 200 payload bytes and messages of up to 300.
  start({.requestHead = 16384, .framePayload = 200, .message = 300, .queuedMessages = 1024});
  std::string cases[] = {
      frame(0x81, "\xC3\x28"),          // not UTF-8
      frame(0x80, "x"),                 // continuation with nothing started
      frame(0x89, std::string(126, 'p')),  // ping too long
      frame(0x09, "p"),                 // ping without FIN
      frame(0x83, "x"),                 // opcode 3
      frame(0x81, std::string(201, 'a')),  // frame cap
      frame(0x01, std::string(200, 'a')) + frame(0x80, std::string(101, 'a')),  // message cap
  };
  int connections = 0;
  for (const auto& bad : cases) {
    SCOPED_TRACE(::testing::PrintToString(bad.substr(0, 4)));
    // Each bad frame is preceded by "before" and followed by "after" on a fresh connection.
    auto client = open(frame(0x81, "before") + bad + frame(0x81, "after"));
    EXPECT_EQ(client->readAll(), kProtocolError);
    ++connections;
    auto messages = messagesOnceEnded(connections);
    // seen collects messages from every connection, so back() is the newest one's last: "before"
    // is kept and "after" never arrives.
    EXPECT_EQ(messages.back(), WebSocketMessage(TextMessage{"before"}));
  }
}

// Numbered text messages of `size` bytes, as frames.
std::string numberedTexts(int count, std::size_t size) {
  std::string frames;
  for (int i = 0; i < count; ++i) {
    // Each text starts with its index and is padded with dots, so a check on "<i>." tells 1 from
    // 10.
    std::string text = std::to_string(i);
    text.resize(size, '.');
    frames += frame(0x81, text);
  }
  return frames;
}

void expectNumberedInOrder(const std::vector<WebSocketMessage>& messages, int count) {
  // count texts are expected, plus the closing message.
  ASSERT_EQ(messages.size(), std::size_t(count) + 1);
  for (int i = 0; i < count; ++i) {
    auto* text = std::get_if<TextMessage>(&messages[std::size_t(i)]);
    ASSERT_TRUE(text && text->text.starts_with(std::to_string(i) + ".")) << i;
  }
  EXPECT_EQ(messages.back(), WebSocketMessage(CloseMessage{1000, ""}));
}

TEST_F(WebSocketWire, ClientThatOutsendsItsQueueIsSlowedNotClosedAndEveryMessageArrivesInOrder) {
  struct Case {
    const char* bound;
    std::size_t messages, bytes;
  } cases[] = {{"4 messages", 4, 1 << 20}, {"2000 bytes", 1024, 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    seen = std::make_shared<Seen>();
    start({.requestHead = 16384, .framePayload = 1024, .message = 1024, .queuedMessages = c.messages,
           .queuedBytes = c.bytes});
    seen->update([&] { seen->gateOpen = false; });
    // 4096-byte socket buffers make TCP push back after a few frames.
    auto client = open("", 4096);
    const int count = 3000;
    const std::string frames = numberedTexts(count, 500);
    // The handler takes nothing: the server stops reading, so TCP stops the
    // client long before all of it is sent.
    const std::size_t sent = client->sendUntilBlocked(frames, std::chrono::milliseconds(300));
    EXPECT_LT(sent, frames.size() / 2);
    {
      std::lock_guard lock(seen->mutex);
      ASSERT_EQ(seen->clients.size(), 1u);
      // clients[0].size() is the number of messages queued and not taken, which must stay within
      // both bounds.
      EXPECT_LE(seen->clients[0].size(), c.messages);
      EXPECT_LE(seen->clients[0].size() * 500, c.bytes);
    }
    seen->update([&] { seen->gateOpen = true; });
    client->send(std::string_view(frames).substr(sent));
    client->send(frame(0x88, "\x03\xE8"));
    // Nothing but the echo of the client's close comes back, so the server sent no close of its
    // own while it held the client back.
    EXPECT_EQ(client->readAll(), "\x88\x02\x03\xE8") << "no close but the echo";
    expectNumberedInOrder(messagesOnceEnded(), count);
    // The server is reset inside the loop so the next case's start can make a new one, with a
    // fresh Seen.
    server.reset();
  }
}

TEST_F(WebSocketWire, PingFloodFromAPeerThatReadsNothingStaysUnderTheOutputBoundThenIsClosed) {
  Limits limits;
  limits.pendingOutput = 1024;
  limits.stalledOutputTimeout = std::chrono::seconds(1);
  start(limits);
  auto client = open(frame(0x81, "before"), 4096);
  std::string pings;
  for (int i = 0; i < 100000; ++i) pings += frame(0x89, std::string(120, 'p'));
  // The peer never reads, so pongs pile up in the server. Each 120-byte ping brings back a
  // 122-byte unmasked pong.
  const std::size_t sent = client->sendUntilBlocked(pings, std::chrono::milliseconds(300));
  EXPECT_LT(sent, pings.size() / 2);
  // The pongs waiting in the server: at most the bound and one batch being
  // written, beside the read buffer and the one text message.
  EXPECT_LE(server->server().heldBytes(), 2 * (limits.pendingOutput + 122) + 4096 + 64);
  // It took nothing for the stalled-output time-out: the server closes the
  // connection, and what the client sent before is kept.
  EXPECT_EQ(messagesOnceEnded(), (std::vector<WebSocketMessage>{TextMessage{"before"}}));
}

TEST_F(WebSocketWire, ConnectionThatWouldPassTheServerBudgetWaitsWhileOthersAreServed) {
  Limits limits;
  limits.framePayload = limits.message = 64 * 1024;
  limits.serverBudget = 256 * 1024;
  limits.connections = 4;
  start(limits);
  seen->update([&] { seen->gateOpen = false; });
  auto greedy = open("", 4096);
  const int count = 40;
  // The 40 texts of 60 KiB make about 2.4 MB, far more than the 256 KiB budget.
  const std::string frames = numberedTexts(count, 60 * 1024);
  const std::size_t sent = greedy->sendUntilBlocked(frames, std::chrono::milliseconds(300));
  EXPECT_LT(sent, frames.size() / 2);
  EXPECT_LE(server->server().heldBytes(), limits.serverBudget);

  // Meanwhile a new client is read and answered.
  auto other = open(frame(0x81, "other"));
  // (Polled: a stream taking a message in tells the fixture nothing.)
  bool otherReceived = false;
  for (int i = 0; i < 2000 && !otherReceived; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(seen->mutex);
    // A size of 1 means the second connection's message is queued, even though the shut gate keeps
    // it from being taken.
    otherReceived = seen->clients.size() == 2 && seen->clients[1].size() == 1;
  }
  EXPECT_TRUE(otherReceived);
  Client plain(server->port());
  plain.send("GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n");
  // A plain HTTP request is answered too, while the greedy connection is still held.
  EXPECT_EQ(plain.readAll(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_LE(server->server().heldBytes(), limits.serverBudget);

  other->send(frame(0x88, ""));
  EXPECT_EQ(other->readAll(), "\x88\x00"s);
  seen->update([&] { seen->gateOpen = true; });
  greedy->send(std::string_view(frames).substr(sent));
  greedy->send(frame(0x88, "\x03\xE8"));
  EXPECT_EQ(greedy->readAll(), "\x88\x02\x03\xE8");
  // Two ended streams means the greedy connection and the other one have both finished.
  ASSERT_TRUE(seen->waitFor([&] { return seen->streamsEnded == 2; }));
  std::vector<WebSocketMessage> greedyMessages;
  {
    std::lock_guard lock(seen->mutex);
    for (auto& m : seen->messages) {
      // The other connection's text and its 1005 close are filtered out, leaving only the greedy
      // connection's messages.
      if (m != WebSocketMessage(TextMessage{"other"}) && m != WebSocketMessage(CloseMessage{1005, "No Status Received"}))
        greedyMessages.push_back(m);
    }
  }
  expectNumberedInOrder(greedyMessages, count);
}

TEST_F(WebSocketWire, QuietWebSocketOutlivesTheHttpTimeOuts) {
  Limits limits;
  limits.headTimeout = limits.keepAliveTimeout = std::chrono::milliseconds(300);
  start(limits);
  auto client = open();
  // One second is over three times both HTTP time-outs, yet the connection is still open
  // afterwards.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  client->send(frame(0x89, "still"));
  EXPECT_EQ(client->read(7), "\x8A\x05still");
  client->send(frame(0x88, ""));
  EXPECT_EQ(client->readAll(), "\x88\x00"s);
}

TEST_F(WebSocketWire, PingAnsweredWhileTheHandlerIsBusy) {
  start();
  seen->update([&] { seen->gateOpen = false; });
  auto client = open(frame(0x81, "waiting") + frame(0x89, "abc"));
  // The pong comes back even though the handler has not taken the text message sent before the
  // ping.
  EXPECT_EQ(client->read(5), "\x8A\x03" "abc");
  seen->update([&] { seen->gateOpen = true; });
  client->send(frame(0x88, ""));
  EXPECT_EQ(client->readAll(), "\x88\x00"s);
  EXPECT_EQ(messagesOnceEnded()[0], WebSocketMessage(TextMessage{"waiting"}));
}

TEST_F(WebSocketWire, DisconnectionMidFrameIsQuiet) {
  start();
  {
    // The five bytes of the cut frame are its two header bytes and three of its four key bytes.
    auto client = open(frame(0x81, "one") + frame(0x81, "two") + frame(0x81, "partial").substr(0, 5));
    client->shutdownSending();
    // The server closes without sending a close frame.
    EXPECT_EQ(client->readAll(), "");
  }
  // No close message is recorded, only the two complete texts.
  EXPECT_EQ(messagesOnceEnded(), (std::vector<WebSocketMessage>{TextMessage{"one"}, TextMessage{"two"}}));
}

TEST_F(WebSocketWire, OutgoingMessagesAreCutIntoFrames) {
  start({}, 4);
  auto client = open(frame(0x81, "echo:abcdefghij"));
  // With frameSize 4, the 10-byte echo becomes an unfinished text frame, a continuation frame, and
  // a final continuation with FIN set. All three are unmasked.
  EXPECT_EQ(client->read(16), "\x01\x04" "abcd" "\x00\x04" "efgh" "\x80\x02" "ij"s);
  client->send(frame(0x88, ""));
  EXPECT_EQ(client->readAll(), "\x88\x00"s);
}

// Makes its streams only after the server's handler time-out.
struct LateHandler {
  std::shared_ptr<Seen> seen;

  asio::awaitable<WebSocketStream> makeMessageStream(WebSocketStream client) const {
    // It waits 400 ms, well past the 100 ms handler time-out the test sets.
    asio::steady_timer late(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
    co_await late.async_wait(asio::use_awaitable);
    WebSocketStream outgoing;
    // A count is made only if the client stream has already ended when outgoing is terminated.
    outgoing.setOnTermination([s = seen, client] { s->update([&] { s->streamsEnded += client.ended() ? 1 : 0; }); });
    co_return outgoing;
  }
};

TEST(WebSocketWireTimeOut, LateUpgradeIsAnswered500AndItsStreamsEndOnceMade) {
  auto seen = std::make_shared<Seen>();
  ServerSettings settings;
  settings.eventPool = std::make_shared<EventPool>(1);
  settings.handlerTimeout = std::chrono::milliseconds(100);
  TestServer server(settings, [handler = LateHandler{seen}](Server& s) -> asio::awaitable<void> {
    std::set<std::string> methods{"GET"};
    co_await s.addRoute(Route("GET /ws"), WebSocketUpgradeHandler(handler, 16384, methods));
  });
  Client client(server.port());
  client.send(kUpgrade + "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The late upgrade gets a 500, which repeats Connection: Upgrade. The next request is still read
  // as HTTP and gets a 404 before the close.
  EXPECT_EQ(client.readAll(),
            "HTTP/1.1 500 Internal Server Error\r\nConnection: Upgrade\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
      << "the connection goes on as HTTP while the handler is still at work";
  EXPECT_TRUE(seen->waitFor([&] { return seen->streamsEnded == 1; })) << "both streams end once made";
}

TEST_F(WebSocketWire, StoppingTheServerEndsOpenConnections) {
  start();
  auto client = open(frame(0x81, "kept"));
  EXPECT_TRUE(seen->waitFor([&] { return seen->messages.size() == 1; }));
  // Destroying the server closes the open connection without a close frame, so readAll gets
  // nothing.
  server.reset();
  EXPECT_EQ(client->readAll(), "");
  EXPECT_EQ(messagesOnceEnded(), (std::vector<WebSocketMessage>{TextMessage{"kept"}}));
}

}  // namespace
}  // namespace quillmere::http
