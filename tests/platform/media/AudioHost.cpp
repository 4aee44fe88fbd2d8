/*
 * Implements the loopback audio host with asio coroutines on one background thread. An accept loop
 * spawns one serve coroutine per connection. Each serve coroutine reads a request head, picks the
 * rule with the longest matching prefix, and lets answer write the head and body as the Reply
 * says. Rules, counters and recorded targets live in State behind one mutex, and each change to a
 * counter notifies the condition variable that waitForRequests waits on. Public accessors only
 * take that mutex and read State.
 */
#include "tests/platform/media/AudioHost.h"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillmere::testing {

Reply Reply::file(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::error(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

Reply Reply::dribble(std::string body, std::size_t pieceBytes, std::chrono::milliseconds every) {
  Reply reply = file(std::move(body));
  // Each piece is at least one byte. A zero here would send everything at once, because answer
  // treats pieceBytes 0 as a single write.
  reply.pieceBytes = std::max<std::size_t>(pieceBytes, 1);
  reply.every = every;
  return reply;
}

Reply Reply::stall(std::string body, std::size_t sentBytes) {
  Reply reply = file(std::move(body));
  reply.sentBytes = sentBytes;
  reply.then = Then::Stall;
  return reply;
}

Reply Reply::silence() {
  Reply reply;
  // Status 0 makes answer write neither head nor body. Stall then keeps the connection open until
  // the client leaves.
  reply.status = 0;
  reply.then = Then::Stall;
  return reply;
}

Reply Reply::reset(std::string body, std::size_t sentBytes) {
  Reply reply = file(std::move(body));
  // With no body, status 0 skips the head, so the connection is reset straight after the request
  // is read.
  if (reply.body.empty()) reply.status = 0;
  reply.sentBytes = sentBytes;
  reply.then = Then::Reset;
  return reply;
}

namespace {

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Builds the status line and headers. Only 200 gets a content type. Content-Length always counts
// the whole body, even when stall or reset sends only part of it, so the client sees a download
// cut short.
std::string headOf(const Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
  if (reply.status == 200) head += "Content-Type: audio/mp4\r\n";
  if (reply.announceLength) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  } else {
    head += "Connection: close\r\n";
  }
  return head + "\r\n";
}

}  // namespace

struct AudioHost::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Rules are keyed by path prefix and held by shared_ptr, so a connection answering with a rule
  // keeps that rule alive if serve replaces its prefix meanwhile.
  std::map<std::string, std::shared_ptr<const Reply>> rules;
  // Holds at most kRecordedTargets entries; the oldest is dropped first.
  std::deque<std::string> targets;
  std::size_t requests = 0;
  std::size_t accepted = 0;
  std::size_t open = 0;
  // Counts, per prefix, the answers under way right now. An entry is created on first use and
  // never erased.
  std::map<std::string, std::size_t> inProgress;
  // Declared after what the connections' coroutines touch: destroying the
  // context destroys the coroutines still suspended in it.
  asio::io_context context;
  // Bound in the constructor, so with port 0 the system picks a free port, which port() reads
  // back.
  asio::ip::tcp::acceptor acceptor;
  std::thread thread;

  // The asio acceptor constructor throws when the address cannot be bound, so AudioHost's
  // constructor fails instead of running without a listener.
  explicit State(std::uint16_t port) : acceptor(context, {asio::ip::make_address("127.0.0.1"), port}) {}

  // Counts a value up for as long as it lives.
  struct Counted {
    State& state;
    std::size_t& count;
    // Increments under the mutex. The destructor decrements and notifies, so the count stays right
    // even when a coroutine leaves by exception.
    Counted(State& s, std::size_t& c) : state(s), count(c) {
      std::lock_guard lock(state.mutex);
      ++count;
    }
    ~Counted() {
      {
        std::lock_guard lock(state.mutex);
        --count;
      }
      // Notified after the lock is released, so woken waiters can take it at once.
      state.changed.notify_all();
    }
  };

  // Records the request; the rule that answers it and its prefix.
  std::pair<std::shared_ptr<const Reply>, std::string> received(const std::string& target) {
    std::pair<std::shared_ptr<const Reply>, std::string> found;
    {
      std::lock_guard lock(mutex);
      ++requests;
      targets.push_back(target);
      if (targets.size() > kRecordedTargets) targets.pop_front();
      for (const auto& [prefix, reply] : rules) {
        // The longest prefix wins among the rules the target starts with, e.g.
        // "/v2/fi/special.m4a" over "/v2/fi/" for that target. No match leaves found empty.
        if (target.starts_with(prefix) && (!found.first || prefix.size() > found.second.size())) {
          found = {reply, prefix};
        }
      }
    }
    changed.notify_all();
    return found;
  }

  // Reads and drops whatever comes until the client leaves.
  static asio::awaitable<void> waitForClientToLeave(asio::ip::tcp::socket& socket) {
    char scratch[512];
    // Every read either returns data, which is dropped, or throws once the client closes. The
    // exception travels up through answer to serve's catch, which ends the connection.
    for (;;) co_await socket.async_read_some(asio::buffer(scratch), asio::use_awaitable);
  }

  // True when the connection may carry the next request.
  asio::awaitable<bool> answer(asio::ip::tcp::socket& socket, const Reply& reply, bool head) {
    const bool finishes = reply.then == Reply::Then::Finish;
    // No body bytes are sent for HEAD or a headless reply. The whole body is sent when the reply
    // finishes; otherwise sentBytes is capped at the body size. For example, stall of a 1000-byte
    // body with 10 sends 10.
    const std::size_t toSend =
        head || reply.status == 0 ? 0 : (finishes ? reply.body.size() : std::min(reply.sentBytes, reply.body.size()));
    if (reply.status != 0) {
      const std::string start = headOf(reply);
      // Without pieces, one write carries head and body together. With pieces, the first write
      // carries only the head, and the loop sends pieceBytes at a time: 1000 bytes in pieces of
      // 100 make ten writes, each after waiting `every`.
      const std::size_t first = reply.pieceBytes == 0 ? toSend : 0;
      const std::string opening = start + reply.body.substr(0, first);
      co_await asio::async_write(socket, asio::buffer(opening), asio::use_awaitable);
      asio::steady_timer timer(socket.get_executor());
      for (std::size_t sent = first; sent < toSend; sent += reply.pieceBytes) {
        timer.expires_after(reply.every);
        co_await timer.async_wait(asio::use_awaitable);
        // The last piece may be shorter: 1000 bytes in pieces of 300 ends with 100.
        const std::size_t piece = std::min(reply.pieceBytes, toSend - sent);
        co_await asio::async_write(socket, asio::buffer(reply.body.data() + sent, piece), asio::use_awaitable);
      }
    }
    std::error_code ignored;
    switch (reply.then) {
      case Reply::Then::Finish:
        // With the length announced, the client can tell where the body ends, so the connection is
        // kept for the next request.
        if (reply.announceLength) co_return true;
        // Without a length, the body ends with the connection. The host shuts down its send side
        // and then waits for the client to close.
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        co_await waitForClientToLeave(socket);
        co_return false;
      case Reply::Then::Stall:
        co_await waitForClientToLeave(socket);
        co_return false;
      case Reply::Then::Reset:
        // A linger of zero seconds makes close send a TCP reset instead of a normal close.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return false;
    }
    co_return false;
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    Counted connection(*this, open);
    try {
      std::string buffer;
      for (;;) {
        const auto headEnd = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                             asio::use_awaitable);
        // Only the request line is parsed into method and target; the other headers go with the
        // rest of the head.
        std::istringstream line(buffer.substr(0, buffer.find("\r\n")));
        std::string method, target;
        line >> method >> target;
        // Erases only up to the end of this head, so bytes of a next request already read stay in
        // the buffer.
        buffer.erase(0, headEnd);
        auto [rule, prefix] = received(target);
        // One static reply answers every unmatched request; error(404) has an empty body.
        static const Reply kNotFound = Reply::error(404);
        const Reply& reply = rule ? *rule : kNotFound;
        bool goesOn = false;
        {
          std::size_t* count = nullptr;
          if (rule) {
            std::lock_guard lock(mutex);
            // The pointer is taken under the lock and used after it. std::map nodes do not move on
            // insert, and entries here are never erased.
            count = &inProgress[prefix];  // map nodes stay put
          }
          std::optional<Counted> answering;
          // Counted only while answer runs. Stall and silence answers stay counted until the
          // client leaves, because answer waits there for the client.
          if (count) answering.emplace(*this, *count);
          goesOn = co_await answer(socket, reply, method == "HEAD");
        }
        if (!goesOn) break;
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      // Each connection runs detached on the same context, so a stalled connection never blocks
      // accepting others.
      asio::co_spawn(context, serve(std::move(socket)), asio::detached);
    }
  }
};

AudioHost::AudioHost(std::uint16_t port) : state_(std::make_unique<State>(port)) {
  // The accept loop is queued before the thread starts, so run() has work and does not return at
  // once.
  asio::co_spawn(state_->context, state_->accept(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

AudioHost::AudioHost(std::string path, std::string body, std::uint16_t port) : AudioHost(port) {
  serve(std::move(path), Reply::file(std::move(body)));
}

AudioHost::~AudioHost() {
  // stop makes run() return even with coroutines suspended. join waits for that before State, and
  // the context with it, is destroyed.
  state_->context.stop();
  state_->thread.join();
}

void AudioHost::serve(std::string pathPrefix, Reply reply) {
  // The reply is wrapped outside the lock, leaving only the map assignment under it. A replaced
  // reply lives on for any connection still answering with it.
  auto held = std::make_shared<const Reply>(std::move(reply));
  std::lock_guard lock(state_->mutex);
  state_->rules[std::move(pathPrefix)] = std::move(held);
}

std::uint16_t AudioHost::port() const { return state_->acceptor.local_endpoint().port(); }

std::string AudioHost::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

std::vector<std::string> AudioHost::targets() const {
  std::lock_guard lock(state_->mutex);
  return {state_->targets.begin(), state_->targets.end()};
}

std::size_t AudioHost::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool AudioHost::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Woken by received each time a request arrives. Returns false if count is not reached within
  // timeout.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests >= count; });
}

std::size_t AudioHost::connectionsAccepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t AudioHost::openConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t AudioHost::answersInProgress(const std::string& pathPrefix) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->inProgress.find(pathPrefix);
  // A prefix never answered has no entry and counts 0.
  return found == state_->inProgress.end() ? 0 : found->second;
}

// Reads a fixture whole, in binary, from QUILLMERE_SOURCE_DIR/tests/fixtures. It throws when the
// variable is unset or the file cannot be opened.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("QUILLMERE_SOURCE_DIR");
  if (!root) throw std::runtime_error("QUILLMERE_SOURCE_DIR is not set");
  std::ifstream file(std::string(root) + "/tests/fixtures/" + name, std::ios::binary);
  if (!file) throw std::runtime_error("missing fixture " + name);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

}  // namespace quillmere::testing
