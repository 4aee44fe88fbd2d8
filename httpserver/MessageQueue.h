// An asynchronous queue of values with a termination callback: the message
// streams of a WebSocket connection.
//
// One side pushes values, one reader takes them in order, one at a time with
// next() or all that are queued at once with nextBatch(). The queue ends
// when either side calls finish(), or when a waiting reader is cancelled
// through its cancellation slot. After the end no value is taken in
// any more, the values already queued are still handed out, and then next()
// reports the end (std::nullopt). The termination callback runs exactly once,
// when the queue ends, on the thread that ended it.
//
// push() never refuses a value for want of room. A producer that must not
// outrun the reader sets a bound and asks hasRoom() before each push; the
// values the reader took last (one, or a whole batch) count against the
// bound until it asks for more (it is still handling them), so a batch is
// released together, at the reader's next call.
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
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmere::http {

template <class T>
class MessageQueue {
 public:
  MessageQueue() : state_(std::make_shared<State>()) {}

  // What a bound counts: at most `values` values and `bytes` bytes (as
  // `measure` gives them), queued or last taken by the reader.
  struct Bound {
    std::size_t values = 0;
    std::size_t bytes = 0;
  };

  // Sets the bound, before the first push. `released` is called, on the
  // reader's thread, with the bytes of values the reader is done with.
  void setBound(Bound bound, std::function<std::size_t(const T&)> measure,
                std::function<void(std::size_t bytes)> released) {
    std::lock_guard lock(state_->mutex);
    state_->bound = bound;
    state_->measure = std::move(measure);
    state_->released = std::move(released);
  }

  // Whether a value of `bytes` fits under the bound now (always when no
  // bound is set, or when nothing is held). When it does not, `onRoom` is
  // called once, on the reader's thread, as soon as the reader releases
  // values or the queue ends; a later call replaces it.
  bool hasRoom(std::size_t bytes, const std::function<void()>& onRoom) {
    std::lock_guard lock(state_->mutex);
    if (state_->fits(bytes)) return true;
    state_->onRoom = onRoom;
    return false;
  }

  // Appends a value. Returns false, and drops the value, once the queue has
  // ended. Never waits.
  bool push(T value) {
    std::unique_ptr<WaiterBase> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) return false;
      const std::size_t bytes = state_->measure ? state_->measure(value) : 0;
      if (state_->waiter) {
        waiter = std::move(state_->waiter);
        state_->takenValues = 1;
        state_->takenBytes = bytes;
      } else {
        state_->items.push_back(std::move(value));
        state_->queuedBytes += bytes;
        return true;
      }
    }
    Taken taken;
    if (waiter->wantsAll()) {
      taken.all.push_back(std::move(value));
    } else {
      taken.one.emplace(std::move(value));
    }
    waiter->complete(std::move(taken));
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
          State::template startTaking<std::optional<T>>(state, std::move(handler));
        },
        token, state_);
  }

  // co_await queue.next()
  auto next() { return asyncNext(asio::use_awaitable); }

  // Takes every value queued, in order, once there is at least one;
  // completes with none (an empty vector) once the queue has ended and is
  // empty. Otherwise as asyncNext.
  template <class CompletionToken>
  auto asyncNextBatch(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::vector<T>)>(
        [](auto handler, std::shared_ptr<State> state) {
          State::template startTaking<std::vector<T>>(state, std::move(handler));
        },
        token, state_);
  }

  // co_await queue.nextBatch()
  auto nextBatch() { return asyncNextBatch(asio::use_awaitable); }

 private:
  // What a reader is handed: for one waiting for a single value, `one`;
  // for a batch, `all`. Neither holds anything at the end of the queue.
  struct Taken {
    std::optional<T> one;
    std::vector<T> all;
  };

  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual bool wantsAll() const = 0;
    virtual void complete(Taken taken) = 0;
  };

  template <class Handler, class Result>
  struct Waiter : WaiterBase {
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
    explicit Waiter(Handler h)
        : work(asio::get_associated_executor(h, asio::system_executor())), handler(std::move(h)) {}
    void post(Result result) {
      auto executor = work.get_executor();
      asio::post(executor, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
      work.reset();
    }
    asio::executor_work_guard<Executor> work;
    Handler handler;
  };

  template <class Handler>
  struct OneWaiter final : Waiter<Handler, std::optional<T>> {
    using Waiter<Handler, std::optional<T>>::Waiter;
    bool wantsAll() const override { return false; }
    void complete(Taken taken) override { this->post(std::move(taken.one)); }
  };

  template <class Handler>
  struct BatchWaiter final : Waiter<Handler, std::vector<T>> {
    using Waiter<Handler, std::vector<T>>::Waiter;
    bool wantsAll() const override { return true; }
    void complete(Taken taken) override { this->post(std::move(taken.all)); }
  };

  // What a release hands out, run outside the lock.
  struct Release {
    std::size_t bytes = 0;
    std::function<void(std::size_t)> released;
    std::function<void()> onRoom;
    void run() {
      if (bytes > 0 && released) released(bytes);
      if (onRoom) onRoom();
    }
  };

  struct State {
    mutable std::mutex mutex;
    std::deque<T> items;
    bool ended = false;
    // The bound and what counts against it.
    Bound bound;
    std::function<std::size_t(const T&)> measure;  // none: no bound
    std::function<void(std::size_t)> released;
    std::function<void()> onRoom;
    std::size_t queuedBytes = 0;
    std::size_t takenValues = 0, takenBytes = 0;

    bool fits(std::size_t bytes) const {
      if (!measure || ended) return true;
      const std::size_t values = items.size() + takenValues, held = queuedBytes + takenBytes;
      if (values == 0) return true;  // one value of any size may always go
      return values < bound.values && held <= bound.bytes && bytes <= bound.bytes - held;
    }

    // Under the lock: forgets what the reader took last.
    Release releaseTaken() {
      Release release;
      if (takenValues == 0) return release;
      release.bytes = takenBytes;
      release.released = released;
      release.onRoom = std::move(onRoom);
      onRoom = nullptr;
      takenValues = 0;
      takenBytes = 0;
      return release;
    }
    // Hands the reader what is queued (one value or all), or keeps it
    // waiting until a push or the end; then returns the wait's number.
    static std::uint64_t take(const std::shared_ptr<State>& state, std::unique_ptr<WaiterBase> waiter) {
      std::uint64_t id = 0;
      Release release;
      Taken taken;
      bool ready = false;
      {
        std::lock_guard lock(state->mutex);
        // Asking for more: the reader is done with what it took last.
        release = state->releaseTaken();
        if (!state->items.empty()) {
          if (waiter->wantsAll()) {
            taken.all.reserve(state->items.size());
            for (auto& item : state->items) taken.all.push_back(std::move(item));
            state->items.clear();
            state->takenValues = taken.all.size();
            state->takenBytes = state->queuedBytes;
            state->queuedBytes = 0;
          } else {
            taken.one.emplace(std::move(state->items.front()));
            state->items.pop_front();
            const std::size_t bytes = state->measure ? state->measure(*taken.one) : 0;
            state->queuedBytes -= bytes;
            state->takenValues = 1;
            state->takenBytes = bytes;
          }
          ready = true;
        } else if (state->ended || state->waiter) {
          ready = true;
        } else {
          id = ++state->nextWaiterId;
          state->waiterId = id;
          state->waiter = std::move(waiter);
        }
      }
      release.run();
      if (ready) waiter->complete(std::move(taken));
      return id;
    }

    // The initiation of a read: a waiting reader can be cancelled.
    template <class Result, class Handler>
    static void startTaking(const std::shared_ptr<State>& state, Handler handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      using Kind = std::conditional_t<std::is_same_v<Result, std::vector<T>>, BatchWaiter<Handler>, OneWaiter<Handler>>;
      const std::uint64_t id = take(state, std::make_unique<Kind>(std::move(handler)));
      if (id != 0 && slot.is_connected()) slot.template emplace<Canceller>(std::weak_ptr<State>(state), id);
    }

    bool terminated = false;
    std::function<void()> onTermination;
    std::unique_ptr<WaiterBase> waiter;
    std::uint64_t waiterId = 0;
    std::uint64_t nextWaiterId = 0;

    // Marks the end; wakes a waiting reader and a waiting producer, and runs
    // the callback, outside the lock.
    void end(std::uint64_t onlyWaiter = 0) {
      std::unique_ptr<WaiterBase> w;
      std::function<void()> callback, room;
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
        room = std::move(onRoom);
        onRoom = nullptr;
      }
      if (w) w->complete(Taken{});
      if (room) room();
      if (callback) callback();
    }

    // Values never handed out, and the last taken, are released when the
    // queue goes away.
    ~State() {
      std::size_t bytes = queuedBytes + takenBytes;
      if (bytes > 0 && released) released(bytes);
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
