// Routes, and finding the answer to a request: a handler run under the
// handler time-out, a WebSocket upgrade, or 404.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "httpserver/Connection.h"
#include "httpserver/Handshake.h"

namespace quillmere::http {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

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

Route::Route(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  auto space = text.find(' ');
  if (space == 0 || space == std::string_view::npos) throw std::invalid_argument("route needs a method and a path");
  method_.resize(space);
  std::transform(text.begin(), text.begin() + std::ptrdiff_t(space), method_.begin(), upper);
  std::string_view path = text.substr(space + 1);
  while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  if (path.empty()) throw std::invalid_argument("route needs a method and a path");
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (!segment.empty()) segments_.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::vector<std::pair<std::string, std::string>>> Route::match(std::string_view method,
                                                                             std::string_view path) const {
  if (method != method_) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::size_t index = 0;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (segment.empty()) continue;
    if (index == segments_.size()) return std::nullopt;
    const std::string& mine = segments_[index++];
    if (!mine.empty() && mine.front() == ':') {
      parameters.emplace_back(mine.substr(1), segment);
    } else if (!equalsIgnoringCase(mine, segment)) {
      return std::nullopt;
    }
  }
  if (index != segments_.size()) return std::nullopt;
  return parameters;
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
