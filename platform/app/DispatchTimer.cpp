/*
 * Implements the timer source over asio steady_timers on the background executor. UptimeClock
 * turns each wake into a steady_timer kept in a map under a rising id, so cancelWake can find and
 * cancel it. DispatchTimer keeps its whole schedule under one mutex. Arming asks the clock for a
 * wake that carries an arming number, and fire runs the handler only while that number is still
 * the current arming. It then advances the deadline past the present and arms again. A timer fires
 * only after create, setTimer and resume have all been called.
 */
#include "platform/app/DispatchTimer.h"

#include <asio/steady_timer.hpp>

#include <map>
#include <utility>

#include "platform/app/Executor.h"

namespace quillmere::app {
namespace {

class UptimeClock final : public TimerClock {
 public:
  Duration now() override {
    // steady_clock is CLOCK_MONOTONIC on Linux.
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }

  // Ids start at 1, leaving 0 free as DispatchTimer's mark for no pending wake.
  std::uint64_t wakeAt(Duration deadline, std::function<void()> wake) override {
    auto timer = std::make_shared<asio::steady_timer>(
        backgroundExecutor(),
        std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = ++lastId_;
      timers_.emplace(id, timer);
    }
    // The handler holds the timer, keeping it alive until the wait completes even after cancelWake
    // drops the map's copy. A cancelled wait completes with an error and does not call wake.
    timer->async_wait([this, id, timer, wake = std::move(wake)](const std::error_code& error) {
      {
        std::lock_guard lock(mutex_);
        timers_.erase(id);
      }
      if (!error) wake();
    });
    return id;
  }

  void cancelWake(std::uint64_t id) override {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mutex_);
      auto found = timers_.find(id);
      if (found == timers_.end()) return;
      timer = std::move(found->second);
      timers_.erase(found);
    }
    timer->cancel();
  }

 private:
  std::mutex mutex_;
  std::uint64_t lastId_ = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace

TimerClock& uptimeClock() {
  // Never destroyed: pool threads may still wake timers while the process exits.
  static UptimeClock* clock = new UptimeClock;
  return *clock;
}

std::shared_ptr<DispatchTimer> DispatchTimer::create(TimerClock& clock) {
  return std::shared_ptr<DispatchTimer>(new DispatchTimer(clock));
}

DispatchTimer::~DispatchTimer() = default;

// Disarming first cancels any pending wake from the old schedule; a new wake is armed only while
// the timer is resumed.
void DispatchTimer::setTimer(Duration start, Duration interval, Duration /*leeway*/) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  deadline_ = start;
  interval_ = interval;
  scheduled_ = true;
  disarmLocked();
  if (!suspended_) armLocked();
}

void DispatchTimer::setEventHandler(std::function<void()> handler) {
  // Declared before the lock guard, so the old handler is destroyed only after mutex_ is released.
  std::function<void()> previous;
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  previous = std::exchange(handler_, std::move(handler));
  // previous is released after the lock, on leaving this scope
}

void DispatchTimer::resume() {
  std::lock_guard lock(mutex_);
  if (cancelled_ || !suspended_) return;
  suspended_ = false;
  if (scheduled_) armLocked();
}

void DispatchTimer::cancel() {
  std::function<void()> previous;
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  disarmLocked();
  previous = std::move(handler_);
  handler_ = nullptr;
}

bool DispatchTimer::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void DispatchTimer::armLocked() {
  // The wake holds the timer, so a running timer lives on by itself.
  auto self = weak_from_this().lock();
  if (!self) return;
  // Every arming gets a new number. A wake of an earlier arming that is already running finds
  // armed_ changed in fire and returns without running the handler.
  const std::uint64_t arming = ++armings_;
  wake_ = clock_.wakeAt(deadline_, [self, arming] { self->fire(arming); });
  armed_ = arming;
}

void DispatchTimer::disarmLocked() {
  armed_ = 0;
  if (wake_ != 0) clock_.cancelWake(std::exchange(wake_, 0));
}

void DispatchTimer::fire(std::uint64_t arming) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (arming != armed_ || cancelled_ || suspended_) return;
    armed_ = 0;
    wake_ = 0;
    handler = handler_;
  }
  // Runs outside the lock, so the handler may call setTimer, cancel or setEventHandler on this
  // timer. The next arming comes only after it returns, so runs never overlap.
  if (handler) handler();
  std::lock_guard lock(mutex_);
  // Cancelled, rescheduled meanwhile, or a single fire: nothing more to arm.
  if (cancelled_ || armed_ != 0 || interval_ <= Duration::zero()) return;
  const Duration now = clock_.now();
  Duration next = deadline_ + interval_;
  // Missed fires collapse into one. With deadline 100, interval 10 and now 135, next is 110, then
  // 110 + ((135 - 110) / 10 + 1) * 10 = 140, so the fires due at 120 and 130 are skipped.
  if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
  deadline_ = next;
  armLocked();
}

}  // namespace quillmere::app
