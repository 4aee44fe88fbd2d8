// The loopback audio host that the player's and the helper's tests and
// benchmarks rely on: what each kind of reply puts on the wire.
#include "tests/platform/media/AudioHost.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <string>
#include <system_error>

#include "tests/platform/media/RecordingSinks.h"

using asio::ip::tcp;
using quillmere::testing::AudioHost;
using quillmere::testing::Reply;
using quillmere::testing::waitFor;
using namespace std::chrono_literals;

namespace {

// Holds every byte the host sent. end is empty when reading stopped because nothing came for the
// quiet time.
struct Received {
  std::string bytes;
  std::error_code end;  // how reading ended
};

// Sends a GET of target and reads until the host ends the connection or
// nothing more comes for `quiet`.
Received fetch(AudioHost& host, const std::string& target, std::chrono::milliseconds quiet = 300ms) {
  // Uses its own io_context with a blocking connect and write. Reads are then non-blocking and
  // polled every 5 ms, so a connection the host leaves open ends the loop after quiet instead of
  // hanging.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), host.port()});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  Received received;
  socket.non_blocking(true);
  auto lastByte = std::chrono::steady_clock::now();
  for (;;) {
    char buffer[256];
    std::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(buffer), error);
    // would_block means no data yet. The quiet time counts from the last byte received, or from
    // the start when none came.
    if (error == asio::error::would_block) {
      if (std::chrono::steady_clock::now() - lastByte > quiet) break;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    // Any other error, such as end of file or a reset, means the host ended the connection; it is
    // kept so the test can check which.
    if (error) {
      received.end = error;
      break;
    }
    received.bytes.append(buffer, n);
    lastByte = std::chrono::steady_clock::now();
  }
  return received;
}

TEST(AudioHostTest, EachKindOfReplyPutsWhatItSaysOnTheWire) {
  AudioHost host;
  const std::string body(1000, 'x');
  // This is the head the host writes for a 200 with a length; 1000 matches the body above.
  const std::string head200 = "HTTP/1.1 200 OK\r\nContent-Type: audio/mp4\r\nContent-Length: 1000\r\n\r\n";
  host.serve("/v2/fi/", Reply::file(body));
  // Overrides "/v2/fi/" for this one target only.
  host.serve("/v2/fi/special.m4a", Reply::error(500));  // the longest prefix wins
  host.serve("/v2/dr/", Reply::dribble(body, 100, 10ms));
  host.serve("/v2/st/", Reply::stall(body, 10));
  host.serve("/v2/si/", Reply::silence());
  host.serve("/v2/re/", Reply::reset());
  host.serve("/v2/rb/", Reply::reset(body, 10));
  Reply unannounced = Reply::file(body);
  unannounced.announceLength = false;
  host.serve("/v2/nl/", unannounced);

  struct Case {
    std::string target;
    std::string bytes;
    bool endsConnection;  // the host ends it (else it stays open, quiet)
    bool reset;
  };
  // Each case gives a target, the exact bytes expected, whether the host ends the connection, and
  // whether it does so by reset. Errors carry Content-Length 0 and no content type. Stall and
  // silence stay open, so their end is empty. The unannounced file ends with a normal close.
  const Case cases[] = {
      {"/v2/fi/a.m4a", head200 + body, false, false},
      {"/v2/fi/special.m4a", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false, false},
      {"/v2/zz/a.m4a", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, false},
      {"/v2/dr/a.m4a", head200 + body, false, false},
      {"/v2/st/a.m4a", head200 + body.substr(0, 10), false, false},
      {"/v2/si/a.m4a", "", false, false},
      {"/v2/re/a.m4a", "", true, true},
      {"/v2/nl/a.m4a", "HTTP/1.1 200 OK\r\nContent-Type: audio/mp4\r\nConnection: close\r\n\r\n" + body, true, false},
  };
  for (const auto& c : cases) {
    const auto received = fetch(host, c.target);
    EXPECT_EQ(received.bytes, c.bytes) << c.target;
    EXPECT_EQ(bool(received.end), c.endsConnection) << c.target << ": " << received.end.message();
    if (c.reset) {
      EXPECT_EQ(received.end, asio::error::connection_reset) << c.target;
    }
  }
  // Reset after part of the body: the client may or may not get those
  // bytes before the reset, but the connection always ends in one.
  EXPECT_EQ(fetch(host, "/v2/rb/a.m4a").end, asio::error::connection_reset);
  // The eight cases plus the partial reset make nine requests, counting the one that matched no
  // rule.
  EXPECT_EQ(host.requestCount(), std::size(cases) + 1);
  // Fewer than kRecordedTargets requests were made, so the first one is still recorded.
  EXPECT_EQ(host.targets().front(), "/v2/fi/a.m4a");
}

TEST(AudioHostTest, CountsConnectionsAndTheAnswersStillUnderWay) {
  AudioHost host;
  // Two bytes of "abcdef" go out after a head announcing six, then nothing, so this answer stays
  // under way until the client closes.
  host.serve("/v2/st/", Reply::stall("abcdef", 2));
  host.serve("/v2/ok/", Reply::file("abcdef"));
  asio::io_context io;
  tcp::socket stalled(io);
  stalled.connect({asio::ip::make_address("127.0.0.1"), host.port()});
  asio::write(stalled, asio::buffer(std::string("GET /v2/st/a.m4a HTTP/1.1\r\n\r\n")));
  // The count rises only once the host has read the request and begun answering, so the test polls
  // rather than checking at once.
  ASSERT_TRUE(waitFor([&] { return host.answersInProgress("/v2/st/") == 1; }));

  // Two requests on one kept-alive connection.
  tcp::socket kept(io);
  kept.connect({asio::ip::make_address("127.0.0.1"), host.port()});
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: audio/mp4\r\nContent-Length: 6\r\n\r\nabcdef";
  // Reads exactly the answer's length because the connection stays open. The second request on the
  // same socket shows it was kept alive.
  for (int i = 0; i < 2; ++i) {
    asio::write(kept, asio::buffer(std::string("GET /v2/ok/a.m4a HTTP/1.1\r\n\r\n")));
    std::string got(answer.size(), '\0');
    asio::read(kept, asio::buffer(got));
    EXPECT_EQ(got, answer);
  }
  // One connection for the stalled socket and one for the kept socket, which carried both
  // requests.
  EXPECT_EQ(host.connectionsAccepted(), 2u);
  EXPECT_EQ(host.openConnections(), 2u);
  // The count drops only after the host's last write completes, which can come after the client
  // has read the bytes, hence the wait.
  EXPECT_TRUE(waitFor([&] { return host.answersInProgress("/v2/ok/") == 0; })) << "both answers complete";
  EXPECT_EQ(host.answersInProgress("/v2/st/"), 1u) << "still stalled";

  stalled.close();
  kept.close();
  // Closing makes the host's pending reads fail. That ends the stalled answer and both serve
  // coroutines.
  EXPECT_TRUE(waitFor([&] { return host.openConnections() == 0 && host.answersInProgress("/v2/st/") == 0; }));
}

}  // namespace
