/*
 * Tests AudioServer end to end over a real loopback connection to port 11080, with the test thread
 * running the app main loop and a client thread sending requests. Server state such as the player
 * and the stored task is read or changed only on the main thread through onMain, and waitFor polls
 * for effects that arrive later, such as an audio host fetch or sink buffers. Most tests build the
 * server from an AudioHost serving a fixture plus recording sinks. start runs before the loop, and
 * stopAndWait runs inside the client so the task can end while the loop still runs.
 */
#include "helper/AudioServer.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/app/MainThread.h"
#include "tests/platform/media/AudioHost.h"
#include "tests/platform/media/RecordingSinks.h"

namespace app = quillmere::app;
namespace helper = quillmere::helper;
using asio::ip::tcp;
using quillmere::testing::AudioHost;
using quillmere::testing::fixture;

namespace {

// Compared byte for byte with the whole answer, so any change to the server's headers must be made
// here too; Content-Length 2 matches the body "OK", which is how roundTrip knows to read two bytes
// after the head.
const std::string kOk = "HTTP/1.1 200 OK\r\nCache-Control: no-store, must-revalidate\r\nContent-Length: 2\r\n\r\nOK";
// A zero Content-Length makes roundTrip stop right after the head.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

using Sinks = quillmere::testing::RecordingSinks;
using quillmere::testing::waitFor;

// Runs fn on the main thread from the test's client thread and waits for it.
template <class F>
auto onMain(F fn) {
  using Result = decltype(fn());
  // The lambda captures done and fn by reference, which holds because get() below blocks this
  // thread until the main thread has set the value.
  std::promise<Result> done;
  app::asyncRunOnMainThread(
      [&] {
        // if constexpr is needed because set_value(fn()) does not compile when fn returns void.
        if constexpr (std::is_void_v<Result>) {
          fn();
          done.set_value();
        } else {
          done.set_value(fn());
        }
      },
      [](std::exception_ptr) {});
  // Returns fn's result by value, for example the player pointer or a copy of the stored task.
  return done.get_future().get();
}

// Runs client on a thread of its own while this thread runs the main loop.
void withMainLoop(const std::function<void()>& client) {
  // client is captured by reference, which stays valid because the thread is joined below.
  std::thread clientThread([&] {
    client();
    // Also runs when an ASSERT inside client fails, since the ASSERT returns only from client, so
    // the loop always ends.
    app::quitMainLoop();
  });
  // Blocks this thread; the onMain calls made by the client are served only while this loop runs.
  app::runMainLoop();
  clientThread.join();
}

tcp::socket connectToServer(asio::io_context& io) {
  tcp::socket socket(io);
  // The throwing overload of connect, so a refused connection ends the test with an exception.
  socket.connect({asio::ip::make_address("127.0.0.1"), 11080});
  return socket;
}

bool waitUntilListening() {
  return waitFor([] {
    asio::io_context io;
    tcp::socket socket(io);
    std::error_code error;
    // The error_code overload turns a refused connection into false, so waitFor retries instead of
    // throwing; each attempt opens and at once drops a connection of its own.
    socket.connect({asio::ip::make_address("127.0.0.1"), 11080}, error);
    return !error;
  });
}

// Starts server, then runs client as withMainLoop does once the port accepts
// connections.
void withListeningServer(const std::shared_ptr<helper::AudioServer>& server, const std::function<void()>& client) {
  server->start();
  withMainLoop([&] {
    // If the port never accepts, the failed ASSERT returns from this lambda before client runs,
    // and withMainLoop still quits the loop.
    ASSERT_TRUE(waitUntilListening());
    client();
  });
}

// Stops the server on the main thread and waits until its task has ended
// (the port is free again).
void stopAndWait(const std::shared_ptr<helper::AudioServer>& server) {
  auto task = onMain([&] {
    // The task is copied before stop because stop clears the stored optional, as the next check
    // shows; the copy is what is then polled.
    auto stored = *server->serverTask();
    server->stop();
    EXPECT_FALSE(server->serverTask().has_value());
    return stored;
  });
  EXPECT_TRUE(waitFor([&] { return task.isFinished(); }));
}

// Sends one request and reads one answer (head and Content-Length body).
std::string roundTrip(tcp::socket& socket, const std::string& request) {
  asio::write(socket, asio::buffer(request));
  std::string data;
  // read_until returns the offset just past the blank line, and data may already hold body bytes
  // past that offset.
  const auto headEnd = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n");
  std::size_t length = 0;
  const auto at = data.find("Content-Length: ");
  // A header is counted only if it lies inside the head; 16 is the length of "Content-Length: ",
  // and stoul stops at the "\r".
  if (at != std::string::npos && at < headEnd) length = std::stoul(data.substr(at + 16));
  // Reads only the missing body bytes: if kOk's head arrived with one body byte, then headEnd + 2
  // - size is 1 more byte.
  if (data.size() < headEnd + length) asio::read(socket, asio::dynamic_buffer(data), asio::transfer_exactly(headEnd + length - data.size()));
  return data;
}

std::string get(const std::string& target) {
  asio::io_context io;
  auto socket = connectToServer(io);
  // Each call opens a fresh connection and sends one request.
  return roundTrip(socket, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:11080\r\n\r\n");
}

TEST(AudioServerTest, PlayRouteAnswersOkAndPlaysTheHashFromTheAudioHost) {
  AudioHost host("/v2/ab/cdef.m4a", fixture("tone.m4a"));
  Sinks sinks;
  auto server = std::make_shared<helper::AudioServer>(helper::PlaybackSettings{host.baseUrl(), sinks.factory()});
  struct Case {
    std::string target;
    std::string answer;
    std::string fetched;  // what the audio host is asked for; empty: nothing plays
  };
  // The first two characters of the decoded hash are the folder and the rest is the file name, so
  // "abcdef" is fetched as /v2/ab/cdef.m4a and "été" as /v2/%C3%A9t/%C3%A9.m4a.
  const Case cases[] = {
      {"/audio/play/abcdef", kOk, "/v2/ab/cdef.m4a"},
      {"/AUDIO/Play/Abc", kOk, "/v2/Ab/c.m4a"},
      {"/audio/play/ab", kOk, "/v2/ab/.m4a"},
      {"/audio/play/abc/", kOk, "/v2/ab/c.m4a"},
      {"/audio/play/%C3%A9t%C3%A9", kOk, "/v2/%C3%A9t/%C3%A9.m4a"},
      {"/audio/play/%2E%2Eabc", kOk, ""},  // its folder would be the parent of v2/
      {"/audio/play/a%3Fb%23c", kOk, "/v2/a%3F/b%23c.m4a"},
      // The NUL stays in the URL (never /v2/ab/.m4a), which then does not
      // parse: nothing plays.
      {"/audio/play/ab%00cd", kOk, ""},
      {"/audio/play/a", kOk, ""},
      {"/audio/play/", kNotFound, ""},
      {"/audio/play", kNotFound, ""},
      {"/audio/play/a/b", kNotFound, ""},
  };
  // Captured so the test can check that serving and stopping print nothing.
  testing::internal::CaptureStdout();
  withListeningServer(server, [&] {
    for (const auto& c : cases) {
      const auto requestsBefore = host.targets().size();
      // Taken before the request so a play that creates no player leaves the pointer unchanged.
      const auto* playerBefore = onMain([&] { return server->player(); });
      EXPECT_EQ(get(c.target), c.answer) << c.target;
      if (c.fetched.empty()) {
        EXPECT_EQ(onMain([&] { return server->player(); }), playerBefore) << c.target << " plays nothing";
      } else {
        // The fetch happens after the answer is sent, so this waits for one request more than
        // before.
        ASSERT_TRUE(host.waitForRequests(requestsBefore + 1)) << c.target;
        EXPECT_EQ(host.targets().back(), c.fetched) << c.target;
      }
    }
    stopAndWait(server);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "stopping writes nothing";
}

TEST(AudioServerTest, SecondPlayReplacesTheFirstPlayerWhoseSoundStopsAtOnce) {
  AudioHost host("/v2/ab/cdef.m4a", fixture("tone.m4a"));
  // Sinks render in real time here, unlike the default used by the other tests.
  Sinks sinks(/*sync=*/true);  // in real time, so the first sound still plays when the second play comes
  auto server = std::make_shared<helper::AudioServer>(helper::PlaybackSettings{host.baseUrl(), sinks.factory()});
  withListeningServer(server, [&] {
    // Each play has a sink of its own.
    const auto sinkOfPlayer = [&]() -> Sinks::Sink& { return sinks.of(onMain([&] { return server->player()->sink(); })); };
    EXPECT_EQ(get("/audio/play/abcdef"), kOk);
    auto& first = sinkOfPlayer();
    // Makes sure the first sound is really playing before the second play arrives.
    ASSERT_TRUE(waitFor([&] { return first.buffers > 0; })) << "the served audio is decoded and played";
    EXPECT_EQ(get("/audio/play/abcdef"), kOk);
    auto& second = sinkOfPlayer();
    ASSERT_NE(&second, &first);
    // Checked with no wait, so the first sink must already be in NULL once the second player is
    // visible.
    EXPECT_EQ(first.state(), GST_STATE_NULL) << "the first player is stopped at once";
    EXPECT_TRUE(waitFor([&] { return second.buffers > 0; })) << "the second player plays";
    EXPECT_TRUE(host.waitForRequests(2));
    EXPECT_EQ(host.targets(), (std::vector<std::string>{"/v2/ab/cdef.m4a", "/v2/ab/cdef.m4a"}));
    // The timestamp of the first sound's last buffer must come before that of the second sound's
    // first buffer.
    EXPECT_LT(first.last.load(), second.first.load()) << "the two sounds do not overlap";
    stopAndWait(server);
  });
}

TEST(AudioServerTest, PreparingToPlayLoadsThePlayerOffTheMainThreadOnlyWhenThereIsAnAudioBaseUrl) {
  AudioHost host("/v2/ab/cdef.m4a", fixture("tone.m4a"));
  {
    Sinks sinks;
    auto server = std::make_shared<helper::AudioServer>(helper::PlaybackSettings{"", sinks.factory()});
    server->prepareToPlay();
    // Gives any background loading time to happen before the checks show that none did.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(server->output().isWarm()) << "nothing can play, so nothing is loaded";
    EXPECT_EQ(sinks.count(), 0u);
  }
  Sinks sinks;
  auto server = std::make_shared<helper::AudioServer>(helper::PlaybackSettings{host.baseUrl(), sinks.factory()});
  server->prepareToPlay();
  ASSERT_TRUE(waitFor([&] { return server->output().isWarm(); }));
  // Warming the output fetches nothing from the audio host.
  EXPECT_TRUE(host.targets().empty());
  withListeningServer(server, [&] {
    EXPECT_EQ(get("/audio/play/abcdef"), kOk);
    EXPECT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; }));
    stopAndWait(server);
  });
}

TEST(AudioServerTest, WithoutAnAudioBaseUrlEveryPlayAnswersOkAndNothingPlays) {
  Sinks sinks;
  helper::PlaybackSettings playback;
  playback.audioBaseUrl = "";  // as a build without one
  playback.audioSink = sinks.factory();
  auto server = std::make_shared<helper::AudioServer>(playback);
  withListeningServer(server, [&] {
    EXPECT_EQ(get("/audio/play/abcdef"), kOk);
    // With no base URL, no player is ever made.
    EXPECT_EQ(onMain([&] { return server->player(); }), nullptr);
    stopAndWait(server);
  });
  EXPECT_EQ(sinks.count(), 0u);
}

TEST(AudioServerTest, PlayArrivingAfterTheServerIsGoneAnswersOkAndPlaysNothing) {
  AudioHost host("/v2/ab/cdef.m4a", fixture("tone.m4a"));
  Sinks sinks;
  auto server = std::make_shared<helper::AudioServer>(helper::PlaybackSettings{host.baseUrl(), sinks.factory()});
  withListeningServer(server, [&] {
    // Destroying it does not stop its task: the server goes on answering.
    auto task = onMain([&] {
      auto stored = *server->serverTask();
      // The test's only reference is dropped on the main thread, while the task copy is kept for
      // the checks below.
      server.reset();
      return stored;
    });
    EXPECT_EQ(get("/audio/play/abcdef"), kOk);
    EXPECT_FALSE(task.isFinished());
    // The task is cancelled here, and the test waits for it to end, so that the port is freed.
    task.cancel();
    EXPECT_TRUE(waitFor([&] { return task.isFinished(); }));
  });
  EXPECT_EQ(sinks.count(), 0u);
  // The play that came after the server was gone fetched nothing.
  EXPECT_TRUE(host.targets().empty());
}

TEST(AudioServerTest, PortTakenWritesOneLineAndNothingRetries) {
  asio::io_context io;
  // Holding the port first makes the server's launch fail.
  tcp::acceptor squatter(io, {asio::ip::make_address("127.0.0.1"), 11080});
  auto server = std::make_shared<helper::AudioServer>();
  testing::internal::CaptureStdout();
  server->start();
  withMainLoop([&] {
    // A failed launch leaves a stored task that finishes.
    ASSERT_TRUE(waitFor([&] { return onMain([&] { return server->serverTask()->isFinished(); }); }));
    onMain([&] { server->start(); });  // a stored task, even an ended one, is not replaced
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(onMain([&] { return server->serverTask()->isFinished(); }));
  });
  // Exactly one line, so the second start printed nothing more.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to launch audio server: Address already in use\n");
}

// Holds the main thread busy until released, so plays wait for it.
struct MainThreadBlocker {
  std::promise<void> release;
  // Set from inside the main thread's task so the constructor knows the main thread is stuck.
  std::promise<void> blocking;
  MainThreadBlocker() {
    app::asyncRunOnMainThread(
        [this, gate = release.get_future().share()] {
          blocking.set_value();
          gate.wait();
        },
        [](std::exception_ptr) {});
    blocking.get_future().wait();
  }
};

TEST(AudioServerTest, PlayWaitingForABusyMainThreadIsAnswered500AndStillPlaysOnceItIsFree) {
  AudioHost host("/v2/ab/cdef.m4a", fixture("tone.m4a"));
  Sinks sinks;
  auto server = std::make_shared<helper::AudioServer>(helper::PlaybackSettings{host.baseUrl(), sinks.factory()});
  withListeningServer(server, [&] {
    MainThreadBlocker blocker;  // longer than the server's 15-second handler time-out
    // After the handler time-out the server answers 500 with no body, even though the play itself
    // still waits.
    EXPECT_EQ(get("/audio/play/abcdef"), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(sinks.count(), 0u);
    // Releasing the main thread lets the queued play run.
    blocker.release.set_value();
    EXPECT_TRUE(host.waitForRequests(1)) << "the play asked for still happens";
    EXPECT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; }));
    stopAndWait(server);
  });
}

// ---- The WebSocket endpoint, with a raw client ----

std::string frame(std::uint8_t first, const std::string& payload) {
  // The first byte carries FIN and the opcode: 0x81 is text, 0x89 is ping, and 0x83 is opcode 3.
  std::string bytes{static_cast<char>(first)};
  const std::array<std::uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  bytes += static_cast<char>(0x80 | payload.size());  // masked; short payloads only
  bytes.append(key.begin(), key.end());
  // Each payload byte is XORed with key[i % 4]; for example 'a' (0x61) becomes 0x73.
  for (std::size_t i = 0; i < payload.size(); ++i) bytes += static_cast<char>(payload[i] ^ key[i % 4]);
  return bytes;
}

// Reads one unmasked server frame: opcode and payload.
std::pair<int, std::string> readFrame(tcp::socket& socket) {
  std::array<std::uint8_t, 2> head{};
  asio::read(socket, asio::buffer(head));
  // The low seven bits of the second byte give the length, which assumes an unmasked frame under
  // 126 bytes; the low nibble of the first byte gives the opcode, for example 0x8A gives 10.
  std::string payload(head[1] & 0x7F, '\0');
  asio::read(socket, asio::buffer(payload));
  return {head[0] & 0x0F, payload};
}

tcp::socket openWebSocket(asio::io_context& io) {
  auto socket = connectToServer(io);
  // The accept value below follows from this fixed key by the WebSocket handshake rule, so both
  // can be literal strings.
  const auto answer = roundTrip(socket,
                               "GET /audio/ws HTTP/1.1\r\nHost: 127.0.0.1:11080\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n");
  // Header order and the lowercase "upgrade" are compared exactly.
  EXPECT_EQ(answer,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
  return socket;
}

TEST(AudioServerTest, WebSocketAnswersPingsDuringAPlayAndPlaysWhatCameBeforeAProtocolErrorOrADisconnection) {
  AudioHost host("/v2/ab/3.m4a", fixture("tone.m4a"));
  Sinks sinks;
  auto server = std::make_shared<helper::AudioServer>(helper::PlaybackSettings{host.baseUrl(), sinks.factory()});
  // The URL of the server's player.
  const auto playing = [&] {
    return onMain([&] { return server->player() ? server->player()->url() : std::string(); });
  };
  // The newest request the audio host got, when it got any after the first `count`.
  const auto lastFetchedAfter = [&](std::size_t count) {
    const auto targets = host.targets();
    return targets.size() > count ? targets.back() : std::string();
  };
  withListeningServer(server, [&] {
    asio::io_context io;
    {
      // Blocking the main thread first lets the test see that pongs do not wait for it.
      auto blocker = std::make_unique<MainThreadBlocker>();
      auto socket = openWebSocket(io);
      // Three texts in one write: "ab1" would be /v2/ab/1.m4a, but only "ab3" is expected to be
      // kept.
      asio::write(socket, asio::buffer(frame(0x81, "ab1") + frame(0x81, "ab2") + frame(0x81, "ab3")));
      asio::write(socket, asio::buffer(frame(0x89, "xyz")));
      EXPECT_EQ(readFrame(socket), (std::pair<int, std::string>{10, "xyz"})) << "pong while the play waits";
      EXPECT_EQ(sinks.count(), 0u);
      asio::write(socket, asio::buffer(frame(0x83, "")));  // opcode 3: protocol error
      // The close frame carries code 1002 (0x03EA) and a reason, after which the server closes the
      // connection, read below as eof.
      EXPECT_EQ(readFrame(socket), (std::pair<int, std::string>{8, "\x03\xEA" "Protocol Error"}));
      std::error_code end;
      std::array<char, 1> more{};
      asio::read(socket, asio::buffer(more), end);
      EXPECT_EQ(end, asio::error::eof);
      blocker->release.set_value();
      // The audio host serves only /v2/ab/3.m4a, the file of the last text.
      EXPECT_TRUE(waitFor([&] { return playing() == host.baseUrl() + "v2/ab/3.m4a"; })) << "the last play is the one kept";
      EXPECT_TRUE(waitFor([&] { return lastFetchedAfter(0) == "/v2/ab/3.m4a"; }));
    }
    {
      // Recorded so that only fetches made by this block are counted.
      const auto fetchedBefore = host.targets().size();
      auto blocker = std::make_unique<MainThreadBlocker>();
      auto socket = openWebSocket(io);
      asio::write(socket, asio::buffer(frame(0x81, "ab3") + frame(0x81, "ab5")));
      asio::write(socket, asio::buffer(frame(0x89, "")));
      EXPECT_EQ(readFrame(socket), (std::pair<int, std::string>{10, ""}));
      // The queued texts are still played after the client vanishes, and "ab5" is played last.
      socket.close();  // gone without a close frame
      blocker->release.set_value();
      EXPECT_TRUE(waitFor([&] { return playing() == host.baseUrl() + "v2/ab/5.m4a"; })) << "the texts are still played";
      EXPECT_TRUE(waitFor([&] { return lastFetchedAfter(fetchedBefore) == "/v2/ab/5.m4a"; }));
    }
    stopAndWait(server);
  });
}

}  // namespace
