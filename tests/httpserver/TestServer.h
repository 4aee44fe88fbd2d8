// A server on a free loopback port for wire tests, and a blocking client.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "httpserver/Server.h"

namespace quillmere::http::testing {

class TestServer {
 public:
  // Starts `settings` (address and port are replaced by 127.0.0.1 and a free
  // port) after addRoutes has run; returns once it listens.
  TestServer(ServerSettings settings, std::function<asio::awaitable<void>(Server&)> addRoutes);
  // Runs a server object made by the caller (its address must be a free port).
  TestServer(Server server, std::function<asio::awaitable<void>(Server&)> addRoutes);
  ~TestServer();  // cancels the run and waits for it

  std::uint16_t port() const { return port_; }

 private:
  asio::io_context runner_;
  asio::cancellation_signal stop_;
  std::thread thread_;
  Server server_;
  std::uint16_t port_ = 0;
};

// A blocking client socket with a receive time-out, closed on destruction.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // Everything until the server closes (or the time-out passes).
  std::string readAll();
  // Exactly n bytes, or fewer when the server closes first.
  std::string read(std::size_t n);
  // Up to and including the blank line that ends a head.
  std::string readHead();
  // Closes the writing side only.
  void shutdownSending();

 private:
  int fd_ = -1;
};

}  // namespace quillmere::http::testing
