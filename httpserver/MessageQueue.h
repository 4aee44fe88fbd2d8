// An unbounded asynchronous queue of values with a termination callback: the
// message streams of a WebSocket connection.
//
// One side pushes values, one reader takes them in order with next(). The
// queue ends when either side calls finish(), or when a waiting next() is
// cancelled through its cancellation slot. After the end no value is taken in
// any more, the values already queued are still handed out, and then next()
// reports the end (std::nullopt). The termination callback runs exactly once,
// when the queue ends, on the thread that ended it.
//
// A MessageQueue is a handle: copies share one queue. Every member is safe to
// call from any thread.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmere::http {

template <class T>
class MessageQueue {
 public:
  MessageQueue() : state_(std::make_shared<State>()) {}

  // Appends a value. Returns false, and drops the value, once the queue has
  // ended. Never waits: the queue has no bound.
  bool push(T value) {
    std::unique_ptr<WaiterBase> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) return false;
      if (state_->waiter) {
        waiter = std::move(state_->waiter);
      } else {
        state_->items.push_back(std::move(value));
        return true;
      }
    }
    waiter->complete(std::optional<T>(std::move(value)));
    return true;
  }

  // Ends the queue: nothing more is taken in; what is queued is still handed
  // out, then next() reports the end. Either side may call it; calls after the
  // first do nothing.
  void finish() { state_->end(); }

  // Sets the callback that runs once when the queue ends. When the queue has
  // already ended, it runs at once on the calling thread.
  void setOnTermination(std::function<void()> callback) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->terminated) {
        state_->onTermination = std::move(callback);
        return;
      }
    }
    if (callback) callback();
  }

  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }

  // Values queued and not yet taken.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Takes the next value; completes with std::nullopt once the queue has ended
  // and is empty. The completion is posted to the handler's associated
  // executor (for a coroutine: its own). One reader at a time. Cancelling a
  // waiting call (any cancellation type) ends the queue and completes it with
  // std::nullopt.
  template <class CompletionToken>
  auto asyncNext(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::optional<T>)>(
        [](auto handler, std::shared_ptr<State> state) {
          using Handler = std::decay_t<decltype(handler)>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_ptr<WaiterBase> ready;
          std::optional<T> value;
          std::uint64_t id = 0;
          {
            std::lock_guard lock(state->mutex);
            if (!state->items.empty()) {
              value.emplace(std::move(state->items.front()));
              state->items.pop_front();
            }
            if (value || state->ended || state->waiter) {
              ready = std::make_unique<Waiter<Handler>>(std::move(handler));
            } else {
              id = ++state->nextWaiterId;
              state->waiterId = id;
              state->waiter = std::make_unique<Waiter<Handler>>(std::move(handler));
            }
          }
          if (ready) {
            ready->complete(std::move(value));
            return;
          }
          if (slot.is_connected()) {
            slot.template emplace<Canceller>(std::weak_ptr<State>(state), id);
          }
        },
        token, state_);
  }

  // co_await queue.next()
  auto next() { return asyncNext(asio::use_awaitable); }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(std::optional<T> value) = 0;
  };

  template <class Handler>
  struct Waiter final : WaiterBase {
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
    explicit Waiter(Handler h)
        : work(asio::get_associated_executor(h, asio::system_executor())), handler(std::move(h)) {}
    void complete(std::optional<T> value) override {
      auto executor = work.get_executor();
      asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable {
        std::move(h)(std::move(v));
      });
      work.reset();
    }
    asio::executor_work_guard<Executor> work;
    Handler handler;
  };

  struct State {
    mutable std::mutex mutex;
    std::deque<T> items;
    bool ended = false;
    bool terminated = false;
    std::function<void()> onTermination;
    std::unique_ptr<WaiterBase> waiter;
    std::uint64_t waiterId = 0;
    std::uint64_t nextWaiterId = 0;

    // Marks the end; wakes a waiting reader and runs the callback outside the lock.
    void end(std::uint64_t onlyWaiter = 0) {
      std::unique_ptr<WaiterBase> w;
      std::function<void()> callback;
      {
        std::lock_guard lock(mutex);
        if (onlyWaiter != 0 && (!waiter || waiterId != onlyWaiter)) return;
        ended = true;
        if (waiter && items.empty()) w = std::move(waiter);
        if (!terminated) {
          terminated = true;
          callback = std::move(onTermination);
          onTermination = nullptr;
        }
      }
      if (w) w->complete(std::nullopt);
      if (callback) callback();
    }
  };

  // Installed in a waiting reader's cancellation slot; harmless once stale.
  struct Canceller {
    std::weak_ptr<State> state;
    std::uint64_t id;
    Canceller(std::weak_ptr<State> s, std::uint64_t i) : state(std::move(s)), id(i) {}
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto s = state.lock()) s->end(id);
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace quillmere::http
