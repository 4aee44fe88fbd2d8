// A connection after its upgrade: frames in, messages to the handler's
// client stream, pongs and close frames out, with the backpressure that
// keeps what a client can make the server hold bounded.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "httpserver/Connection.h"

namespace quillmere::http {

void Connection::boundClientStream(WebSocketStream& client) {
  client.setBound({limits_.queuedMessages, limits_.queuedBytes}, messageBytes,
                  [charge = charge_](std::size_t bytes) { charge->give(bytes); });
}

void Connection::enqueue(std::string frame) {
  if (sendingClosed_ || frame.empty()) return;
  outbox_.append(frame);
  wake(Sleeper::writer);
}

asio::awaitable<void> Connection::writer(std::shared_ptr<Connection> self) {
  while (!self->aborted_) {
    if (!self->outbox_.empty()) {
      self->sending_.swap(self->outbox_);
      auto ec = co_await self->send(self->sending_);
      self->sending_.clear();
      if (self->sending_.capacity() > kKeptBuffer) std::string().swap(self->sending_);
      self->settle();
      self->wake(Sleeper::reader);
      self->wake(Sleeper::pump);
      if (ec) break;
      continue;
    }
    if (self->readingStopped_) break;
    co_await self->sleep(Sleeper::writer);
  }
  if (self->aborted_ || !self->readingStopped_) {
    // Aborted, or the client can no longer take what we send (or took
    // nothing for too long): the reading side ends as at a disconnection.
    self->closeNow();
    self->wake(Sleeper::reader);
  } else {
    co_await self->closeInOrder();
  }
}

asio::awaitable<void> Connection::pump(std::shared_ptr<Connection> self, WebSocketStream outgoing,
                                       std::size_t frameSize) {
  while (true) {
    auto message = co_await outgoing.next();
    if (!message || self->stopWaiting(Sleeper::pump)) break;
    // What the handler sends waits in its own stream while output is past
    // its bound.
    while (self->outputWaiting() > self->limits_.pendingOutput && !self->stopWaiting(Sleeper::pump)) {
      co_await self->sleep(Sleeper::pump);
    }
    if (self->stopWaiting(Sleeper::pump)) break;
    std::string frames = messageFrames(*message, frameSize);
    if (!co_await self->reserve(frames.size(), Sleeper::pump)) break;
    const bool close = std::holds_alternative<CloseMessage>(*message);
    self->enqueue(std::move(frames));
    if (close) self->sendingClosed_ = true;
    self->settle();
  }
}

asio::awaitable<void> Connection::webSocket(WebSocketStream client, WebSocketStream outgoing, std::size_t frameSize) {
  auto self = shared_from_this();
  auto executor = socket_.get_executor();
  asio::co_spawn(executor, writer(self), asio::detached);
  asio::co_spawn(executor, pump(self, outgoing, frameSize), asio::detached);

  frames_.emplace(limits_.framePayload, limits_.message);
  bool refused = false;  // the budget has no room for the next frame yet
  const FrameReader::Reserve reserveFrame = [this, &refused](std::size_t bytes) {
    if (tryReserve(bytes, Sleeper::reader)) return true;
    refused = true;
    return false;
  };
  // Hands a received message to the client stream, which holds its bytes
  // from then on (and gives them back once the handler is done with it).
  auto handOver = [this, &client] {
    const std::size_t bytes = messageBytes(*pending_);
    charged_ -= bytes;
    auto message = std::move(*pending_);
    pending_.reset();
    if (!client.push(std::move(message))) charge_->give(bytes);
  };

  bool protocolError = false;
  bool stop = false;
  while (!stop && !aborted_ && socket_.is_open()) {
    if (pending_) {
      // The handler is behind: nothing more is read until it takes this.
      if (!client.hasRoom(messageBytes(*pending_), waker(Sleeper::reader))) {
        co_await sleep(Sleeper::reader);
        continue;
      }
      handOver();
      continue;
    }
    if (outputWaiting() > limits_.pendingOutput) {
      // The client does not read what we send: nothing more is read from it
      // until that has gone out.
      co_await sleep(Sleeper::reader);
      continue;
    }
    auto unread = buffer_.unread();
    auto before = unread.size();
    refused = false;
    auto event = frames_->next(unread, reserveFrame);
    buffer_.consume(before - unread.size());
    if (!event) {
      settle();
      if (refused) {
        co_await sleep(Sleeper::reader);
        continue;
      }
      buffer_.shrink(kKeptBuffer);
      auto ec = co_await readMore(FrameReader::bytesWanted(buffer_.unread()));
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
        pending_ = std::move(event->message);
        break;
      case FrameEvent::Kind::ping:
        enqueue(std::move(event->reply));
        break;
      case FrameEvent::Kind::close:
        pending_ = std::move(event->message);
        enqueue(std::move(event->reply));
        stop = true;
        break;
      case FrameEvent::Kind::protocolError:
        protocolError = true;
        stop = true;
        break;
    }
    settle();
  }
  // A close message, or a message read before the connection went: the
  // handler still gets it, room or not, since nothing follows it.
  if (pending_) handOver();
  if (protocolError) enqueue(closeFrame(1002, "Protocol Error"));
  readingStopped_ = true;
  frames_.reset();
  buffer_ = ReadBuffer();
  settle();
  outgoing.finish();
  client.finish();
  wake(Sleeper::writer);
  wake(Sleeper::pump);
}

}  // namespace quillmere::http
