// The WebSocket upgrade and frames over a real socket.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "TestServer.h"

namespace quillmere::http {
namespace {

using namespace std::literals;
using testing::Client;
using testing::TestServer;

// What the message handler saw on one server.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WebSocketMessage> messages;
  int streamsEnded = 0;
  int terminations = 0;
  bool gateOpen = true;

  template <class P>
  bool waitFor(P predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return predicate(); });
  }
  void update(auto f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
};

// Records every client message; a text "echo:<x>" is sent back as <x>.
// While the gate is shut it takes no message.
asio::awaitable<void> consume(std::shared_ptr<Seen> s, WebSocketStream client, WebSocketStream outgoing) {
  while (true) {
    {
      std::unique_lock lock(s->mutex);
      s->changed.wait(lock, [&] { return s->gateOpen; });
    }
    auto message = co_await client.next();
    if (!message) break;
    if (auto* text = std::get_if<TextMessage>(&*message); text && text->text.starts_with("echo:"))
      outgoing.push(TextMessage{text->text.substr(5)});
    s->update([&] { s->messages.push_back(std::move(*message)); });
  }
  s->update([&] { ++s->streamsEnded; });
  outgoing.finish();
}

struct RecordingHandler {
  std::shared_ptr<Seen> seen;
  asio::thread_pool::executor_type executor;

  asio::awaitable<WebSocketStream> makeMessageStream(WebSocketStream client) const {
    WebSocketStream outgoing;
    asio::co_spawn(executor, consume(seen, client, outgoing), asio::detached);
    outgoing.setOnTermination([s = seen] { s->update([&] { ++s->terminations; }); });
    co_return outgoing;
  }
};

std::string frame(std::uint8_t first, std::string_view payload, bool masked = true) {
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

const std::string kProtocolError = "\x88\x10\x03\xEAProtocol Error";
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nSec-WebSocket-Accept: "
    "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n";

class WebSocketWire : public ::testing::Test {
 protected:
  asio::thread_pool handlerPool{2};
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<TestServer> server;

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
  std::unique_ptr<Client> open(std::string after = "") {
    auto client = std::make_unique<Client>(server->port());
    client->send(kUpgrade + after);
    EXPECT_EQ(client->readHead(), kSwitching);
    return client;
  }

  std::vector<WebSocketMessage> messagesOnceEnded(int streams = 1) {
    EXPECT_TRUE(seen->waitFor([&] { return seen->streamsEnded >= streams && seen->terminations >= streams; }));
    std::lock_guard lock(seen->mutex);
    return seen->messages;
  }

  void TearDown() override {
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
    client.send("GET /ws HTTP/1.1\r\n" + c.headers + "\r\nGET /ws HTTP/1.1\r\nConnection: close\r\n\r\n");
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
  mixed.send(
      "GET /WS HTTP/1.1\r\nhost: x\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n"
      "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
  EXPECT_EQ(mixed.readHead(), kSwitching);
}

TEST_F(WebSocketWire, MessagesPingAndCloseEcho) {
  start();
  auto client = open(frame(0x81, "abc") + frame(0x81, "unmasked", false) + frame(0x01, "a\xC3") + frame(0x89, "p!?") +
                     frame(0x00, "\xA9") + frame(0x80, "z") + frame(0x82, "\x01\x02"s) + frame(0x81, ""));
  EXPECT_EQ(client->read(5), "\x8A\x03p!?");
  client->send(frame(0x88, "\x03\xE8" "bye"));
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
  EXPECT_EQ(messagesOnceEnded(), (std::vector<WebSocketMessage>{CloseMessage{1005, "No Status Received"}}));
}

TEST_F(WebSocketWire, ProtocolErrorsClose1002AfterKeepingEarlierMessages) {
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
    auto client = open(frame(0x81, "before") + bad + frame(0x81, "after"));
    EXPECT_EQ(client->readAll(), kProtocolError);
    ++connections;
    auto messages = messagesOnceEnded(connections);
    EXPECT_EQ(messages.back(), WebSocketMessage(TextMessage{"before"}));
  }
}

TEST_F(WebSocketWire, QueueCapCloses1002AndQueuedMessagesStillArrive) {
  start({.requestHead = 16384, .framePayload = 1024, .message = 1024, .queuedMessages = 3});
  seen->update([&] { seen->gateOpen = false; });
  std::string frames;
  for (int i = 0; i < 5; ++i) frames += frame(0x81, std::to_string(i));
  auto client = open(frames);
  EXPECT_EQ(client->readAll(), kProtocolError);
  seen->update([&] { seen->gateOpen = true; });
  // The handler may have taken one before the gate shut; at least three
  // arrive, in order, and nothing after the cap was passed.
  auto messages = messagesOnceEnded();
  ASSERT_GE(messages.size(), 3u);
  ASSERT_LE(messages.size(), 4u);
  for (std::size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(messages[i], WebSocketMessage(TextMessage{std::to_string(i)}));
}

TEST_F(WebSocketWire, PingAnsweredWhileTheHandlerIsBusy) {
  start();
  seen->update([&] { seen->gateOpen = false; });
  auto client = open(frame(0x81, "waiting") + frame(0x89, "abc"));
  EXPECT_EQ(client->read(5), "\x8A\x03" "abc");
  seen->update([&] { seen->gateOpen = true; });
  client->send(frame(0x88, ""));
  EXPECT_EQ(client->readAll(), "\x88\x00"s);
  EXPECT_EQ(messagesOnceEnded()[0], WebSocketMessage(TextMessage{"waiting"}));
}

TEST_F(WebSocketWire, DisconnectionMidFrameIsQuiet) {
  start();
  {
    auto client = open(frame(0x81, "one") + frame(0x81, "two") + frame(0x81, "partial").substr(0, 5));
    client->shutdownSending();
    EXPECT_EQ(client->readAll(), "");
  }
  EXPECT_EQ(messagesOnceEnded(), (std::vector<WebSocketMessage>{TextMessage{"one"}, TextMessage{"two"}}));
}

TEST_F(WebSocketWire, OutgoingMessagesAreCutIntoFrames) {
  start({}, 4);
  auto client = open(frame(0x81, "echo:abcdefghij"));
  EXPECT_EQ(client->read(16), "\x01\x04" "abcd" "\x00\x04" "efgh" "\x80\x02" "ij"s);
  client->send(frame(0x88, ""));
  EXPECT_EQ(client->readAll(), "\x88\x00"s);
}

TEST_F(WebSocketWire, StoppingTheServerEndsOpenConnections) {
  start();
  auto client = open(frame(0x81, "kept"));
  EXPECT_TRUE(seen->waitFor([&] { return seen->messages.size() == 1; }));
  server.reset();
  EXPECT_EQ(client->readAll(), "");
  EXPECT_EQ(messagesOnceEnded(), (std::vector<WebSocketMessage>{TextMessage{"kept"}}));
}

}  // namespace
}  // namespace quillmere::http
