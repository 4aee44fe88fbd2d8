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
      readDeadline_(socket_.get_executor()),
      writeDeadline_(socket_.get_executor()) {}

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
  if (handlerWait_) handlerWait_->cancel();
  readDeadline_.cancel();
  writeDeadline_.cancel();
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
  auto deadlineFor = [this](unsigned arming) {
    return [weak = weak_from_this(), arming](std::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->writeDeadlineArmed_ != arming) return;
      self->server_->log("closing a connection whose peer takes no output");
      self->closeNow();
    };
  };
  std::size_t at = 0;
  sendingLeft_ = bytes.size();
  while (at < bytes.size()) {
    writeDeadline_.expires_after(limits_.stalledOutputTimeout);
    writeDeadline_.async_wait(deadlineFor(++writeDeadlineArmed_));
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.substr(at)), kTuple);
    at += n;
    sendingLeft_ = bytes.size() - at;
    if (ec) {
      ++writeDeadlineArmed_;
      writeDeadline_.cancel();
      co_return ec;
    }
  }
  ++writeDeadlineArmed_;
  writeDeadline_.cancel();
  co_return std::error_code();
}

void Connection::armReadDeadline(std::chrono::steady_clock::duration after) {
  readDeadline_.expires_after(after);
  readDeadline_.async_wait([weak = weak_from_this(), arming = ++readDeadlineArmed_](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->readDeadlineArmed_ != arming) return;
    self->readTimedOut_ = true;
    std::error_code ignored;
    self->socket_.cancel(ignored);
    self->wake(Sleeper::reader);
  });
}

void Connection::disarmReadDeadline() {
  ++readDeadlineArmed_;
  readDeadline_.cancel();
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

asio::awaitable<void> Connection::serve() {
  auto self = shared_from_this();
  std::string out;
  bool first = true;
  while (!aborted_) {
    // The head: within the head time-out of the connection opening or of
    // the request's first byte; before that byte, a kept-alive connection
    // may idle for the keep-alive time-out.
    bool idle = !first && buffer_.unread().empty();
    first = false;
    readTimedOut_ = false;
    armReadDeadline(idle ? limits_.keepAliveTimeout : limits_.headTimeout);
    HeadResult head;
    while (true) {
      if (!buffer_.unread().empty()) {
        if (idle) {
          idle = false;
          armReadDeadline(limits_.headTimeout);
        }
        // The request is a copy of its head: charge it before it is made.
        const std::size_t copy = std::min(buffer_.unread().size(), limits_.requestHead);
        if (copy > requestBytes_) {
          if (!co_await reserve(copy - requestBytes_, Sleeper::reader)) break;
          requestBytes_ = copy;
        }
        head = readRequestHead(buffer_.unread(), limits_.requestHead);
        if (head.status == HeadResult::Status::complete) break;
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
          co_await closeInOrder();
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
    // The handler's time is its own.
    disarmReadDeadline();
    auto response = co_await answer(request, upgraded, client, outgoing, frameSize);
    if (aborted_) co_return;

    // Whatever of the body is left is read and dropped before the answer.
    if (remaining > 0 || (chunked && !chunked->done())) armReadDeadline(limits_.headTimeout);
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
        co_await closeInOrder();
        co_return;
      }
      if (!chunked->done() && co_await readMore()) {
        closeNow();
        co_return;
      }
    }
    disarmReadDeadline();
    if (aborted_) co_return;

    out.clear();
    appendResponse(out, *response, upgraded ? std::string_view() : std::string_view(echo));
    server_->log("%s %s -> %u", method.c_str(), path.c_str(), response->status);
    auto writeError = co_await send(out);
    requestBytes_ = 0;
    buffer_.shrink(kKeptBuffer);
    settle();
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
      co_await closeInOrder();
      co_return;
    }
  }
}

}  // namespace quillmere::http
