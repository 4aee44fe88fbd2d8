// The listening socket: accepting connections within the limit on their
// number, riding out a lack of descriptors, and stopping.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <cerrno>

#include "httpserver/Connection.h"

namespace quillmere::http {

void Server::Impl::stop() {
  stopRequested = true;
  if (acceptor) {
    std::error_code ec;
    acceptor->close(ec);
  }
}

void Server::Impl::closeConnections() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    for (auto& [raw, weak] : connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) asio::post(c->executor(), [c] { c->abort(); });
}

asio::awaitable<void> Server::Impl::serve() {
  auto self = shared_from_this();
  stopRequested = false;  // a server may run again after an earlier run ended
  tcp::endpoint endpoint(settings.address.address, settings.address.port);
  tcp::acceptor listener(strand);
  std::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::system_error(ec);
  acceptor = &listener;
  port = listener.local_endpoint().port();
  log("listening on %s:%u", settings.address.address.to_string().c_str(), unsigned(port.load()));

  std::error_code failure;
  while (!stopRequested) {
    // With one thread the pool is serial already; with more, each
    // connection gets a strand of its own.
    asio::any_io_executor executor = serialPool ? asio::any_io_executor(context.get_executor())
                                                : asio::any_io_executor(asio::make_strand(context));
    auto [acceptError, socket] = co_await listener.async_accept(executor, kTuple);
    if (stopRequested) break;
    if (acceptError) {
      // Running out of descriptors or memory passes; wait a little and go on.
      int e = acceptError.value();
      if (acceptError.category() == asio::error::get_system_category() &&
          (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EPROTO)) {
        log("accept: %s", acceptError.message().c_str());
        asio::steady_timer pause(strand, std::chrono::milliseconds(e == ECONNABORTED || e == EPROTO ? 0 : 50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      failure = acceptError;
      break;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex);
      // Past the limit a connection is closed at once: its descriptor is
      // the rest of the program's.
      if (connections.size() < settings.limits.connections) {
        connection = std::make_shared<Connection>(self, std::move(socket));
        connections.emplace(connection.get(), connection);
      }
    }
    if (!connection) {
      log("too many connections; closing a new one");
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(executor, Connection::serve(std::move(connection)), asio::detached);
  }
  acceptor = nullptr;
  port = -1;
  std::error_code ignored;
  listener.close(ignored);
  closeConnections();
  if (failure) throw std::system_error(failure);
}

}  // namespace quillmere::http
