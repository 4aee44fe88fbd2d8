#include "platform/net/URLSession.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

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
  for (const auto& c : cases) {
    auto url = URL::URLWithString(c.text);
    EXPECT_EQ(url.has_value(), c.valid) << c.text;
    if (url) {
      EXPECT_EQ(url->absoluteString(), c.text);
    }
  }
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
  EXPECT_NE(first.thread, std::this_thread::get_id());

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0];
  EXPECT_EQ(head.rfind("GET /mac-2/latest HTTP/1.1\r\n", 0), 0u) << head;
  // Only what the transfer itself needs: no user agent, no cache control.
  EXPECT_EQ(head, "GET /mac-2/latest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                      "\r\nAccept: */*\r\n\r\n");

  Result second = load(server.baseUrl());
  EXPECT_EQ(second.thread, first.thread);
}

TEST(URLSessionTest, AnErrorStatusStillDeliversItsBody) {
  LocalHttpServer server;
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
    LocalHttpServer gone;
    closedPort = gone.port();
  }
  Result refused = load("http://127.0.0.1:" + std::to_string(closedPort) + "/");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->domain, kURLErrorDomain);
  EXPECT_EQ(refused.error->code, urlerror::kCannotConnectToHost);
  EXPECT_FALSE(refused.data);
  EXPECT_FALSE(refused.response);

  Result unsupported = load("ftp://127.0.0.1/");
  ASSERT_TRUE(unsupported.error);
  EXPECT_EQ(unsupported.error->code, urlerror::kUnsupportedURL);

  LocalHttpServer silent;
  LocalHttpServer::Response never;
  never.silent = true;
  silent.respond(never);
  Result late = load(silent.baseUrl(), std::chrono::seconds(1));
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code, urlerror::kTimedOut);
  EXPECT_FALSE(late.data);
}

}  // namespace
}  // namespace quillmere::net
