// Inside the server: its shared state and one client connection. Private to
// the library. The connection's work is split by concern over
// HttpConnection.cpp (requests and answers), Routing.cpp (routes and
// handlers), WebSocketSession.cpp (frames after an upgrade) and
// Listener.cpp (accepting, the limit on connections, stopping).
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "httpserver/Budget.h"
#include "httpserver/FrameReader.h"
#include "httpserver/RequestReader.h"
#include "httpserver/Server.h"

namespace quillmere::http {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A buffer that has grown past this (for a large frame, say) is freed once
// it is empty.
inline constexpr std::size_t kKeptBuffer = 16 * 1024;

// Failures to read or write that mean the peer has gone (or we closed).
bool isDisconnection(const std::error_code& ec);

// An answer with a status and an empty body.
Response statusOnly(unsigned status, std::string reason);

// The payload bytes of a received message, as its client stream counts them.
inline std::size_t messageBytes(const WebSocketMessage& message) {
  if (auto* text = std::get_if<TextMessage>(&message)) return text->text.size();
  if (auto* binary = std::get_if<BinaryMessage>(&message)) return binary->bytes.size();
  return std::get<CloseMessage>(message).reason.size();
}

struct RouteEntry {
  Route route;
  std::variant<Handler, WebSocketUpgradeHandler> handler;
};
using RouteTable = std::vector<std::shared_ptr<const RouteEntry>>;

// A growable byte buffer: unread bytes are [begin, end).
class ReadBuffer {
 public:
  std::string_view unread() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  std::size_t capacity() const { return capacity_; }
  // The capacity prepare(want) leaves.
  std::size_t capacityFor(std::size_t want) const {
    const std::size_t unread = end_ - begin_;
    if (capacity_ - unread >= want) return capacity_;
    return std::max({unread + want, std::size_t(4096), capacity_ + capacity_ / 2});
  }
  // Room for at least `want` more bytes at the end (and whatever more the
  // buffer has).
  asio::mutable_buffer prepare(std::size_t want) {
    if (capacity_ - end_ < want && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < want) {
      const std::size_t capacity = capacityFor(want);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (end_ > begin_) std::memcpy(grown.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    return asio::buffer(data_.get() + end_, capacity_ - end_);
  }
  void commit(std::size_t n) { end_ += n; }
  // Frees the storage when nothing is unread and it has grown past `keep`
  // (after a large frame, say).
  void shrink(std::size_t keep) {
    if (begin_ == end_ && capacity_ > keep) {
      data_.reset();
      capacity_ = begin_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

class Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerSettings settings;
  asio::io_context& context;
  Strand strand;
  std::shared_ptr<Budget> budget;

  std::mutex mutex;  // guards routes and connections
  std::shared_ptr<const RouteTable> routes = std::make_shared<RouteTable>();
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  // On the strand only.
  asio::ip::tcp::acceptor* acceptor = nullptr;
  bool stopRequested = false;
  std::atomic<int> port{-1};

  bool serialPool;

  Impl(ServerSettings s, EventPool& pool)
      : settings(std::move(s)), context(pool.context()), strand(asio::make_strand(context)),
        budget(std::make_shared<Budget>(settings.limits.serverBudget, settings.limits.connections)),
        serialPool(pool.threadCount() == 1) {}

  std::shared_ptr<const RouteTable> routeTable() {
    std::lock_guard lock(mutex);
    return routes;
  }

  void add(std::shared_ptr<const RouteEntry> entry) {
    std::lock_guard lock(mutex);
    auto table = std::make_shared<RouteTable>(*routes);
    table->push_back(std::move(entry));
    routes = std::move(table);
  }

  // One line on standard error when logging is on; the format is checked
  // like printf's.
  __attribute__((format(printf, 2, 3))) void log(const char* format, ...) {
    if (!settings.logging) return;
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
  }

  // On the strand.
  void stop();
  void closeConnections();
  asio::awaitable<void> serve();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket);
  ~Connection();

  asio::any_io_executor executor() { return socket_.get_executor(); }
  // Serves the connection's requests. With afterTimeOut, first answers the
  // request whose handler has not answered in time (with 500), while the
  // coroutine that called that handler waits for it apart.
  static asio::awaitable<void> serve(std::shared_ptr<Connection> self, bool afterTimeOut = false) {
    co_await self->serve(afterTimeOut);
  }

  // On the connection's executor: closes at once (the server is stopping).
  void abort();

 private:
  // The coroutines of a connection that wait for something other than the
  // socket, each woken by its own timer.
  enum class Sleeper { reader, writer, pump };

  std::shared_ptr<Server::Impl> server_;
  tcp::socket socket_;
  const Limits& limits_;
  ReadBuffer buffer_;
  bool aborted_ = false;

  // What this connection holds, against the server's budget. `charged_` is
  // the part of the charge that stands for bytes held here; received
  // messages handed to the client stream are the stream's until its reader
  // is done with them.
  std::shared_ptr<Budget::Charge> charge_;
  std::size_t charged_ = 0;
  std::size_t requestBytes_ = 0;  // the request being answered

  asio::steady_timer readerWake_, writerWake_, pumpWake_;
  bool readTimedOut_ = false;

  // The connection's time bounds: the request head (or idling between
  // requests), output the peer does not take, the handler's answer. Each
  // has one timer, whose wait is left running when its deadline moves later
  // or goes, and which checks the deadline when it fires: so setting and
  // clearing deadlines, several times a request, costs no timer operation.
  enum class Bound { read, write, handler };
  using Clock = std::chrono::steady_clock;
  struct Deadline {
    explicit Deadline(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    Clock::time_point at = Clock::time_point::max();        // max: none
    Clock::time_point waitEnds = Clock::time_point::max();  // of the wait under way; max: none
    unsigned waits = 0;                                     // numbers the waits
  };
  Deadline deadlines_[3];
  Deadline& deadline(Bound bound) { return deadlines_[static_cast<int>(bound)]; }
  void setDeadline(Bound bound, Clock::duration after);
  void clearDeadline(Bound bound) { deadline(bound).at = Clock::time_point::max(); }
  // Starts a wait that ends at the deadline.
  void watch(Bound bound);
  void deadlinePassed(Bound bound);

  // The request being answered: what its answer needs besides the handler's
  // response. Kept here, not in the coroutine that reads it, so that after a
  // handler time-out another coroutine can answer it.
  struct Exchange {
    std::uint64_t bodyLeft = 0;                // of a Content-Length body, to be read and dropped
    std::optional<ChunkedBodyReader> chunked;  // a chunked body not read to its end yet
    bool keepAlive = false;
    std::string connectionEcho;  // the request's Connection values, for the answer
    std::string method, path;    // for the log
  };
  Exchange exchange_;
  std::string out_;  // the answer's bytes

  // Handler calls, numbered; the one whose answer is awaited (0: none).
  std::uint64_t handlerCalls_ = 0;
  std::uint64_t handlerWaitedFor_ = 0;

  // WebSocket phase.
  std::optional<FrameReader> frames_;
  std::optional<WebSocketMessage> pending_;  // received; waits for room in the client stream
  std::string outbox_;                       // frames not yet being written
  std::string sending_;                      // the frames being written
  std::size_t sendingLeft_ = 0;              // of those, not yet written
  bool readingStopped_ = false;
  bool sendingClosed_ = false;

  // ---- Waiting and accounting (HttpConnection.cpp) ----
  asio::steady_timer& wakeTimer(Sleeper who);
  // Waits until woken (or aborted).
  asio::awaitable<void> sleep(Sleeper who);
  void wake(Sleeper who) { wakeTimer(who).cancel(); }
  // A wake-up callable from any thread (made once per sleeper).
  const std::function<void()>& waker(Sleeper who);
  std::function<void()> wakers_[3];
  // Bytes held here now.
  std::size_t heldHere() const;
  // Brings the charge in line with what is held here.
  void settle();
  // Charges n more bytes when the budget has them; otherwise `who` is
  // woken once it may have.
  bool tryReserve(std::size_t n, Sleeper who);
  // Charges n more bytes, waiting for the budget; false when the wait ended
  // otherwise (aborted, timed out, reading stopped).
  asio::awaitable<bool> reserve(std::size_t n, Sleeper who);
  bool stopWaiting(Sleeper who) const;

  // ---- Socket (HttpConnection.cpp) ----
  // Reads what comes into the buffer, with room for at least `want` bytes
  // (its growth charged first).
  asio::awaitable<std::error_code> readMore(std::size_t want = 1);
  // Writes all bytes; a peer that takes none of them for the stalled-output
  // time-out is closed.
  asio::awaitable<std::error_code> send(std::string_view bytes);
  void closeNow();
  // Ends the connection in order: our side first, then what the client
  // still sends is read and dropped until it closes (bounded).
  asio::awaitable<void> closeInOrder();

  // What a request gets: the response, and for an upgrade the streams of
  // the WebSocket phase that follows it.
  struct Answer {
    Response response;
    std::optional<WebSocketStream> client, outgoing;
    std::size_t frameSize = 0;
  };

  // ---- HTTP (HttpConnection.cpp) ----
  asio::awaitable<void> serve(bool afterTimeOut);
  // Reads the rest of the request's body, writes the answer and goes on as
  // it says: true when the next request is to be read, false when the
  // connection has closed or has gone over to WebSocket.
  asio::awaitable<bool> finishExchange(Answer answer);

  // ---- Routing (Routing.cpp) ----
  // Routes the request and awaits its handler, in this coroutine.
  asio::awaitable<Answer> answer(Request& request);
  // A WebSocket endpoint's answer: 400 for a request that cannot be
  // upgraded, else 101 with the streams its message handler made.
  asio::awaitable<Answer> upgradeAnswer(const WebSocketUpgradeHandler& upgrade, const Request& request);
  // Starts the clock of a handler call; returns the call's number.
  std::uint64_t startHandlerClock();
  // Whether the answer of that call is still awaited; false once the call
  // has timed out (its request then got 500 elsewhere).
  bool stillAwaited(std::uint64_t call) const { return handlerWaitedFor_ == call; }
  // The call has answered.
  void stopHandlerClock();
  // Its time is up: another coroutine answers its request and goes on.
  void handlerTimedOut();

  // ---- WebSocket (WebSocketSession.cpp) ----
  // Sets the client stream's bound, charged to this connection.
  void boundClientStream(WebSocketStream& client);
  asio::awaitable<void> webSocket(WebSocketStream client, WebSocketStream outgoing, std::size_t frameSize);
  static asio::awaitable<void> writer(std::shared_ptr<Connection> self);
  static asio::awaitable<void> pump(std::shared_ptr<Connection> self, WebSocketStream outgoing,
                                    std::size_t frameSize);
  void enqueue(std::string frame);
  // Bytes waiting to be sent.
  std::size_t outputWaiting() const { return outbox_.size() + sendingLeft_; }
};

}  // namespace quillmere::http
