// The shared background executor: one process-wide thread pool on which
// asynchronous tasks without thread affinity run. It is neither the main
// thread nor any server's own context.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_executor.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace quillmere::app {

using BackgroundExecutor = asio::thread_pool::executor_type;

// The pool's executor; the pool starts on first use.
BackgroundExecutor backgroundExecutor();

// Ends the pool for good: hops to the main thread that are still waiting are
// abandoned (they complete with asio::error::operation_aborted without
// running their function, and so does every later hop), then the pool stops
// taking work and its threads are joined. Work still queued is dropped; the
// process is ending. Waits on that work from outside the pool
// (awaitOnBackground) end with asio::error::operation_aborted rather than
// never. Idempotent; never call it from a pool thread.
void shutdownBackgroundExecutor();

namespace detail {

// Registers a function that shutdownBackgroundExecutor calls once, after the
// pool has stopped, unless it is forgotten first. Returns 0, and keeps
// nothing, once the pool has shut down.
std::uint64_t callAtBackgroundShutdown(std::function<void()> abandon);
void forgetAtBackgroundShutdown(std::uint64_t id);

// The one result of work handed to the pool, and the side waiting for it.
template <class T>
class BackgroundResult {
 public:
  // Completes the wait with the work's result, or with its failure; only the
  // first call counts.
  void finish(std::exception_ptr error, std::optional<T> value) {
    std::unique_ptr<WaiterBase> waiter;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      if (!waiter_) {
        error_ = error;
        value_ = std::move(value);
        return;
      }
      waiter = std::move(waiter_);
    }
    waiter->complete(error, std::move(value));
  }

  // The wait: completes on the handler's own executor.
  template <class CompletionToken>
  auto wait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::exception_ptr, std::optional<T>)>(
        [this](auto handler) {
          auto waiter = std::make_unique<Waiter<std::decay_t<decltype(handler)>>>(std::move(handler));
          {
            std::lock_guard lock(mutex_);
            if (!finished_) {
              waiter_ = std::move(waiter);
              return;
            }
          }
          waiter->complete(error_, std::move(value_));
        },
        token);
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(std::exception_ptr error, std::optional<T> value) = 0;
  };
  template <class Handler>
  struct Waiter final : WaiterBase {
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
    explicit Waiter(Handler h)
        : work(asio::get_associated_executor(h, asio::system_executor())), handler(std::move(h)) {}
    void complete(std::exception_ptr error, std::optional<T> value) override {
      auto executor = work.get_executor();
      asio::post(executor, [h = std::move(handler), error, v = std::move(value)]() mutable {
        std::move(h)(error, std::move(v));
      });
      work.reset();
    }
    asio::executor_work_guard<Executor> work;
    Handler handler;
  };

  std::mutex mutex_;
  bool finished_ = false;
  std::unique_ptr<WaiterBase> waiter_;
  std::exception_ptr error_;
  std::optional<T> value_;
};

}  // namespace detail

// Runs work on a strand of the shared background executor and gives its
// result (or rethrows its exception) to the awaiting coroutine, which resumes
// on its own executor. The work is never cancelled from the waiting side.
// When the pool shuts down before the work has finished, the wait ends with
// asio::error::operation_aborted: a task elsewhere (a server's connection,
// say) never waits for work that the shutdown drops.
template <class T>
asio::awaitable<T> awaitOnBackground(asio::awaitable<T> work) {
  auto result = std::make_shared<detail::BackgroundResult<T>>();
  const std::uint64_t id = detail::callAtBackgroundShutdown([weak = std::weak_ptr(result)] {
    if (auto r = weak.lock()) r->finish(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), {});
  });
  if (id == 0) throw std::system_error(asio::error::operation_aborted);
  asio::co_spawn(asio::make_strand(backgroundExecutor()), std::move(work),
                 [result, id](std::exception_ptr error, T value) {
                   detail::forgetAtBackgroundShutdown(id);
                   if (error) {
                     result->finish(error, std::nullopt);
                   } else {
                     result->finish(nullptr, std::move(value));
                   }
                 });
  // (Made in a statement of its own, then awaited: g++ 12 mishandles
  // temporaries with destructors inside a co_await expression.)
  auto waiting = result->wait(asio::use_awaitable);
  std::optional<T> value = co_await std::move(waiting);
  co_return std::move(*value);
}

}  // namespace quillmere::app
