#include "httpserver/Server.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "httpserver/FrameReader.h"
#include "httpserver/Handshake.h"
#include "httpserver/RequestReader.h"

namespace quillmere::http {
namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Bodies up to this size are read before the handler runs and handed to it.
constexpr std::size_t kBodyReadAhead = 4096;
// A chunk-size line longer than this is refused.
constexpr std::size_t kMaxChunkLine = 4096;
// Bytes read and dropped while closing after an answer, so that the answer
// is not lost to a reset; and how long that may take.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);


Response statusOnly(unsigned status, std::string reason) {
  Response r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

bool isDisconnection(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::connection_aborted || ec == asio::error::shut_down;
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
  // Room for at least `want` more bytes at the end.
  asio::mutable_buffer prepare(std::size_t want) {
    if (begin_ > 0 && end_ - begin_ < capacity_ / 2) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < want) {
      std::size_t capacity = std::max<std::size_t>(capacity_ * 2, end_ + want);
      auto grown = std::make_unique<char[]>(capacity);
      if (end_ > begin_) std::memcpy(grown.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    return asio::buffer(data_.get() + end_, capacity_ - end_);
  }
  void commit(std::size_t n) { end_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace

// ---- Addresses, pools, routes ----

std::optional<SocketAddress> SocketAddress::ipv4(std::string_view text, std::uint16_t port) {
  std::error_code ec;
  auto address = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return SocketAddress{address, port};
}

struct EventPool::Threads {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

unsigned EventPool::threadCount() const { return unsigned(threads_->threads.size()); }

EventPool::EventPool(unsigned threads)
    : context_(int(threads == 0 ? 1 : threads)),
      threads_(new Threads{asio::make_work_guard(context_), {}}) {
  for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
    threads_->threads.emplace_back([this] {
      while (true) {
        try {
          context_.run();
          return;
        } catch (...) {
          // A handler's exception must not end the pool's thread.
        }
      }
    });
  }
}

EventPool::~EventPool() {
  // Let the work still queued (connections being closed, handlers that
  // outlived their time-out) run to its end rather than dropping it.
  threads_->guard.reset();
  for (auto& t : threads_->threads) t.join();
}

namespace {
std::mutex defaultPoolMutex;
std::shared_ptr<EventPool>* defaultPoolInstance = nullptr;  // never destroyed
}  // namespace

std::shared_ptr<EventPool> EventPool::defaultPool() {
  // Lives until the process ends: connections may still run at exit.
  std::lock_guard lock(defaultPoolMutex);
  if (defaultPoolInstance == nullptr) defaultPoolInstance = new std::shared_ptr<EventPool>(std::make_shared<EventPool>(1));
  return *defaultPoolInstance;
}

void EventPool::finishDefaultPool() {
  std::lock_guard lock(defaultPoolMutex);
  if (defaultPoolInstance == nullptr) return;
  Threads& threads = *(*defaultPoolInstance)->threads_;
  threads.guard.reset();
  for (auto& t : threads.threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

// ---- The server ----

class Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerSettings settings;
  asio::io_context& context;
  Strand strand;

  std::mutex mutex;  // guards routes and connections
  std::shared_ptr<const RouteTable> routes = std::make_shared<RouteTable>();
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  // On the strand only.
  tcp::acceptor* acceptor = nullptr;
  bool stopRequested = false;
  std::atomic<int> port{-1};

  bool serialPool;

  Impl(ServerSettings s, EventPool& pool)
      : settings(std::move(s)), context(pool.context()), strand(asio::make_strand(context)),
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

  void log(const char* format, auto... args) {
    if (settings.logging) {
      std::fprintf(stderr, format, args...);
      std::fputc('\n', stderr);
    }
  }

  // On the strand.
  void stop();
  void closeConnections();
  asio::awaitable<void> serve();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)), socket_(std::move(socket)), limits_(server_->settings.limits) {}

  ~Connection() {
    std::lock_guard lock(server_->mutex);
    server_->connections.erase(this);
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }
  static asio::awaitable<void> serve(std::shared_ptr<Connection> self) { co_await self->serve(); }
  static asio::awaitable<void> writer(std::shared_ptr<Connection> self) { co_await self->writer(); }
  static asio::awaitable<void> pump(std::shared_ptr<Connection> self, WebSocketStream outgoing, std::size_t frameSize) {
    co_await self->pump(std::move(outgoing), frameSize);
  }
  asio::awaitable<void> serve();

  // On the connection's strand: closes at once (the server is stopping).
  void abort() {
    aborted_ = true;
    std::error_code ec;
    socket_.close(ec);
    if (wake_) wake_->cancel();
  }

 private:
  std::shared_ptr<Server::Impl> server_;
  tcp::socket socket_;
  const Limits& limits_;
  ReadBuffer buffer_;
  bool aborted_ = false;

  // WebSocket phase.
  std::optional<asio::steady_timer> wake_;
  std::deque<std::string> outbox_;
  bool readingStopped_ = false;
  bool sendingClosed_ = false;

  asio::awaitable<std::error_code> readMore() {
    auto room = buffer_.prepare(4096);
    auto [ec, n] = co_await socket_.async_read_some(room, kTuple);
    if (!ec) buffer_.commit(n);
    co_return ec;
  }

  void closeNow() {
    std::error_code ec;
    socket_.close(ec);
  }

  asio::awaitable<void> closeAfterAnswer();
  asio::awaitable<std::optional<Response>> answer(Request& request, bool& upgraded,
                                                  std::optional<WebSocketStream>& client,
                                                  std::optional<WebSocketStream>& outgoing, std::size_t& frameSize);
  template <class T>
  asio::awaitable<std::optional<T>> callWithTimeout(asio::awaitable<T> work, std::shared_ptr<const void> keepAlive,
                                                    std::function<void(T&)> onLate);

  // WebSocket phase.
  asio::awaitable<void> webSocket(WebSocketStream client, WebSocketStream outgoing, std::size_t frameSize);
  asio::awaitable<void> writer();
  asio::awaitable<void> pump(WebSocketStream outgoing, std::size_t frameSize);
  void enqueue(std::string frame);
};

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
    auto connection = std::make_shared<Connection>(self, std::move(socket));
    {
      std::lock_guard lock(mutex);
      connections.emplace(connection.get(), connection);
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

// ---- HTTP ----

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

// Runs a handler to its end on the connection's strand. `keepAlive` holds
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

template <class T>
asio::awaitable<std::optional<T>> Connection::callWithTimeout(asio::awaitable<T> work,
                                                              std::shared_ptr<const void> keepAlive,
                                                              std::function<void(T&)> onLate) {
  auto executor = socket_.get_executor();
  auto pending = std::make_shared<Pending<T>>(executor);
  pending->onLate = std::move(onLate);
  pending->timer.expires_after(server_->settings.handlerTimeout);
  asio::co_spawn(executor, runHandler<T>(pending, std::move(work), std::move(keepAlive)), asio::detached);
  if (!pending->done) co_await pending->timer.async_wait(kTuple);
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

asio::awaitable<void> Connection::closeAfterAnswer() {
  std::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || aborted_) {
    closeNow();
    co_return;
  }
  // Read what the client still sends until it closes, so that the answer is
  // not lost to a reset; bounded in bytes and time.
  asio::steady_timer limit(socket_.get_executor(), kLingerTime);
  auto self = shared_from_this();
  limit.async_wait([self](std::error_code e) {
    if (!e) self->closeNow();
  });
  std::size_t drained = 0;
  char sink[4096];
  while (drained < kLingerBytes) {
    auto [e, n] = co_await socket_.async_read_some(asio::buffer(sink), kTuple);
    if (e) break;
    drained += n;
  }
  limit.cancel();
  closeNow();
}

asio::awaitable<void> Connection::serve() {
  auto self = shared_from_this();
  std::string out;
  while (!aborted_) {
    // The head.
    HeadResult head;
    while (true) {
      head = readRequestHead(buffer_.unread(), limits_.requestHead);
      if (head.status == HeadResult::Status::complete) break;
      if (head.status != HeadResult::Status::needMore) {
        server_->log("refused a request head (%s)",
                     head.status == HeadResult::Status::tooLarge ? "too large" : "malformed");
        closeNow();
        co_return;
      }
      if (co_await readMore()) {
        closeNow();
        co_return;
      }
    }
    buffer_.consume(head.consumed);
    Request request = std::move(head.request);

    // The body: read ahead when small, the rest after the handler.
    auto framing = bodyFraming(request);
    if (framing.kind == BodyFraming::Kind::invalid) {
      server_->log("refused a request body framing");
      closeNow();
      co_return;
    }
    std::uint64_t remaining = 0;
    std::optional<ChunkedBodyReader> chunked;
    if (framing.kind == BodyFraming::Kind::length) {
      remaining = framing.length;
      if (remaining <= kBodyReadAhead) {
        while (buffer_.unread().size() < remaining) {
          if (co_await readMore()) {
            closeNow();
            co_return;
          }
        }
        request.body.assign(buffer_.unread().substr(0, std::size_t(remaining)));
        buffer_.consume(std::size_t(remaining));
        remaining = 0;
      }
    } else if (framing.kind == BodyFraming::Kind::chunked) {
      chunked.emplace(kMaxChunkLine, limits_.requestHead);
      while (true) {
        buffer_.consume(chunked->feed(buffer_.unread(), &request.body, kBodyReadAhead + 1));
        if (chunked->failed()) {
          closeNow();
          co_return;
        }
        if (chunked->done() || request.body.size() > kBodyReadAhead) break;
        if (co_await readMore()) {
          closeNow();
          co_return;
        }
      }
      if (request.body.size() > kBodyReadAhead) request.body.clear();
    }

    bool keepAlive = keepsAlive(request);
    std::string echo;
    if (keepAlive) {
      for (const auto& v : connectionValues(request)) {
        if (!echo.empty()) echo.append(", ");
        echo.append(v);
      }
    }
    std::string method, path;
    if (server_->settings.logging) {
      method = request.method;
      path = request.path;
    }

    bool upgraded = false;
    std::optional<WebSocketStream> client, outgoing;
    std::size_t frameSize = 0;
    // Streams of an upgrade that does not reach the WebSocket phase end here.
    struct EndStreams {
      bool& armed;
      std::optional<WebSocketStream>& client;
      std::optional<WebSocketStream>& outgoing;
      ~EndStreams() {
        if (armed) {
          client->finish();
          outgoing->finish();
        }
      }
    } endStreams{upgraded, client, outgoing};
    auto response = co_await answer(request, upgraded, client, outgoing, frameSize);
    if (aborted_) co_return;

    // Whatever of the body is left is read and dropped before the answer.
    while (remaining > 0) {
      auto unread = buffer_.unread();
      std::size_t take = std::size_t(std::min<std::uint64_t>(remaining, unread.size()));
      buffer_.consume(take);
      remaining -= take;
      if (remaining > 0 && co_await readMore()) {
        closeNow();
        co_return;
      }
    }
    while (chunked && !chunked->done()) {
      buffer_.consume(chunked->feed(buffer_.unread(), nullptr, 0));
      if (chunked->failed()) {
        closeNow();
        co_return;
      }
      if (!chunked->done() && co_await readMore()) {
        closeNow();
        co_return;
      }
    }
    if (aborted_) co_return;

    out.clear();
    appendResponse(out, *response, upgraded ? std::string_view() : std::string_view(echo));
    server_->log("%s %s -> %u", method.c_str(), path.c_str(), response->status);
    auto [writeError, written] = co_await asio::async_write(socket_, asio::buffer(out), kTuple);
    (void)written;
    if (writeError) {
      closeNow();
      co_return;
    }
    if (upgraded) {
      upgraded = false;  // the WebSocket phase ends the streams itself
      co_await webSocket(*client, *outgoing, frameSize);
      co_return;
    }
    if (!keepAlive) {
      co_await closeAfterAnswer();
      co_return;
    }
  }
}

// ---- WebSocket ----

void Connection::enqueue(std::string frame) {
  if (sendingClosed_ || frame.empty()) return;
  outbox_.push_back(std::move(frame));
  if (wake_) wake_->cancel();
}

asio::awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  std::string batch;
  while (!aborted_) {
    if (!outbox_.empty()) {
      batch.clear();
      for (auto& frame : outbox_) batch.append(frame);
      outbox_.clear();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(batch), kTuple);
      (void)n;
      if (ec) break;
      continue;
    }
    if (readingStopped_) break;
    co_await wake_->async_wait(kTuple);
  }
  if (aborted_ || !readingStopped_) {
    // Aborted, or the client can no longer take what we send.
    closeNow();
  } else {
    co_await closeAfterAnswer();
  }
}

asio::awaitable<void> Connection::pump(WebSocketStream outgoing, std::size_t frameSize) {
  auto self = shared_from_this();
  while (true) {
    auto message = co_await outgoing.next();
    if (!message || readingStopped_) break;
    bool close = std::holds_alternative<CloseMessage>(*message);
    enqueue(messageFrames(*message, frameSize));
    if (close) sendingClosed_ = true;
  }
}

asio::awaitable<void> Connection::webSocket(WebSocketStream client, WebSocketStream outgoing, std::size_t frameSize) {
  auto self = shared_from_this();
  auto executor = socket_.get_executor();
  wake_.emplace(executor, asio::steady_timer::time_point::max());
  asio::co_spawn(executor, Connection::writer(self), asio::detached);
  asio::co_spawn(executor, Connection::pump(self, outgoing, frameSize), asio::detached);

  FrameReader reader(limits_.framePayload, limits_.message);
  bool protocolError = false;
  bool stop = false;
  while (!stop && !aborted_) {
    auto unread = buffer_.unread();
    auto before = unread.size();
    auto event = reader.next(unread);
    buffer_.consume(before - unread.size());
    if (!event) {
      auto ec = co_await readMore();
      if (ec) {
        // The client's disconnection ends quietly; any other failure to
        // read is a protocol error.
        protocolError = !isDisconnection(ec) && !aborted_;
        break;
      }
      continue;
    }
    switch (event->kind) {
      case FrameEvent::Kind::message:
        if (client.size() >= limits_.queuedMessages) {
          server_->log("websocket: too many queued messages");
          protocolError = true;
          stop = true;
        } else {
          client.push(std::move(event->message));
        }
        break;
      case FrameEvent::Kind::ping:
        enqueue(std::move(event->reply));
        break;
      case FrameEvent::Kind::close:
        client.push(std::move(event->message));
        enqueue(std::move(event->reply));
        stop = true;
        break;
      case FrameEvent::Kind::protocolError:
        protocolError = true;
        stop = true;
        break;
    }
  }
  if (protocolError) enqueue(closeFrame(1002, "Protocol Error"));
  readingStopped_ = true;
  outgoing.finish();
  client.finish();
  wake_->cancel();
}

// ---- Server handle ----

namespace {

// Stops a running server when the coroutine awaiting run() is cancelled.
struct StopOnCancel {
  std::weak_ptr<Server::Impl> impl;
  explicit StopOnCancel(std::weak_ptr<Server::Impl> i) : impl(std::move(i)) {}
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto s = impl.lock()) asio::post(s->strand, [s] { s->stop(); });
  }
};

asio::awaitable<void> serveServer(std::shared_ptr<Server::Impl> impl) { co_await impl->serve(); }

template <class CompletionToken>
auto asyncServe(std::shared_ptr<Server::Impl> impl, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::exception_ptr)>(
      [](auto handler, std::shared_ptr<Server::Impl> impl) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<StopOnCancel>(std::weak_ptr<Server::Impl>(impl));
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto strand = impl->strand;
        asio::co_spawn(strand, serveServer(std::move(impl)),
                       [handler = std::move(handler), work = std::move(work)](std::exception_ptr e) mutable {
                         auto executor = work.get_executor();
                         asio::post(executor, [h = std::move(handler), e]() mutable { std::move(h)(e); });
                         work.reset();
                       });
      },
      token, std::move(impl));
}

asio::awaitable<void> runServer(std::shared_ptr<Server::Impl> impl) { co_await asyncServe(impl, asio::use_awaitable); }

// The route table is guarded by the server's lock; connections take a
// snapshot of it for each request.
asio::awaitable<void> addRouteTo(std::shared_ptr<Server::Impl> impl, std::shared_ptr<const RouteEntry> entry) {
  impl->add(std::move(entry));
  co_return;
}

}  // namespace

Server::Server(ServerSettings settings) {
  // The handle keeps the pool alive, not the server's state: connections
  // that end on a pool thread must never be the pool's last owner.
  pool_ = settings.eventPool ? settings.eventPool : EventPool::defaultPool();
  settings.eventPool = nullptr;
  impl_ = std::make_shared<Impl>(std::move(settings), *pool_);
}

Server::~Server() = default;
Server::Server(const Server&) = default;
Server& Server::operator=(const Server&) = default;

asio::awaitable<void> Server::addRoute(Route route, Handler handler) {
  return addRouteTo(impl_, std::make_shared<const RouteEntry>(RouteEntry{std::move(route), std::move(handler)}));
}

asio::awaitable<void> Server::addRoute(Route route, WebSocketUpgradeHandler handler) {
  return addRouteTo(impl_, std::make_shared<const RouteEntry>(RouteEntry{std::move(route), std::move(handler)}));
}

asio::awaitable<void> Server::run() { return runServer(impl_); }

std::optional<std::uint16_t> Server::listeningPort() const {
  int p = impl_->port.load();
  if (p < 0) return std::nullopt;
  return std::uint16_t(p);
}

const ServerSettings& Server::settings() const { return impl_->settings; }

}  // namespace quillmere::http
