// One client connection: its requests and answers, the time bounds on them,
// and what it holds against the server's budget.
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>

#include "httpserver/Connection.h"
#include "httpserver/RequestReader.h"

namespace quillmere::http {
namespace {

// Bodies up to this size are read before the handler runs and handed to it.
constexpr std::size_t kBodyReadAhead = 4096;
// A chunk-size line longer than this is refused.
constexpr std::size_t kMaxChunkLine = 4096;
// Bytes read and dropped while closing in order, so that what we sent is not
// lost to a reset; and how long that may take.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

}  // namespace

bool isDisconnection(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::connection_aborted || ec == asio::error::shut_down;
}

Connection::Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      limits_(server_->settings.limits),
      charge_(server_->budget->open()),
      readerWake_(socket_.get_executor()),
      writerWake_(socket_.get_executor()),
      pumpWake_(socket_.get_executor()),
      deadlines_{Deadline(socket_.get_executor()), Deadline(socket_.get_executor()),
                 Deadline(socket_.get_executor())} {}

Connection::~Connection() {
  std::lock_guard lock(server_->mutex);
  server_->connections.erase(this);
}

void Connection::abort() {
  aborted_ = true;
  closeNow();
  wake(Sleeper::reader);
  wake(Sleeper::writer);
  wake(Sleeper::pump);
  for (auto& d : deadlines_) d.timer.cancel();
}

// ---- Waiting and accounting ----

asio::steady_timer& Connection::wakeTimer(Sleeper who) {
  switch (who) {
    case Sleeper::reader:
      return readerWake_;
    case Sleeper::writer:
      return writerWake_;
    case Sleeper::pump:
      break;
  }
  return pumpWake_;
}

asio::awaitable<void> Connection::sleep(Sleeper who) {
  auto& timer = wakeTimer(who);
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(kTuple);
}

const std::function<void()>& Connection::waker(Sleeper who) {
  auto& made = wakers_[static_cast<int>(who)];
  if (!made) {
    // Posted, never run in place: whoever checked and went to sleep on this
    // connection's executor is asleep by the time it runs.
    made = [weak = weak_from_this(), executor = executor(), who] {
      asio::post(executor, [weak, who] {
        if (auto self = weak.lock()) self->wake(who);
      });
    };
  }
  return made;
}

std::size_t Connection::heldHere() const {
  return buffer_.capacity() + requestBytes_ + (frames_ ? frames_->heldBytes() : 0) +
         (pending_ ? messageBytes(*pending_) : 0) + outbox_.size() + sending_.size();
}

void Connection::settle() {
  const std::size_t held = heldHere();
  if (held < charged_) {
    charge_->give(charged_ - held);
  } else if (held > charged_) {
    // Only a few bytes no step reserved (the 1002 close frame).
    charge_->force(held - charged_);
  }
  charged_ = held;
}

bool Connection::tryReserve(std::size_t n, Sleeper who) {
  if (!charge_->take(n, waker(who))) return false;
  charged_ += n;
  return true;
}

bool Connection::stopWaiting(Sleeper who) const {
  if (aborted_) return true;
  switch (who) {
    case Sleeper::reader:
      return readTimedOut_;
    case Sleeper::pump:
      return readingStopped_;
    case Sleeper::writer:
      break;
  }
  return false;
}

asio::awaitable<bool> Connection::reserve(std::size_t n, Sleeper who) {
  while (!tryReserve(n, who)) {
    if (stopWaiting(who)) co_return false;
    co_await sleep(who);
    if (stopWaiting(who)) co_return false;
  }
  co_return true;
}

// ---- Socket ----

asio::awaitable<std::error_code> Connection::readMore(std::size_t want) {
  if (readTimedOut_ || aborted_) co_return asio::error::operation_aborted;
  const std::size_t growth = buffer_.capacityFor(want) - buffer_.capacity();
  if (growth > 0 && !co_await reserve(growth, Sleeper::reader)) co_return asio::error::operation_aborted;
  auto room = buffer_.prepare(want);
  auto [ec, n] = co_await socket_.async_read_some(room, kTuple);
  if (!ec) buffer_.commit(n);
  settle();
  co_return ec;
}

asio::awaitable<std::error_code> Connection::send(std::string_view bytes) {
  std::size_t at = 0;
  sendingLeft_ = bytes.size();
  std::error_code ec;
  while (at < bytes.size()) {
    // A peer that takes nothing of it for the time-out is closed.
    setDeadline(Bound::write, limits_.stalledOutputTimeout);
    auto [error, n] = co_await socket_.async_write_some(asio::buffer(bytes.substr(at)), kTuple);
    at += n;
    sendingLeft_ = bytes.size() - at;
    if (error) {
      ec = error;
      break;
    }
  }
  clearDeadline(Bound::write);
  co_return ec;
}

// ---- Time bounds ----

void Connection::setDeadline(Bound bound, Clock::duration after) {
  Deadline& d = deadline(bound);
  d.at = Clock::now() + after;
  // No wait under way, or one that would end too late.
  if (d.waitEnds > d.at) watch(bound);
}

void Connection::watch(Bound bound) {
  if (aborted_) return;
  Deadline& d = deadline(bound);
  d.waitEnds = d.at;
  d.timer.expires_at(d.at);  // ends a wait under way, which then knows it was replaced
  d.timer.async_wait([weak = weak_from_this(), bound, wait = ++d.waits](std::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    Deadline& d = self->deadline(bound);
    if (d.waits != wait) return;
    d.waitEnds = Clock::time_point::max();
    if (ec || self->aborted_ || d.at == Clock::time_point::max()) return;
    if (Clock::now() < d.at) {
      self->watch(bound);  // moved later meanwhile
      return;
    }
    d.at = Clock::time_point::max();
    self->deadlinePassed(bound);
  });
}

void Connection::deadlinePassed(Bound bound) {
  switch (bound) {
    case Bound::read: {
      readTimedOut_ = true;
      std::error_code ignored;
      socket_.cancel(ignored);
      wake(Sleeper::reader);
      break;
    }
    case Bound::write:
      server_->log("closing a connection whose peer takes no output");
      closeNow();
      break;
    case Bound::handler:
      handlerTimedOut();
      break;
  }
}

void Connection::closeNow() {
  std::error_code ec;
  socket_.close(ec);
}

asio::awaitable<void> Connection::closeInOrder() {
  std::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || aborted_) {
    closeNow();
    co_return;
  }
  // Read what the client still sends until it closes, so that the last
  // bytes we sent are not lost to a reset; bounded in bytes and time.
  asio::steady_timer limit(socket_.get_executor(), kLingerTime);
  limit.async_wait([weak = weak_from_this()](std::error_code e) {
    if (auto self = weak.lock(); self && !e) self->closeNow();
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

// ---- HTTP ----

asio::awaitable<void> Connection::serve(bool afterTimeOut) {
  auto self = shared_from_this();
  // (Operations are made in statements of their own, then awaited: g++ 12
  // mishandles temporaries with destructors inside co_await expressions.)
  if (afterTimeOut) {
    auto finishing = finishExchange(Answer{statusOnly(500, "Internal Server Error")});
    if (!co_await std::move(finishing)) co_return;
  }
  bool first = !afterTimeOut;
  while (!aborted_) {
    // The head: within the head time-out of the connection opening or of
    // the request's first byte; before that byte, a kept-alive connection
    // may idle for the keep-alive time-out.
    bool idle = !first && buffer_.unread().empty();
    first = false;
    readTimedOut_ = false;
    setDeadline(Bound::read, idle ? limits_.keepAliveTimeout : limits_.headTimeout);
    HeadResult head;
    while (true) {
      if (!buffer_.unread().empty()) {
        if (idle) {
          idle = false;
          setDeadline(Bound::read, limits_.headTimeout);
        }
        // The request is a copy of its head: charge it before it is made.
        const std::size_t copy = std::min(buffer_.unread().size(), limits_.requestHead);
        if (copy > requestBytes_) {
          if (!co_await reserve(copy - requestBytes_, Sleeper::reader)) break;
          requestBytes_ = copy;
        }
        head = readRequestHead(buffer_.unread(), limits_.requestHead);
        if (head.status == HeadResult::Status::complete) break;
        if (head.status == HeadResult::Status::badValue) {
          // Readable, so it gets an answer: 400, with nothing of the request
          // repeated, and the connection closes after it.
          server_->log("refused a request head (control character in a header value)");
          exchange_ = Exchange{};
          if (server_->settings.logging) {
            exchange_.method = head.request.method;
            exchange_.path = head.request.path;
          }
          auto finishing = finishExchange(Answer{statusOnly(400, "Bad Request")});
          co_await std::move(finishing);
          co_return;
        }
        if (head.status != HeadResult::Status::needMore) {
          server_->log("refused a request head (%s)",
                       head.status == HeadResult::Status::tooLarge ? "too large" : "malformed");
          co_await closeInOrder();
          co_return;
        }
      }
      if (co_await readMore()) break;
    }
    if (head.status != HeadResult::Status::complete) {
      if (readTimedOut_) server_->log("closing a connection whose request did not come in time");
      closeNow();
      co_return;
    }
    buffer_.consume(head.consumed);
    requestBytes_ = head.consumed;
    Request request = std::move(head.request);

    // The body: read ahead when small, the rest after the handler; all of
    // it under the same time-out as the head.
    auto framing = bodyFraming(request);
    if (framing.kind == BodyFraming::Kind::invalid) {
      server_->log("refused a request body framing");
      co_await closeInOrder();
      co_return;
    }
    if (framing.kind != BodyFraming::Kind::none) {
      if (!co_await reserve(kBodyReadAhead + 1, Sleeper::reader)) {
        closeNow();
        co_return;
      }
      requestBytes_ += kBodyReadAhead + 1;
    }
    Exchange& exchange = exchange_;
    exchange.bodyLeft = 0;
    exchange.chunked.reset();
    if (framing.kind == BodyFraming::Kind::length) {
      exchange.bodyLeft = framing.length;
      if (exchange.bodyLeft <= kBodyReadAhead) {
        while (buffer_.unread().size() < exchange.bodyLeft) {
          if (co_await readMore()) {
            closeNow();
            co_return;
          }
        }
        request.body.assign(buffer_.unread().substr(0, std::size_t(exchange.bodyLeft)));
        buffer_.consume(std::size_t(exchange.bodyLeft));
        exchange.bodyLeft = 0;
      }
    } else if (framing.kind == BodyFraming::Kind::chunked) {
      auto& chunked = exchange.chunked.emplace(kMaxChunkLine, limits_.requestHead);
      while (true) {
        buffer_.consume(chunked.feed(buffer_.unread(), &request.body, kBodyReadAhead + 1));
        if (chunked.failed()) {
          co_await closeInOrder();
          co_return;
        }
        if (chunked.done() || request.body.size() > kBodyReadAhead) break;
        if (co_await readMore()) {
          closeNow();
          co_return;
        }
      }
      if (request.body.size() > kBodyReadAhead) request.body.clear();
      if (chunked.done()) exchange.chunked.reset();
    }

    exchange.keepAlive = keepsAlive(request);
    exchange.connectionEcho.clear();
    if (exchange.keepAlive) {
      for (const auto& v : connectionValues(request)) {
        if (!exchange.connectionEcho.empty()) exchange.connectionEcho.append(", ");
        exchange.connectionEcho.append(v);
      }
    }
    if (server_->settings.logging) {
      exchange.method = request.method;
      exchange.path = request.path;
    }

    // The handler's time is its own.
    clearDeadline(Bound::read);
    const std::uint64_t call = startHandlerClock();
    auto answering = answer(request);
    Answer answered = co_await std::move(answering);
    if (!stillAwaited(call)) {
      // Too late: the request has had its 500, and another coroutine serves
      // the connection now. A WebSocket made meanwhile is ended unused.
      if (answered.client) {
        answered.client->finish();
        answered.outgoing->finish();
      }
      co_return;
    }
    stopHandlerClock();
    auto finishing = finishExchange(std::move(answered));
    if (!co_await std::move(finishing)) co_return;
  }
}

asio::awaitable<bool> Connection::finishExchange(Answer answer) {
  // Streams of an upgrade that does not reach the WebSocket phase end here.
  struct EndStreams {
    Answer& answer;
    bool armed = true;
    ~EndStreams() {
      if (armed && answer.client) {
        answer.client->finish();
        answer.outgoing->finish();
      }
    }
  } endStreams{answer};
  if (aborted_) co_return false;
  Exchange& exchange = exchange_;

  // Whatever of the body is left is read and dropped before the answer.
  if (exchange.bodyLeft > 0 || exchange.chunked) setDeadline(Bound::read, limits_.headTimeout);
  while (exchange.bodyLeft > 0) {
    auto unread = buffer_.unread();
    std::size_t take = std::size_t(std::min<std::uint64_t>(exchange.bodyLeft, unread.size()));
    buffer_.consume(take);
    exchange.bodyLeft -= take;
    if (exchange.bodyLeft > 0 && co_await readMore()) {
      closeNow();
      co_return false;
    }
  }
  while (exchange.chunked && !exchange.chunked->done()) {
    buffer_.consume(exchange.chunked->feed(buffer_.unread(), nullptr, 0));
    if (exchange.chunked->failed()) {
      co_await closeInOrder();
      co_return false;
    }
    if (!exchange.chunked->done() && co_await readMore()) {
      closeNow();
      co_return false;
    }
  }
  exchange.chunked.reset();
  clearDeadline(Bound::read);
  if (aborted_) co_return false;

  const bool upgraded = answer.client.has_value();
  out_.clear();
  appendResponse(out_, answer.response, upgraded ? std::string_view() : std::string_view(exchange.connectionEcho));
  server_->log("%s %s -> %u", exchange.method.c_str(), exchange.path.c_str(), answer.response.status);
  auto writeError = co_await send(out_);
  requestBytes_ = 0;
  buffer_.shrink(kKeptBuffer);
  if (out_.capacity() > kKeptBuffer) std::string().swap(out_);
  settle();
  if (writeError) {
    closeNow();
    co_return false;
  }
  if (upgraded) {
    endStreams.armed = false;  // the WebSocket phase ends the streams itself
    co_await webSocket(*answer.client, *answer.outgoing, answer.frameSize);
    co_return false;
  }
  if (!exchange.keepAlive) {
    co_await closeInOrder();
    co_return false;
  }
  co_return true;
}

}  // namespace quillmere::http
