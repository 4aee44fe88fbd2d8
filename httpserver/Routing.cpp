// Finding the answer to a request: a handler run under the handler
// time-out, a WebSocket upgrade, or 404. (Routes themselves are read and
// matched beside the request reader, with no socket.)
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>

#include "httpserver/Connection.h"
#include "httpserver/Handshake.h"

namespace quillmere::http {
namespace {

// Awaits a handler; a failure becomes 500. (Both live in the caller's frame
// meanwhile.)
asio::awaitable<Response> respond(const Handler& handler, Request& request) {
  std::optional<Response> response;
  try {
    auto work = handler(std::move(request));
    Response answered = co_await std::move(work);
    response = std::move(answered);
  } catch (...) {
  }
  if (!response) co_return statusOnly(500, "Internal Server Error");
  co_return std::move(*response);
}

}  // namespace

Response statusOnly(unsigned status, std::string reason) {
  Response r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

// ---- The handler time-out ----
//
// A handler runs in the coroutine that serves its connection, so calling it
// costs no task of its own. When it has not answered in time, the timer
// starts another coroutine, which answers that request 500 and serves the
// connection from then on; the first one waits for the handler apart, and
// drops its answer (what the handler does meanwhile still happens).

std::uint64_t Connection::startHandlerClock() {
  setDeadline(Bound::handler, server_->settings.handlerTimeout);
  handlerWaitedFor_ = ++handlerCalls_;
  return handlerWaitedFor_;
}

void Connection::stopHandlerClock() {
  clearDeadline(Bound::handler);
  handlerWaitedFor_ = 0;
}

void Connection::handlerTimedOut() {
  handlerWaitedFor_ = 0;
  server_->log("handler timed out");
  asio::co_spawn(executor(), serve(shared_from_this(), /*afterTimeOut=*/true), asio::detached);
}

asio::awaitable<Connection::Answer> Connection::upgradeAnswer(const WebSocketUpgradeHandler& upgrade,
                                                              const Request& request) {
  if (auto failure = upgradeFailure(request, upgrade.methods())) {
    Response r = statusOnly(400, "Bad Request");
    r.body = std::string(*failure);
    co_return Answer{std::move(r)};
  }
  std::string key(*request.header("Sec-WebSocket-Key"));
  WebSocketStream client;
  boundClientStream(client);
  std::optional<WebSocketStream> outgoing;
  try {
    auto making = upgrade.makeMessageStream()(client);
    WebSocketStream made = co_await std::move(making);
    outgoing = std::move(made);
  } catch (...) {
  }
  if (!outgoing) {
    client.finish();
    co_return Answer{statusOnly(500, "Internal Server Error")};
  }
  co_return Answer{switchingProtocols(key), client, std::move(outgoing), upgrade.frameSize()};
}

asio::awaitable<Connection::Answer> Connection::answer(Request& request) {
  auto routes = server_->routeTable();
  for (const auto& entry : *routes) {
    auto parameters = entry->route.match(request.method, request.path);
    if (!parameters) continue;
    request.parameters = std::move(*parameters);

    // (`routes` keeps the entry, and with it the handler, alive meanwhile.)
    if (const auto* handler = std::get_if<Handler>(&entry->handler)) {
      auto responding = respond(*handler, request);
      Response response = co_await std::move(responding);
      co_return Answer{std::move(response)};
    }

    auto upgrading = upgradeAnswer(std::get<WebSocketUpgradeHandler>(entry->handler), request);
    Answer upgraded = co_await std::move(upgrading);
    co_return upgraded;
  }

  if (server_->settings.defaultHandler) {
    auto responding = respond(*server_->settings.defaultHandler, request);
    Response response = co_await std::move(responding);
    co_return Answer{std::move(response)};
  }
  co_return Answer{statusOnly(404, "Not Found")};
}

}  // namespace quillmere::http
