// The server's HTTP answers, byte for byte, over a real socket.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "TestServer.h"

namespace quillmere::http {
namespace {

using testing::Client;
using testing::TestServer;
using namespace std::string_literals;

// The exact answer to a matched play request with no Connection header: the handler's
// Cache-Control header, then the Content-Length of the two-byte body "OK". Header names come out
// sorted, as the header-order case shows.
const std::string kOk = "HTTP/1.1 200 OK\r\nCache-Control: no-store, must-revalidate\r\nContent-Length: 2\r\n\r\nOK";
// The request's Connection value is repeated in the answer, so the Connection header sorts between
// Cache-Control and Content-Length.
const std::string kOkKeepAlive =
    "HTTP/1.1 200 OK\r\nCache-Control: no-store, must-revalidate\r\nConnection: keep-alive\r\nContent-Length: "
    "2\r\n\r\nOK";
// Unmatched requests get this answer: no body, only a zero Content-Length.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
// Malformed heads get this answer, and no later request on that connection is answered.
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
// A play request with the hash "last" that asks the server to close. It is appended to most
// requests so that readAll ends. "last" appearing among the hashes shows the connection stayed
// open long enough to reach it.
const std::string kLast = "GET /audio/play/last HTTP/1.1\r\nConnection: close\r\n\r\n";

// The handlers are static so they can be handed to addRoute as plain functions. They record into
// static state that the test body reads back, since they run on the event pool's threads.
class Wire : public ::testing::Test {
 protected:
  // Guards hashes, because handlers may run on several pool threads at once, as in the four-thread
  // test.
  static std::mutex mutex;
  // Filled by play in arrival order. Tests read it through takeHashes, which also clears it.
  static std::vector<std::string> hashes;
  // Raised by slow only after its timer fires. This shows that a handler the server stopped
  // waiting for still runs to its end.
  static std::atomic<int> lateDone;

  // Swaps the list out under the lock and returns it. The next case then starts from an empty
  // list.
  static std::vector<std::string> takeHashes() {
    std::lock_guard lock(mutex);
    return std::exchange(hashes, {});
  }

  static asio::awaitable<Response> play(Request request) {
    {
      std::lock_guard lock(mutex);
      hashes.emplace_back(request.parameter("hash").value_or("<none>"));
    }
    co_return Response{"HTTP/1.1", 200, "OK", {{"Cache-Control", {"no-store, must-revalidate"}}}, "OK"};
  }
  // Gives mixed-case names, unsorted, and several values under one name. The expected answer shows
  // Set-Cookie split into one line per value, other values joined with ", ", and names sorted with
  // Content-Length added among them.
  static asio::awaitable<Response> headers(Request) {
    co_return Response{"HTTP/1.1",
                       201,
                       "Made",
                       {{"x-small", {"1"}}, {"X-Multi", {"a", "b"}}, {"Set-Cookie", {"c=1", "d=2"}}, {"Alpha", {"z"}}},
                       "body"};
  }
  // Reports how many body bytes the server handed over. For example, the chunked case sends chunks
  // of 5 and 3 bytes and gets "got 8". The 10000-byte body is dropped and gets "got 0".
  static asio::awaitable<Response> bodySize(Request request) {
    co_return Response{"HTTP/1.1", 200, "OK", {}, "got " + std::to_string(request.body.size())};
  }
  // The unreachable co_return makes this a coroutine, so the exception surfaces when the server
  // awaits it, not when the handler is called. The server turns it into a 500.
  static asio::awaitable<Response> fail(Request) {
    throw std::runtime_error("handler failed");
    co_return Response{};
  }
  // Waits 600 ms, longer than the 100 ms handler time-out in the late-handler test. lateDone then
  // shows the handler finished after its 500 had gone out.
  static asio::awaitable<Response> slow(Request) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(600));
    co_await timer.async_wait(asio::use_awaitable);
    ++lateDone;
    co_return Response{"HTTP/1.1", 200, "OK", {}, "late"};
  }
  // Its 418 would appear only if the second play pattern were ever chosen over the first.
  static asio::awaitable<Response> shadowed(Request) { co_return Response{"HTTP/1.1", 418, "Shadowed", {}, ""}; }

  // Registration order matters: for equal patterns, the earlier route answers. "get /headers"
  // shows the method is taken case-insensitively.
  static asio::awaitable<void> addRoutes(Server& server) {
    co_await server.addRoute(Route("GET /audio/play/:hash"), play);
    co_await server.addRoute(Route("get /headers"), headers);
    co_await server.addRoute(Route("POST /body"), bodySize);
    co_await server.addRoute(Route("GET /fail"), fail);
    co_await server.addRoute(Route("GET /slow"), slow);
    // A later route with the same pattern never answers: the first one wins.
    co_await server.addRoute(Route("GET /audio/play/:other"), shadowed);
  }
};
std::mutex Wire::mutex;
std::vector<std::string> Wire::hashes;
std::atomic<int> Wire::lateDone{0};

// One case: the bytes sent at once on a fresh connection, every byte expected back, and the hashes
// play must have recorded, in order.
struct Exchange {
  const char* name;
  std::string request;
  std::string answer;  // every byte until the server closes
  std::vector<std::string> hashes;
};

TEST_F(Wire, RequestsAndTheirExactAnswers) {
  ServerSettings settings;
  // Two pool threads, so one connection's requests are not tied to a single thread.
  settings.eventPool = std::make_shared<EventPool>(2);
  // A 1024-byte head cap. Ordinary heads fit, while the 2000-byte header line in the last cases
  // goes over it.
  settings.limits.requestHead = 1024;
  TestServer server(settings, addRoutes);

  const std::string play = "GET /audio/play/abc HTTP/1.1\r\nHost: x\r\n\r\n";
  // 10000 bytes. The server reads and discards them and still answers the kLast that follows.
  std::string bigBody(10000, 'b');
  // An empty expected answer with no hashes means the server closed without sending a byte and
  // without serving even the trailing kLast. The bad request ended the connection.
  Exchange cases[] = {
      {"example answer, then a closing request", play + kLast, kOk + kOk, {"abc", "last"}},
      {"keep-alive echoed", "GET /audio/play/abc HTTP/1.1\r\nConnection: keep-alive\r\n\r\n" + kLast,
       kOkKeepAlive + kOk, {"abc", "last"}},
      {"HTTP/1.0 closes after its answer", "GET /audio/play/abc HTTP/1.0\r\n\r\n" + kLast, kOk, {"abc"}},
      {"HTTP/1.0 with keep-alive stays open", "GET /audio/play/abc HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\n" + kLast,
       "HTTP/1.1 200 OK\r\nCache-Control: no-store, must-revalidate\r\nConnection: Keep-Alive\r\nContent-Length: "
       "2\r\n\r\nOK" + kOk,
       {"abc", "last"}},
      {"several Connection values echoed", "GET /audio/play/a HTTP/1.1\r\nConnection: keep-alive,  X-Y\r\n\r\n" + kLast,
       "HTTP/1.1 200 OK\r\nCache-Control: no-store, must-revalidate\r\nConnection: keep-alive, X-Y\r\nContent-Length: "
       "2\r\n\r\nOK" + kOk,
       {"a", "last"}},
      {"close in any case", "GET /audio/play/abc HTTP/1.1\r\nCONNECTION: Close\r\n\r\n" + kLast, kOk, {"abc"}},
      {"lower-case method", "get /audio/play/abc HTTP/1.1\r\n\r\n" + kLast, kOk + kOk, {"abc", "last"}},
      {"literal segments ignore case, the parameter keeps it", "GET /AUDIO/Play/Abc HTTP/1.1\r\n\r\n" + kLast,
       kOk + kOk, {"Abc", "last"}},
      {"percent-decoding and dot segments",
       "GET /audio/x/../%70lay/./%41b%2fc/..?q=1 HTTP/1.1\r\n\r\nGET /audio/play/abc/ HTTP/1.1\r\n\r\n" + kLast,
       kOk + kOk + kOk, {"Ab", "abc", "last"}},
      {"no hash, too many segments",
       "GET /audio/play/ HTTP/1.1\r\n\r\nGET /audio/play HTTP/1.1\r\n\r\nGET /audio/play/a/b HTTP/1.1\r\n\r\n" + kLast,
       kNotFound + kNotFound + kNotFound + kOk, {"last"}},
      {"POST and HEAD do not match a GET route",
       "POST /audio/play/abc HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzHEAD /audio/play/abc HTTP/1.1\r\n\r\n" + kLast,
       kNotFound + kNotFound + kOk, {"last"}},
      {"a request line of two parts gets no answer", "GET /audio/play/abc\r\n\r\n" + kLast, "", {}},
      {"Content-Length with Transfer-Encoding gets no answer",
       "POST /body HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kLast, "", {}},
      {"a negative Content-Length gets no answer", "POST /body HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + kLast, "", {}},
      {"another transfer coding gets no answer", "POST /body HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + kLast, "",
       {}},
      {"a chunked body, then the next request",
       "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\n!!!\r\n0\r\nT: 1\r\n\r\n" + kLast,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ngot 8" + kOk, {"last"}},
      {"a long body is not handed over but read and dropped",
       "POST /body HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + bigBody + kLast,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ngot 0" + kOk, {"last"}},
      {"a body to a GET route is dropped", "GET /audio/play/abc HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd" + kLast,
       kOk + kOk, {"abc", "last"}},
      {"header order and joining",
       "GET /headers HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 201 Made\r\nAlpha: z\r\nContent-Length: 4\r\nSet-Cookie: c=1\r\nSet-Cookie: d=2\r\nX-Multi: a, "
       "b\r\nx-small: 1\r\n\r\nbody",
       {}},
      {"a folded request header", "GET /audio/play/f HTTP/1.1\r\nConnection: keep-alive,\r\n  x-more\r\n\r\n" + kLast,
       "HTTP/1.1 200 OK\r\nCache-Control: no-store, must-revalidate\r\nConnection: keep-alive, x-more\r\nContent-Length: "
       "2\r\n\r\nOK" + kOk,
       {"f", "last"}},
      {"a failing handler gets 500", "GET /fail HTTP/1.1\r\n\r\n" + kLast,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n" + kOk, {"last"}},
      {"a bare CR in the Connection value gets 400, repeating nothing, and the connection closes",
       "GET /audio/play/abc HTTP/1.1\r\nConnection: keep-alive\rX-Injected: 1\r\n\r\n" + kLast, kBadRequest, {}},
      {"a NUL in a header value gets 400", "GET /audio/play/abc HTTP/1.1\r\nConnection: keep\0alive\r\n\r\n"s + kLast,
       kBadRequest, {}},
      {"a CR before the line's CR LF gets 400", "GET /audio/play/abc HTTP/1.1\r\nConnection: keep-alive\r\r\n\r\n" + kLast,
       kBadRequest, {}},
      {"a control character in a folded line gets 400",
       "GET /audio/play/abc HTTP/1.1\r\nConnection: keep-alive,\r\n  x\x1b[2J\r\n\r\n" + kLast, kBadRequest, {}},
      {"DEL in any header gets 400", "GET /audio/play/abc HTTP/1.1\r\nX-Other: a\x7f\r\n\r\n" + kLast, kBadRequest, {}},
      {"a tab inside a value is kept and repeated",
       "GET /audio/play/t HTTP/1.1\r\nConnection: keep-alive, a\tb\r\n\r\n" + kLast,
       "HTTP/1.1 200 OK\r\nCache-Control: no-store, must-revalidate\r\nConnection: keep-alive, a\tb\r\nContent-Length: "
       "2\r\n\r\nOK" + kOk,
       {"t", "last"}},
      {"a head past the cap gets no answer",
       "GET /audio/play/abc HTTP/1.1\r\nX: " + std::string(2000, 'x') + "\r\n\r\n" + kLast, "", {}},
      {"a head far past the cap gets no answer",
       "GET /audio/play/abc HTTP/1.1\r\nX: " + std::string(200000, 'x') + "\r\n\r\n" + kLast, "", {}},
  };
  // Each case gets its own connection. All requests are sent in one write, so pipelined requests
  // must be answered in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.request);
    // readAll returns once the server closes. Every case ends either in a closing request or in an
    // error that closes the connection, so the read always ends.
    EXPECT_EQ(client.readAll(), c.answer);
    // Even when the server refuses a request, it must end the connection with an orderly close,
    // not a reset.
    EXPECT_FALSE(client.wasReset()) << "every connection ends in order";
    // Comparing also clears the list, so each case sees only its own calls.
    EXPECT_EQ(takeHashes(), c.hashes);
  }
}

TEST_F(Wire, LateHandlerGets500AndStillFinishes) {
  ServerSettings settings;
  settings.eventPool = std::make_shared<EventPool>(1);
  // A 100 ms handler time-out, well under slow's 600 ms wait.
  settings.handlerTimeout = std::chrono::milliseconds(100);
  TestServer server(settings, addRoutes);
  // Reset here because the counter is static and may have been raised by an earlier run.
  lateDone = 0;
  Client client(server.port());
  // The 500 followed by kOk shows the connection keeps serving after a handler time-out.
  client.send("GET /slow HTTP/1.1\r\n\r\n" + kLast);
  EXPECT_EQ(client.readAll(), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n" + kOk);
  // Drops the "last" hash so it does not carry into a later test.
  takeHashes();
  // Polls for up to 20 seconds. slow should finish about 600 ms after it started.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lateDone == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Exactly one: the late handler ran once and was not restarted.
  EXPECT_EQ(lateDone, 1);
}

TEST_F(Wire, ManyConnectionsAtOnce) {
  ServerSettings settings;
  settings.eventPool = std::make_shared<EventPool>(4);
  TestServer server(settings, addRoutes);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // 8 threads times 20 connections gives 160 connections. Each pipelines a match, a miss and a
  // closing request.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Client client(server.port());
        client.send("GET /audio/play/x HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n" + kLast);
        // Only a connection whose whole answer is exact counts as good.
        if (client.readAll() == kOk + kNotFound + kOk) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 160);
  // Discards the 320 recorded hashes: "x" and "last" for each of the 160 connections.
  takeHashes();
}

TEST_F(Wire, SlowHeadsAndIdleConnectionsAreClosedAtTheirTimeOutsWhileOthersAreServed) {
  ServerSettings settings;
  // One pool thread, so slow or idle connections must not hold up the ones served in the meantime.
  settings.eventPool = std::make_shared<EventPool>(1);
  // The head must arrive within 1 s. An answered connection may then wait up to 2 s for its next
  // request.
  settings.limits.headTimeout = std::chrono::seconds(1);
  settings.limits.keepAliveTimeout = std::chrono::seconds(2);
  TestServer server(settings, addRoutes);

  // One byte every 100 ms: the head never completes in time.
  Client slow(server.port());
  // Lets the trickle thread stop early once the server has closed the slow connection.
  std::atomic<bool> stopTrickle{false};
  // The head is 134 bytes with no blank line after it. At 100 ms a byte that would take about 13
  // seconds, far past the 1 s head time-out.
  std::thread trickle([&] {
    const std::string head = "GET /audio/play/slow HTTP/1.1\r\nX: " + std::string(100, 'x');
    for (std::size_t i = 0; i < head.size() && !stopTrickle; ++i) {
      slow.send(head.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Answered keep-alive connections: one then sends nothing, the other
  // its next request after longer than the head time-out.
  Client idle(server.port()), kept(server.port());
  // Both are HTTP/1.1 without Connection: close, so they stay open after their answer.
  for (Client* client : {&idle, &kept}) {
    client->send("GET /audio/play/first HTTP/1.1\r\n\r\n");
    // Reads exactly the answer's size, because the connection stays open and readAll would block.
    EXPECT_EQ(client->read(kOk.size()), kOk);
  }
  // 1.5 seconds is past the head time-out but within the keep-alive time-out. Serving kept's next
  // request shows the wait between requests is governed by keep-alive, not by the head time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kept.send("GET /audio/play/kept HTTP/1.1\r\n\r\n");
  EXPECT_EQ(kept.read(kOk.size()), kOk);
  // A new client whose head comes in pieces within the time-out is served
  // while the slow one is cut off.
  Client fresh(server.port());
  // The head comes in two pieces 300 ms apart, well inside the 1 s head time-out.
  fresh.send("GET /audio/play/fr");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fresh.send("esh HTTP/1.1\r\n\r\n");
  EXPECT_EQ(fresh.read(kOk.size()), kOk);

  // By now the slow head has run past its 1 s time-out, so the server closes it unanswered.
  EXPECT_EQ(slow.readAll(), "");
  // idle has now waited more than 2 s since its answer.
  EXPECT_EQ(idle.readAll(), "") << "closed after its keep-alive time-out";
  stopTrickle = true;
  trickle.join();
  // "first" appears twice, once for idle and once for kept. The slow head is never recorded
  // because it was never routed.
  EXPECT_EQ(takeHashes(), (std::vector<std::string>{"first", "first", "kept", "fresh"}));
}

TEST_F(Wire, ConnectionsPastTheLimitAreClosedAtOnceUntilOneEnds) {
  ServerSettings settings;
  settings.eventPool = std::make_shared<EventPool>(1);
  // At most two open connections. A third is closed as soon as it is accepted.
  settings.limits.connections = 2;
  TestServer server(settings, addRoutes);
  // Held through a pointer so the test can close it at a chosen moment with reset().
  auto held = std::make_unique<Client>(server.port());
  Client other(server.port());
  for (Client* client : {held.get(), &other}) {
    client->send("GET /audio/play/kept HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client->read(kOk.size()), kOk);
  }
  {
    // The third connection is refused, so its request gets no answer and readAll returns "".
    Client refused(server.port());
    refused.send(kLast);
    EXPECT_EQ(refused.readAll(), "");
  }
  // Closing frees a slot, but the server learns of it asynchronously, hence the retry below.
  held.reset();
  // Once the server has seen the first one go, a new client is served.
  bool served = false;
  // Up to 200 tries 10 ms apart, about two seconds, for the server to notice the closed
  // connection.
  for (int i = 0; i < 200 && !served; ++i) {
    Client client(server.port());
    client.send(kLast);
    served = client.readAll() == kOk;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
  // The connection that stayed open is still served, so the limit only refused newcomers.
  other.send(kLast);
  EXPECT_EQ(other.readAll(), kOk);
  takeHashes();
}

// Lowers the process's descriptor limit, so it runs in a child of its own.
TEST(ServerLimitsDeathTest, AcceptWithoutDescriptorsBacksOffAndRecovers) {
#ifdef QUILLMERE_UNDEFINED_SANITIZER
  // This build cannot run the test with its descriptors used up.
  GTEST_SKIP() << "the undefined-behaviour sanitizer's type checks need free descriptors themselves";
#endif
  // The "threadsafe" style starts the death-test child by re-running the test program instead of
  // only forking. This suits a process that already runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child decides its own exit code with _Exit. 2 means the first request went wrong, 1 means
  // the waiting client was not served, and 0 is the only pass.
  EXPECT_EXIT(
      {
        ServerSettings settings;
        settings.eventPool = std::make_shared<EventPool>(1);
        TestServer server(settings, [](Server&) -> asio::awaitable<void> { co_return; });
        const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        {
          Client first(server.port());
          first.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
          if (first.readAll() != notFound) std::_Exit(2);
        }
        // No descriptor left but one for the client: the server's accept
        // finds none until the spare is closed.
        const int spare = ::dup(0);
        const int last = ::dup(0);  // every lower one is taken
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = rlim_t(last) + 1;
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::close(last);
        auto waiting = std::make_unique<Client>(server.port());
        waiting->send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accept fails meanwhile
        ::close(spare);
        // (At once: the server's threads still run.)
        std::_Exit(waiting->readAll() == notFound ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Wire, DefaultHandlerAnswersUnroutedRequests) {
  ServerSettings settings;
  settings.eventPool = std::make_shared<EventPool>(1);
  // Unrouted requests go to bodySize. Its "got 0" answer below shows it ran with an empty body,
  // while kLast still reaches its own route.
  settings.defaultHandler = Handler(bodySize);
  TestServer server(settings, addRoutes);
  Client client(server.port());
  client.send("GET /nowhere HTTP/1.1\r\n\r\n" + kLast);
  EXPECT_EQ(client.readAll(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ngot 0" + kOk);
  takeHashes();
}

TEST(ServerRun, RunsAgainAfterBeingStopped) {
  ServerSettings settings;
  settings.eventPool = std::make_shared<EventPool>(1);
  // Port 0 lets the system pick a free port each time the server starts listening.
  settings.address = *SocketAddress::ipv4("127.0.0.1", 0);
  // One Server object is run twice by two TestServer lifetimes in turn. Each run must listen and
  // answer again.
  Server same(settings);
  for (int i = 0; i < 2; ++i) {
    TestServer server(same, [](Server&) -> asio::awaitable<void> { co_return; });
    Client client(server.port());
    // With no routes the answer is 404. HTTP/1.0 without keep-alive closes after it, so readAll
    // ends.
    client.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.readAll(), kNotFound);
  }
}

TEST(ServerRun, FailsWhenThePortIsTaken) {
  ServerSettings settings;
  settings.eventPool = std::make_shared<EventPool>(1);
  // The first server holds the port that the second is then given.
  TestServer first(settings, [](Server&) -> asio::awaitable<void> { co_return; });
  settings.address = *SocketAddress::ipv4("127.0.0.1", first.port());
  Server second(settings);
  // A separate io_context on this thread, so run()'s failure comes out here. runner.run() returns
  // once the coroutine has ended.
  asio::io_context runner;
  std::error_code failure;
  asio::co_spawn(
      runner,
      [&]() -> asio::awaitable<void> {
        try {
          co_await second.run();
        } catch (const std::system_error& e) {
          // run() reports the failed bind by throwing std::system_error, whose code is kept for
          // the check below.
          failure = e.code();
        }
      },
      asio::detached);
  runner.run();
  EXPECT_EQ(failure, asio::error::address_in_use);
  // After the failure no listening port is reported.
  EXPECT_FALSE(second.listeningPort());
}

TEST(ServerAddress, OnlyIpv4Text) {
  EXPECT_TRUE(SocketAddress::ipv4("127.0.0.1", 11080));
  EXPECT_EQ(SocketAddress::ipv4("127.0.0.1", 11080)->port, 11080);
  // Only four dotted decimal parts, each at most 255, are accepted. A host name, IPv6 text, three
  // parts, empty text and 256 all give no address.
  for (auto bad : {"localhost", "::1", "127.0.0", "", "256.0.0.1"}) EXPECT_FALSE(SocketAddress::ipv4(bad, 1)) << bad;
}

TEST(Routes, MatchBySegments) {
  // The method is stored upper-case. Literal segments match regardless of case, the parameter
  // keeps the request's case, and the segment count must be equal.
  Route route("get /audio/play/:hash");
  EXPECT_EQ(route.method(), "GET");
  EXPECT_EQ(route.match("GET", "/Audio/PLAY/Ab"), (std::vector<std::pair<std::string, std::string>>{{"hash", "Ab"}}));
  EXPECT_FALSE(route.match("POST", "/audio/play/ab"));
  EXPECT_FALSE(route.match("GET", "/audio/play"));
  EXPECT_FALSE(route.match("GET", "/audio/play/a/b"));
  EXPECT_TRUE(Route("GET /").match("GET", "/"));
  EXPECT_THROW(Route("/no-method"), std::invalid_argument);
}

}  // namespace
}  // namespace quillmere::http
