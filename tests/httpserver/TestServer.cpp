/*
 * Runs a Server on its own io_context thread for wire tests, and gives a blocking POSIX socket
 * client to talk to it. The constructor spawns a coroutine that first awaits the caller's route
 * setup and then the server's run, starts the thread, and polls listeningPort until the port is
 * known. The destructor posts a terminal cancellation into that same context and joins the thread.
 * Client methods are loops over send and recv that stop on error, on close, or when the 20-second
 * receive time-out passes.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace quillmere::http::testing {

namespace {
// Routes are added in the same coroutine before run is awaited, so no connection is served before
// they exist.
asio::awaitable<void> routesThenRun(Server server, std::function<asio::awaitable<void>(Server&)> addRoutes) {
  co_await addRoutes(server);
  co_await server.run();
}

ServerSettings onFreePort(ServerSettings settings) {
  // Port 0 lets the system choose a free port, which listeningPort reports once the server
  // listens.
  settings.address = *SocketAddress::ipv4("127.0.0.1", 0);
  return settings;
}
}  // namespace

TestServer::TestServer(ServerSettings settings, std::function<asio::awaitable<void>(Server&)> addRoutes)
    : TestServer(Server(onFreePort(std::move(settings))), std::move(addRoutes)) {}

TestServer::TestServer(Server server, std::function<asio::awaitable<void>(Server&)> addRoutes)
    : server_(std::move(server)) {
  // The cancellation slot ties the coroutine to stop_ so the destructor can end it. The completion
  // handler rethrows any exception the coroutine ended with on the runner thread.
  asio::co_spawn(runner_, routesThenRun(server_, std::move(addRoutes)),
                 asio::bind_cancellation_slot(stop_.slot(), [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
  thread_ = std::thread([this] { runner_.run(); });
  // The wait is polled once a millisecond for up to 20 seconds, and the constructor throws if no
  // port appears by then.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!server_.listeningPort()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("server did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  port_ = *server_.listeningPort();
}

TestServer::~TestServer() {
  // The emit is posted so it happens on the runner thread, where the coroutine's slot lives, not
  // on the caller's. join then waits for run to return after the coroutine ends.
  asio::post(runner_, [this] { stop_.emit(asio::cancellation_type::terminal); });
  thread_.join();
}

Client::Client(std::uint16_t port, int bufferSize) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // With a 20-second receive time-out, recv fails instead of blocking forever when the server
  // stays silent, which ends every read loop below.
  timeval timeout{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (bufferSize > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
}

Client::~Client() { ::close(fd_); }

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. On error or zero the unsent rest is
    // silently dropped.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(std::size_t(n));
  }
}

std::string Client::readAll() {
  std::string out;
  char buffer[65536];
  while (true) {
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Only ECONNRESET is recorded for wasReset; an orderly close, a time-out or another error also
    // ends the loop but leaves reset_ as it was.
    if (n < 0 && errno == ECONNRESET) reset_ = true;
    if (n <= 0) break;
    out.append(buffer, std::size_t(n));
  }
  return out;
}

std::string Client::read(std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    auto got = ::recv(fd_, out.data() + have, n - have, 0);
    if (got <= 0) break;
    have += std::size_t(got);
  }
  out.resize(have);
  return out;
}

std::string Client::readHead() {
  std::string out;
  char c;
  while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
    // Bytes are read one at a time so nothing past the blank line is taken, and later read or
    // readAll calls still see the frames that follow.
    if (::recv(fd_, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}

void Client::shutdownSending() { ::shutdown(fd_, SHUT_WR); }

std::size_t Client::sendUntilBlocked(std::string_view bytes, std::chrono::milliseconds patience) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd writable{fd_, POLLOUT, 0};
    // A poll that times out, or fails, ends the loop. MSG_DONTWAIT keeps send from blocking when
    // the buffer has only part of the room, and EAGAIN just goes back to poll.
    if (::poll(&writable, 1, int(patience.count())) != 1) break;
    auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  return sent;
}

}  // namespace quillmere::http::testing
