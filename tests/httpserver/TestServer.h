// A server on a free loopback port for wire tests, and a blocking client.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include <chrono>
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
  const Server& server() const { return server_; }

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
  // bufferSize: the socket's send and receive buffers, small to make TCP
  // push back sooner; 0 leaves the system's.
  explicit Client(std::uint16_t port, int bufferSize = 0);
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
  // Sends as much of bytes as the connection takes until it has taken
  // nothing for `patience`; returns how much it took.
  std::size_t sendUntilBlocked(std::string_view bytes, std::chrono::milliseconds patience);
  // Whether a read ended with a reset rather than an orderly close.
  bool wasReset() const { return reset_; }

 private:
  int fd_ = -1;
  bool reset_ = false;
};

}  // namespace quillmere::http::testing
