// A handle of a cancellable asynchronous task: a coroutine spawned on an
// executor, which yields nothing and never fails (an exception that escapes
// it ends it quietly).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace quillmere::app {

class Task {
 public:
  // Starts body on executor: every step of the coroutine runs there. The
  // executor must be serial (the main thread or a strand), since cancel()
  // delivers its request there.
  template <class Executor>
  static Task spawn(const Executor& executor, asio::awaitable<void> body) {
    Task task(std::make_shared<State>(executor));
    asio::co_spawn(executor, std::move(body),
                   asio::bind_cancellation_slot(task.state_->signal.slot(),
                                                [state = task.state_](std::exception_ptr) { state->finished = true; }));
    return task;
  }

  // Asks the task to end (terminal cancellation of what it awaits). Safe
  // from any thread: the request is delivered on the task's executor, and
  // at once when the caller already runs there. Does not wait.
  void cancel() const {
    asio::dispatch(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  }

  // Whether the coroutine has ended.
  bool isFinished() const { return state_->finished; }

 private:
  struct State {
    explicit State(asio::any_io_executor e) : executor(std::move(e)) {}
    asio::any_io_executor executor;
    asio::cancellation_signal signal;  // touched on the executor only
    std::atomic<bool> finished{false};
  };

  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace quillmere::app
