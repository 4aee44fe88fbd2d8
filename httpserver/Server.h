// The HTTP/1.1 and WebSocket server: a listening address, routes written
// "METHOD /path/:param", asynchronous handlers, WebSocket endpoints.
//
// Each connection is served by a coroutine of its own on a strand of the
// server's event pool; the requests of one connection are served one after
// another. A handler runs in that coroutine, on that strand, and may move
// elsewhere itself.
//
// Note for callers built with g++ 12: a lambda expression written inside a
// co_await expression is destroyed twice by that compiler (e.g.
// `co_await server.addRoute(route, [x] ...)` with captures). Bind the lambda
// (or the Handler made from it) to a local first, then co_await.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "httpserver/WebSocket.h"

namespace quillmere::http {

// An IPv4 address and a port.
struct SocketAddress {
  asio::ip::address_v4 address;
  std::uint16_t port = 0;

  // From dotted-quad text ("127.0.0.1") and a port; none when the text is not
  // an IPv4 address.
  static std::optional<SocketAddress> ipv4(std::string_view text, std::uint16_t port);
};

// The threads that run servers' connections: an io_context and its threads.
class EventPool {
 public:
  explicit EventPool(unsigned threads = 1);
  ~EventPool();  // waits until the work in the pool has ended; stop servers first
  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;

  asio::io_context& context() { return context_; }
  unsigned threadCount() const;

  // The library's default pool: one thread, started on first use, living
  // until the process ends.
  static std::shared_ptr<EventPool> defaultPool();
  // For the end of a program: lets the work still queued in the default pool
  // run to its end, then ends its thread, so that nothing of a stopped server
  // is still running while static objects are destroyed. Stop the servers on
  // it first. Does nothing when the default pool was never used.
  static void finishDefaultPool();

 private:
  asio::io_context context_;
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

// Header field names compare without regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// A request as handlers see it.
struct Request {
  std::string method;   // upper case
  std::string target;   // as received
  std::string path;     // percent-decoded, "." and ".." resolved, starting with "/"
  std::string query;    // after the first "?", as received; empty when none
  std::string version;  // as received, e.g. "HTTP/1.1"
  // Header lines in arrival order, names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body when it has at most 4096 bytes; a longer body is not handed to
  // handlers (the server reads and discards it before writing the answer).
  std::string body;
  // The matched route's parameters, by name.
  std::vector<std::pair<std::string, std::string>> parameters;

  // The first header of that name (case-insensitive); none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // A path parameter of the matched route; none when the route has none of that name.
  std::optional<std::string_view> parameter(std::string_view name) const;
};

// Response headers: name -> values. On the wire the lines come in ascending
// order of the names compared byte by byte; the values of one name are
// joined with ", " on one line, except for Cookie, Set-Cookie, Date, ETag,
// Content-Length, Content-Type, Authorization and Host, which get one line
// per value.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// A response as handlers make it. The server adds "Content-Length" (when the
// response has none and is not 1xx) and, on a connection that stays open,
// the request's "Connection" values (when the response has no "Connection").
struct Response {
  std::string version = "HTTP/1.1";
  unsigned status = 200;
  std::string reason = "OK";
  HeaderMap headers;
  std::string body;
};

// "METHOD /path/:param": a method, one space, and a path whose segments are
// literals (matched without regard to case) or ":name" parameters (matching
// any one segment). Empty segments are ignored, so "/a/b/" equals "/a/b".
class Route {
 public:
  // Throws std::invalid_argument for text without a method and a path.
  explicit Route(std::string_view text);

  const std::string& method() const { return method_; }
  // Literal segments as written; parameters as ":name".
  const std::vector<std::string>& segments() const { return segments_; }

  // Matches a request's method and path (already decoded and resolved): the
  // parameters when it matches.
  std::optional<std::vector<std::pair<std::string, std::string>>> match(
      std::string_view method, std::string_view path) const;

 private:
  std::string method_;
  std::vector<std::string> segments_;
};

// An asynchronous handler. It gets its own copy of the request; it may keep
// running after the server has stopped waiting for it (time-out): the
// request is then answered 500 and the connection goes on without it.
using Handler = std::function<asio::awaitable<Response>(Request)>;

// Bounds on what clients can make the server hold, in memory and in time.
// The defaults suit a loopback server open to any local client; tests use
// tiny values. The budget must leave room for a frame and a message of their
// caps.
struct Limits {
  // Caps on one item a client sends; past one, that connection is closed in
  // order (a WebSocket with a 1002 close frame) and nothing else is affected.
  std::size_t requestHead = 16 * 1024;     // request line and headers, also a chunked body's trailers
  std::size_t framePayload = 1024 * 1024;  // one received WebSocket frame
  std::size_t message = 1024 * 1024;       // one received (possibly fragmented) message

  // Backpressure: past these, the connection is not read (TCP then slows
  // the client down) until they drain. Nothing is dropped and nothing is
  // closed for them.
  // Received WebSocket messages the handler has not finished with, in
  // number and in payload bytes.
  std::size_t queuedMessages = 1024;
  std::size_t queuedBytes = 1024 * 1024;
  // Bytes waiting to be sent on a connection (pongs, the close echo, answers).
  std::size_t pendingOutput = 256 * 1024;
  // Bytes held for all connections together: read buffers, partial frames
  // and messages, received messages, waiting output.
  std::size_t serverBudget = 64 * 1024 * 1024;

  // Time bounds. A request head must be complete within headTimeout of the
  // connection opening, or of the next request's first byte; between
  // requests a connection may sit idle for keepAliveTimeout. An open
  // WebSocket is never closed for being quiet. A peer that takes none of
  // the output waiting for it for stalledOutputTimeout is closed.
  std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration keepAliveTimeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration stalledOutputTimeout = std::chrono::seconds(30);

  // Connections open at once; past it a new connection is closed as soon as
  // it is accepted, so that descriptors stay for the rest of the program.
  std::size_t connections = 512;
};

struct ServerSettings {
  SocketAddress address;
  // How long a handler may take to answer before the request gets 500.
  std::chrono::steady_clock::duration handlerTimeout = std::chrono::seconds(15);
  // Where connections run; none: EventPool::defaultPool().
  std::shared_ptr<EventPool> eventPool;
  // Whether the server writes a line per request and per failure to stderr.
  bool logging = false;
  // Answers requests that match no route; none: they get 404 "Not Found".
  std::optional<Handler> defaultHandler;
  Limits limits;
};

// A server object. It is a handle: copies share one server. Its operations
// run in the server's own serial context; callers await them.
class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&);
  Server& operator=(const Server&);

  // Adds a route; routes are tried in the order they were added and the
  // first that matches handles the request.
  asio::awaitable<void> addRoute(Route route, Handler handler);
  asio::awaitable<void> addRoute(Route route, WebSocketUpgradeHandler handler);

  // Listens and serves until the awaiting coroutine is cancelled (through
  // its cancellation slot; terminal cancellation), when it returns normally
  // after closing the listener and every open connection. Throws
  // std::system_error when the socket cannot be opened, bound or put into
  // listening, or when accepting fails later.
  asio::awaitable<void> run();

  // The port listened on while run() listens (useful with port 0); none
  // otherwise.
  std::optional<std::uint16_t> listeningPort() const;

  const ServerSettings& settings() const;

  // Bytes held for all connections now, as the server's budget counts them
  // (read buffers, partial frames and messages, received messages not yet
  // handled, waiting output).
  std::size_t heldBytes() const;

  struct Impl;  // the server's state, private to the implementation

 private:
  std::shared_ptr<EventPool> pool_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere::http
