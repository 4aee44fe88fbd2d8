/*
 * Drives the URL parser and URLSession against local servers and checks what each kind of task
 * reports. load runs a data task and blocks until its completion handler fires, recording the
 * thread it ran on. Stream tasks report through a Stream, whose handlers turn each callback into a
 * text event and whose waitForEnd blocks until the final callback. AudioHost and LocalHttpServer
 * count requests, connections and unfinished answers, so the tests can tell whether a cancelled or
 * failed task closed its connection.
 */
#include "platform/net/URLSession.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/platform/media/AudioHost.h"
#include "tests/platform/media/RecordingSinks.h"
#include "tests/support/LocalHttpServer.h"

namespace quillmere::net {
namespace {

using testing::LocalHttpServer;

struct Result {
  std::optional<Data> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;
  std::thread::id thread;
};

// Blocks until the completion handler fills the promise; the handler captures it by reference,
// which works because this function cannot return before then.
Result load(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto url = URL::URLWithString(text);
  EXPECT_TRUE(url.has_value()) << text;
  std::promise<Result> promise;
  URLRequest request{*url, CachePolicy::ReloadIgnoringLocalCacheData, timeout};
  URLSession::sharedSession()
      .dataTaskWithRequest(request,
                           [&](std::optional<Data> data, std::optional<HTTPURLResponse> response,
                               std::optional<Error> error) {
                             promise.set_value({std::move(data), std::move(response), std::move(error),
                                                std::this_thread::get_id()});
                           })
      .resume();
  return promise.get_future().get();
}

// Polls, up to waitFor's default of 10 s, until no prefix served in
// EachBoundEndsTheTaskWithItsError still has an answer being sent.
bool waitForNoAnswersInProgress(const quillmere::testing::AudioHost& host) {
  return quillmere::testing::waitFor([&] {
    for (const char* prefix : {"/stalls", "/silent", "/slow", "/large", "/unannounced", "/reset"}) {
      if (host.answersInProgress(prefix) != 0) return false;
    }
    return true;
  });
}

std::string text(const std::optional<Data>& data) { return data ? std::string(data->begin(), data->end()) : "<none>"; }

TEST(URLTest, AcceptsAbsoluteURLsOnly) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"https://example.invalid/mac-2/latest", true},
      {"http://127.0.0.1:8080/a?b=c#d", true},
      {"mailto:someone@example.invalid", true},
      {"https://h/%41", true},
      {"", false},
      {"mac-2/latest", false},
      {"not a url", false},
      {"https://exa mple.invalid/", false},
      {"https://h/%zz", false},
      {"https://h/\xc3\xa4", false},
      {"https://h/<x>", false},
  };
  // Each accepted string must come back unchanged from absoluteString, so parsing may neither
  // normalize nor re-encode it.
  for (const auto& c : cases) {
    auto url = URL::URLWithString(c.text);
    EXPECT_EQ(url.has_value(), c.valid) << c.text;
    if (url) {
      EXPECT_EQ(url->absoluteString(), c.text);
    }
  }
  // Uppercase in the scheme is accepted, and scheme() reports it in lowercase.
  EXPECT_EQ(URL::URLWithString("HTTPS://h/")->scheme(), "https");
}

TEST(URLSessionTest, GetsTheBodyWithoutHeadersOfItsOwnAndCompletesOnTheWorker) {
  LocalHttpServer server;
  server.respondJson(R"({"updated":"2024-01-01"})");
  Result first = load(server.baseUrl() + "mac-2/latest");
  ASSERT_FALSE(first.error) << first.error->description;
  EXPECT_EQ(text(first.data), R"({"updated":"2024-01-01"})");
  ASSERT_TRUE(first.response);
  EXPECT_EQ(first.response->statusCode, 200);
  // The completion runs off the test thread; the second load below checks that it lands on the
  // same thread again.
  EXPECT_NE(first.thread, std::this_thread::get_id());

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0];
  EXPECT_EQ(head.rfind("GET /mac-2/latest HTTP/1.1\r\n", 0), 0u) << head;
  // Only what the transfer itself needs: no user agent, no cache control.
  EXPECT_EQ(head, "GET /mac-2/latest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                      "\r\nAccept: */*\r\n\r\n");

  Result second = load(server.baseUrl());
  // Both completions on one thread show that the shared session used the same worker for both
  // tasks.
  EXPECT_EQ(second.thread, first.thread);
}

TEST(URLSessionTest, AnErrorStatusStillDeliversItsBody) {
  LocalHttpServer server;
  // An HTTP error status is still a response: body and status come back and error stays empty.
  for (int status : {404, 500}) {
    server.respondJson("{}", status);
    Result result = load(server.baseUrl());
    EXPECT_FALSE(result.error);
    EXPECT_EQ(text(result.data), "{}");
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, status);
  }
}

TEST(URLSessionTest, TransportFailuresGiveAnErrorAndNoBody) {
  int closedPort;
  {
    // The server is destroyed at the end of this block, so the port was in use a moment ago but no
    // longer listens.
    LocalHttpServer gone;
    closedPort = gone.port();
  }
  Result refused = load("http://127.0.0.1:" + std::to_string(closedPort) + "/");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->domain, kURLErrorDomain);
  EXPECT_EQ(refused.error->code, urlerror::kCannotConnectToHost);
  EXPECT_FALSE(refused.data);
  EXPECT_FALSE(refused.response);

  // The ftp URL parses, but the session rejects its scheme as unsupported.
  Result unsupported = load("ftp://127.0.0.1/");
  ASSERT_TRUE(unsupported.error);
  EXPECT_EQ(unsupported.error->code, urlerror::kUnsupportedURL);

  LocalHttpServer silent;
  LocalHttpServer::Response never;
  never.silent = true;
  silent.respond(never);
  // A one-second timeout against a server that never answers ends in kTimedOut instead of hanging
  // the test.
  Result late = load(silent.baseUrl(), std::chrono::seconds(1));
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code, urlerror::kTimedOut);
  EXPECT_FALSE(late.data);
}

// ---- Stream tasks ----

using quillmere::testing::AudioHost;
using quillmere::testing::Reply;
using namespace std::chrono_literals;

// What a stream task told, in order.
struct Stream {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "response 200 1000", "data 100", "complete" or "error <code>"
  std::string body;
  bool ended = false;
  std::thread::id thread;

  StreamHandlers handlers() {
    return {
        [this](const HTTPURLResponse& response, std::optional<std::uint64_t> length) {
          // The length shows as ? when none is announced, so "response 200 2000" means an
          // announced 2000-byte body.
          record("response " + std::to_string(response.statusCode) + " " + (length ? std::to_string(*length) : "?"));
          return true;
        },
        [this](const std::uint8_t* bytes, std::size_t size) {
          std::lock_guard lock(mutex);
          body.append(reinterpret_cast<const char*>(bytes), size);
          // Consecutive pieces collapse into one "data" event, so the expected sequences do not
          // depend on how the body was split into reads.
          if (events.empty() || events.back().rfind("data", 0) != 0) events.push_back("data");
          // Keeps the thread of the latest piece, which the first stream test compares with the
          // test thread.
          thread = std::this_thread::get_id();
        },
        [this](std::optional<Error> error) {
          // The final callback is the only one that sets ended, so waitForEnd wakes for good on it
          // alone.
          record(error ? "error " + std::to_string(error->code) : "complete", /*end=*/true);
        },
    };
  }
  void record(std::string event, bool end = false) {
    // Told under the lock: a waiter that sees the end may destroy this at once.
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    ended = ended || end;
    changed.notify_all();
  }
  // Returns false if no final callback came within limit; the predicate on ended absorbs any
  // earlier wake-up.
  bool waitForEnd(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ended; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Bounds far above what any reply in these tests needs.
constexpr StreamLimits kGenerous{5s, 5s, 5s, 20s, 1 << 20};

TEST(StreamTaskTest, HandsOverTheBodyAsItArrivesAndReusesTheConnection) {
  AudioHost host;
  const std::string body(2000, 'x');
  // By the arithmetic of the /slow case below (1000 bytes in 10-byte pieces every 50 ms, 5 s in
  // all), this sends 10 pieces of 200 bytes 20 ms apart.
  host.serve("/slow", Reply::dribble(body, 200, 20ms));
  host.serve("/missing", Reply::error(404));
  URLSession session;
  Stream slow;
  auto task = session.streamTaskWithURL(*URL::URLWithString(host.baseUrl() + "slow"), kGenerous, slow.handlers());
  task.resume();
  ASSERT_TRUE(slow.waitForEnd());
  EXPECT_EQ(slow.seen(), (std::vector<std::string>{"response 200 2000", "data", "complete"}));
  EXPECT_EQ(slow.body, body);
  EXPECT_NE(slow.thread, std::this_thread::get_id());

  // Bytes are handed over while the body still comes: the first piece
  // arrives before the host has sent the last.
  Stream watched;
  std::promise<std::size_t> inProgressAtFirstPiece;
  auto handlers = watched.handlers();
  // Replacing data leaves watched.body empty; only the first piece sets the promise, since a
  // second set_value would throw.
  handlers.data = [&, first = true](const std::uint8_t*, std::size_t) mutable {
    if (std::exchange(first, false)) inProgressAtFirstPiece.set_value(host.answersInProgress("/slow"));
  };
  session.streamTaskWithURL(*URL::URLWithString(host.baseUrl() + "slow"), kGenerous, handlers).resume();
  // One answer still in progress when the first piece arrives proves that bytes were handed over
  // before the body ended.
  EXPECT_EQ(inProgressAtFirstPiece.get_future().get(), 1u);
  ASSERT_TRUE(watched.waitForEnd());

  Stream missing;
  session.streamTaskWithURL(*URL::URLWithString(host.baseUrl() + "missing"), kGenerous, missing.handlers()).resume();
  ASSERT_TRUE(missing.waitForEnd());
  // A 404 yields a response with length 0 followed by complete, with no error event.
  EXPECT_EQ(missing.seen(), (std::vector<std::string>{"response 404 0", "complete"})) << "a status is not an error";
  EXPECT_EQ(host.connectionsAccepted(), 1u) << "one kept-alive connection served all three";
}

TEST(StreamTaskTest, EachBoundEndsTheTaskWithItsError) {
  AudioHost host;
  const std::string body(1000, 'x');
  host.serve("/stalls", Reply::stall(body, 100));
  host.serve("/silent", Reply::silence());
  host.serve("/slow", Reply::dribble(body, 10, 50ms));  // 5 s in all
  host.serve("/large", Reply::file(std::string(5000, 'x')));
  Reply unannounced = Reply::file(std::string(5000, 'x'));
  unannounced.announceLength = false;
  host.serve("/unannounced", unannounced);
  host.serve("/reset", Reply::reset(body, 100));
  int closedPort;
  {
    AudioHost gone;
    closedPort = gone.port();
  }
  struct Case {
    std::string url;
    StreamLimits limits;
    std::int64_t error;
    int responded;  // whether the response came first: 1, 0, or -1 when either may happen
  };
  const StreamLimits tight{5s, 300ms, 300ms, 1s, 2000};
  // /large and /unannounced send 5000 bytes, more than tight's 2000; /large fails before any
  // response and /unannounced only after one, because its length is not announced up front.
  const Case cases[] = {
      {host.baseUrl() + "stalls", tight, urlerror::kTimedOut, 1},
      {host.baseUrl() + "silent", tight, urlerror::kTimedOut, 0},
      {host.baseUrl() + "slow", tight, urlerror::kTimedOut, 1},
      {host.baseUrl() + "large", tight, urlerror::kDataLengthExceedsMaximum, 0},
      {host.baseUrl() + "unannounced", tight, urlerror::kDataLengthExceedsMaximum, 1},
      // (The reset may overtake the head.)
      {host.baseUrl() + "reset", tight, urlerror::kNetworkConnectionLost, -1},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", tight, urlerror::kCannotConnectToHost, 0},
  };
  URLSession session;
  for (const auto& c : cases) {
    Stream stream;
    session.streamTaskWithURL(*URL::URLWithString(c.url), c.limits, stream.handlers()).resume();
    ASSERT_TRUE(stream.waitForEnd()) << c.url;
    const auto events = stream.seen();
    // Only the last event is pinned, since a failing task may or may not have reported data first.
    EXPECT_EQ(events.back(), "error " + std::to_string(c.error)) << c.url;
    if (c.responded >= 0) {
      // A value of -1 skips this check for the reset, whose error may arrive before the head.
      EXPECT_EQ(events.front().rfind("response", 0) == 0, c.responded == 1) << c.url;
    }
    // Even a failing task hands over no more bytes than its limit.
    EXPECT_LE(stream.body.size(), c.limits.maxBytes) << c.url;
  }
  // Checked after all the cases, so a task that left its connection open would keep a count above
  // 0 here.
  EXPECT_TRUE(waitForNoAnswersInProgress(host)) << "every connection of a failed task is closed";
}

TEST(StreamTaskTest, CancellingOrInvalidatingReturnsAtOnceClosesTheConnectionAndCallsNothing) {
  AudioHost host;
  host.serve("/stalls", Reply::stall(std::string(1000, 'x'), 100));
  host.serve("/file", Reply::file("abc"));
  URLSession session;
  // prepare must set the session up without contacting any host.
  session.prepare();
  EXPECT_EQ(host.requestCount(), 0u) << "preparing asks no host for anything";

  Stream stalled;
  auto task = session.streamTaskWithURL(*URL::URLWithString(host.baseUrl() + "stalls"), kGenerous, stalled.handlers());
  task.resume();
  ASSERT_TRUE(quillmere::testing::waitFor([&] { return host.answersInProgress("/stalls") == 1; }));
  // Waiting for the first event as well puts the cancel after the response was reported, so the
  // later check shows that only further callbacks were suppressed.
  ASSERT_TRUE(quillmere::testing::waitFor([&] { return !stalled.seen().empty(); }));
  // The host must then see the connection close.
  task.cancel();
  EXPECT_TRUE(quillmere::testing::waitFor([&] { return host.answersInProgress("/stalls") == 0; }));

  // A task cancelled before the worker starts it asks for nothing.
  Stream never;
  auto unstarted = session.streamTaskWithURL(*URL::URLWithString(host.baseUrl() + "file"), kGenerous, never.handlers());
  // Cancelled before resume, so resume must send nothing and call no handler.
  unstarted.cancel();
  unstarted.resume();

  Stream next;
  session.streamTaskWithURL(*URL::URLWithString(host.baseUrl() + "file"), kGenerous, next.handlers()).resume();
  ASSERT_TRUE(next.waitForEnd());
  EXPECT_EQ(next.body, "abc");
  EXPECT_EQ(stalled.seen(), (std::vector<std::string>{"response 200 1000", "data"})) << "nothing after the cancel";
  EXPECT_TRUE(never.seen().empty());
  // The two requests are /stalls and next's /file; the task cancelled before starting added none.
  EXPECT_EQ(host.requestCount(), 2u);

  // Invalidating drops what is under way and ends the worker; later tasks
  // fail at once.
  Stream dropped;
  session.streamTaskWithURL(*URL::URLWithString(host.baseUrl() + "stalls"), kGenerous, dropped.handlers()).resume();
  ASSERT_TRUE(quillmere::testing::waitFor([&] { return host.answersInProgress("/stalls") == 1; }));
  // Cancels the /stalls answer mid-transfer and ends the worker.
  session.invalidateAndCancel();
  EXPECT_TRUE(quillmere::testing::waitFor([&] { return host.answersInProgress("/stalls") == 0; }));
  Stream late;
  session.streamTaskWithURL(*URL::URLWithString(host.baseUrl() + "file"), kGenerous, late.handlers()).resume();
  // Read with no wait, so the kCancelled error must already be recorded when resume returns.
  EXPECT_EQ(late.seen(), std::vector<std::string>{"error " + std::to_string(urlerror::kCancelled)});
  EXPECT_EQ(dropped.seen(), (std::vector<std::string>{"response 200 1000", "data"}));
  // The invalidated /stalls counts as the third request; late's /file was never sent.
  EXPECT_EQ(host.requestCount(), 3u);
}

}  // namespace
}  // namespace quillmere::net
