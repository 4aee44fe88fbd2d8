// The main thread: a GLib main loop on the default main context, and the hop
// that runs a function there from any thread or coroutine.
//
// A hop pushes its function onto a locked queue and wakes the main context;
// one GSource, attached once to the default main context, drains the queue
// in order. When the function has returned, the waiting side is resumed on
// its own executor (for the system's tasks: the shared background executor),
// never on the main thread. g_main_context_invoke would not do: when no loop
// holds the context it runs the function at once on the calling thread.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/app/Executor.h"

namespace quillmere::app {

// Runs the main loop on the calling thread (the process's main thread) until
// quitMainLoop. Functions hopped to the main thread while no loop runs wait
// for the next run. May be run again after it has returned.
void runMainLoop();

// Makes the running main loop return once the functions queued before this
// call have run; when no loop runs, the next run returns after doing so.
// Safe from any thread.
void quitMainLoop();

// Whether the calling thread is the one running the main loop right now.
bool isMainThread();

namespace detail {

// What a hop completes with when its function will never run.
std::exception_ptr abandonedError();

// One piece of work queued for the main thread.
class Hop {
 public:
  virtual ~Hop() = default;
  // On the main thread. False when the work wants another turn: it is then
  // queued again behind the work waiting now.
  virtual bool run() noexcept = 0;
  // The background executor has shut down and the work will never run.
  virtual void abandon() noexcept = 0;
};

// A function to run, and the waiting side to resume once it has returned.
// Run in turns, the function returns bool: false asks for another turn
// after the work waiting for the main thread meanwhile, true ends it.
template <class F, class Handler, bool InTurns>
class HopWith final : public Hop {
 public:
  using Executor = asio::associated_executor_t<Handler, BackgroundExecutor>;

  HopWith(F fn, Handler handler)
      : fn_(std::move(fn)),
        work_(asio::get_associated_executor(handler, backgroundExecutor())),
        handler_(std::move(handler)) {}

  bool run() noexcept override {
    std::exception_ptr error;
    try {
      if constexpr (InTurns) {
        if (!fn_()) return false;
      } else {
        fn_();
      }
    } catch (...) {
      error = std::current_exception();
    }
    complete(error);
    return true;
  }
  void abandon() noexcept override { complete(abandonedError()); }

 private:
  void complete(std::exception_ptr error) noexcept {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), error]() mutable { std::move(handler)(error); });
    work_.reset();
  }

  F fn_;
  asio::executor_work_guard<Executor> work_;
  Handler handler_;
};

// Work handed to the main-thread executor; abandoned work is destroyed unrun.
template <class F>
class Job final : public Hop {
 public:
  explicit Job(F f) : f_(std::move(f)) {}
  bool run() noexcept override {
    std::move(f_)();
    return true;
  }
  void abandon() noexcept override {}

 private:
  F f_;
};

// Queues the hop, or abandons it when the background executor has shut down.
void enqueueHop(std::unique_ptr<Hop> hop);

// The execution context the main-thread executor names.
asio::execution_context& mainThreadContext();

}  // namespace detail

// An Asio executor for the main thread, so that a coroutine can be spawned
// there: each step of it then runs on the main loop, and whatever it awaits
// completes back on the main thread. Work asked for with blocking.possibly
// from the main thread itself runs at once; all other work is queued like a
// hop. Work queued after the background executor has shut down is dropped.
class MainThreadExecutor {
 public:
  MainThreadExecutor() = default;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return detail::mainThreadContext(); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  MainThreadExecutor require(asio::execution::blocking_t::never_t) const noexcept { return MainThreadExecutor(true); }
  MainThreadExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return MainThreadExecutor(false); }

  template <class F>
  void execute(F f) const {
    if (!never_ && isMainThread()) {
      std::move(f)();
      return;
    }
    detail::enqueueHop(std::make_unique<detail::Job<std::decay_t<F>>>(std::move(f)));
  }

  bool running_in_this_thread() const noexcept { return isMainThread(); }

  friend bool operator==(const MainThreadExecutor&, const MainThreadExecutor&) noexcept { return true; }
  friend bool operator!=(const MainThreadExecutor&, const MainThreadExecutor&) noexcept { return false; }

 private:
  explicit MainThreadExecutor(bool never) : never_(never) {}
  bool never_ = false;
};

namespace detail {

// Queues fn as a hop (in turns or at once) completing the token's handler.
template <bool InTurns, class F, class CompletionToken>
auto initiateHop(F fn, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::exception_ptr)>(
      [](auto handler, F f) {
        using Handler = std::decay_t<decltype(handler)>;
        enqueueHop(std::make_unique<HopWith<F, Handler, InTurns>>(std::move(f), std::move(handler)));
      },
      token, std::move(fn));
}

}  // namespace detail

// Runs fn on the main thread and completes, with the exception fn threw or
// none, once fn has returned. The completion goes to the handler's associated
// executor (the shared background executor when it has none): a coroutine
// resumes where it was, also in a server's own context. When the background
// executor shuts down before the main loop has run fn, fn never runs and the
// operation completes with asio::error::operation_aborted.
template <class F, class CompletionToken>
auto asyncRunOnMainThread(F fn, CompletionToken&& token) {
  return detail::initiateHop<false>(std::move(fn), std::forward<CompletionToken>(token));
}

// The same for long work, which must not keep the rest of the main thread's
// work waiting: fn returns bool, and each time it returns false it is called
// again once the work queued for the main thread meanwhile has run. Completes
// when fn returns true (or throws); abandoned at shutdown like any hop, then
// between two turns too.
template <class F, class CompletionToken>
auto asyncRunOnMainThreadInTurns(F fn, CompletionToken&& token) {
  static_assert(std::is_same_v<std::invoke_result_t<F&>, bool>, "fn says whether it is done");
  return detail::initiateHop<true>(std::move(fn), std::forward<CompletionToken>(token));
}

// The awaitable hop: co_await onMainThread(fn) runs fn on the main thread and
// gives its result back to the coroutine, which resumes on its own executor.
// An exception thrown by fn is rethrown in the coroutine.
//
// (The operations are made in statements of their own before they are
// awaited: g++ 12 mishandles temporaries with destructors inside a co_await
// expression.)
template <class F>
asio::awaitable<std::invoke_result_t<F&>> onMainThread(F fn) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    auto hop = asyncRunOnMainThread(std::move(fn), asio::use_awaitable);
    co_await std::move(hop);
  } else {
    std::optional<Result> result;
    auto hop = asyncRunOnMainThread([&result, &fn] { result.emplace(fn()); }, asio::use_awaitable);
    co_await std::move(hop);
    co_return std::move(*result);
  }
}

}  // namespace quillmere::app
