// Routes, and finding the answer to a request: a handler run under the
// handler time-out, a WebSocket upgrade, or 404.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <stdexcept>

#include "httpserver/Connection.h"
#include "httpserver/Handshake.h"

namespace quillmere::http {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

Response statusOnly(unsigned status, std::string reason) {
  Response r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

// A handler's run, shared between the handler and the connection waiting
// for it: the connection stops waiting at the time-out, the handler goes on.
template <class T>
struct Pending {
  explicit Pending(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<T> value;
  bool done = false;
  bool abandoned = false;
  std::function<void(T&)> onLate;
};

// Runs a handler to its end on the connection's executor. `keepAlive` holds
// what the handler's frame may refer to (its route entry).
template <class T>
asio::awaitable<void> runHandler(std::shared_ptr<Pending<T>> pending, asio::awaitable<T> work,
                                 std::shared_ptr<const void> keepAlive) {
  try {
    pending->value.emplace(co_await std::move(work));
  } catch (...) {
    pending->value.reset();
  }
  pending->done = true;
  if (!pending->abandoned) {
    pending->timer.cancel();
  } else if (pending->value && pending->onLate) {
    pending->onLate(*pending->value);
  }
  (void)keepAlive;
}

}  // namespace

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

template <class T>
asio::awaitable<std::optional<T>> Connection::callWithTimeout(asio::awaitable<T> work,
                                                              std::shared_ptr<const void> keepAlive,
                                                              std::function<void(T&)> onLate) {
  auto executor = socket_.get_executor();
  auto pending = std::make_shared<Pending<T>>(executor);
  pending->onLate = std::move(onLate);
  pending->timer.expires_after(server_->settings.handlerTimeout);
  asio::co_spawn(executor, runHandler<T>(pending, std::move(work), std::move(keepAlive)), asio::detached);
  if (!pending->done) {
    // Aborting the connection stops this wait too; the handler goes on.
    handlerWait_ = &pending->timer;
    co_await pending->timer.async_wait(kTuple);
    handlerWait_ = nullptr;
  }
  if (!pending->done) {
    pending->abandoned = true;
    server_->log("handler timed out");
    co_return std::nullopt;
  }
  co_return std::move(pending->value);
}

asio::awaitable<std::optional<Response>> Connection::answer(Request& request, bool& upgraded,
                                                            std::optional<WebSocketStream>& client,
                                                            std::optional<WebSocketStream>& outgoing,
                                                            std::size_t& frameSize) {
  auto routes = server_->routeTable();
  for (const auto& entry : *routes) {
    auto parameters = entry->route.match(request.method, request.path);
    if (!parameters) continue;
    request.parameters = std::move(*parameters);

    if (std::holds_alternative<Handler>(entry->handler)) {
      auto work = std::get<Handler>(entry->handler)(std::move(request));
      auto response = co_await callWithTimeout<Response>(std::move(work), entry, nullptr);
      if (!response) co_return statusOnly(500, "Internal Server Error");
      co_return response;
    }

    const auto& upgrade = std::get<WebSocketUpgradeHandler>(entry->handler);
    if (auto failure = upgradeFailure(request, upgrade.methods())) {
      Response r = statusOnly(400, "Bad Request");
      r.body = std::string(*failure);
      co_return r;
    }
    std::string key(*request.header("Sec-WebSocket-Key"));
    WebSocketStream newClient;
    boundClientStream(newClient);
    auto work = upgrade.makeMessageStream()(newClient);
    // A stream that comes after the time-out is ended at once.
    std::function<void(WebSocketStream&)> endLate = [newClient](WebSocketStream& late) mutable {
      newClient.finish();
      late.finish();
    };
    auto stream = co_await callWithTimeout<WebSocketStream>(std::move(work), entry, std::move(endLate));
    if (!stream) {
      newClient.finish();
      co_return statusOnly(500, "Internal Server Error");
    }
    upgraded = true;
    client = newClient;
    outgoing = *stream;
    frameSize = upgrade.frameSize();
    co_return switchingProtocols(key);
  }

  if (server_->settings.defaultHandler) {
    // The server's state outlives the handler's frame.
    auto work = (*server_->settings.defaultHandler)(std::move(request));
    auto response = co_await callWithTimeout<Response>(std::move(work), server_, nullptr);
    if (!response) co_return statusOnly(500, "Internal Server Error");
    co_return response;
  }
  co_return statusOnly(404, "Not Found");
}

}  // namespace quillmere::http
