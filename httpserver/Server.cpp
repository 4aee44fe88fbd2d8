// The server object and where it runs: addresses, event pools, and the
// handle whose run() listens until it is cancelled.
#include "httpserver/Server.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <mutex>
#include <system_error>
#include <thread>

#include "httpserver/Connection.h"

namespace quillmere::http {

// ---- Addresses and pools ----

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

std::size_t Server::heldBytes() const { return impl_->budget->held(); }

}  // namespace quillmere::http
