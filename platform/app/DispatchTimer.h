// A repeating timer source, in the manner of a dispatch timer source on the
// global queue: created suspended, scheduled with a start, an interval and a
// leeway on its clock, fired until cancelled. Its handler never runs twice at
// once; fires missed while the handler was busy are coalesced into one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quillmere::app {

// The clock a timer measures its deadlines on. The uptime clock serves the
// programs; tests put a clock of their own in its place.
class TimerClock {
 public:
  using Duration = std::chrono::nanoseconds;  // time since the clock's origin

  virtual ~TimerClock() = default;
  virtual Duration now() = 0;
  // Calls wake once, when the clock has reached deadline, unless the wake is
  // cancelled first; never from within this call. Returns its id (never 0).
  virtual std::uint64_t wakeAt(Duration deadline, std::function<void()> wake) = 0;
  // Drops the wake; it will not be called (one already running goes on).
  virtual void cancelWake(std::uint64_t id) = 0;
};

// The system's uptime clock: CLOCK_MONOTONIC, so time spent asleep does not
// count. Its wakes run on the shared background executor (the global queue).
TimerClock& uptimeClock();

class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
 public:
  using Duration = TimerClock::Duration;

  // A new timer source, suspended, without a schedule or handler. While it is
  // resumed and not cancelled, its pending wake keeps it alive, whether or
  // not anyone else holds it.
  static std::shared_ptr<DispatchTimer> create(TimerClock& clock = uptimeClock());

  TimerClock& clock() const { return clock_; }

  // First fire at start (a time on the clock), then one every interval
  // (none when interval is zero). The leeway is accepted as given; fires are
  // never deliberately deferred.
  void setTimer(Duration start, Duration interval, Duration leeway);
  // Replaces the handler; the previous one is released (a run of it already
  // under way finishes first).
  void setEventHandler(std::function<void()> handler);
  // Lets the timer fire; it fires only once resumed.
  void resume();
  // No fire starts after this; the handler is released.
  void cancel();
  bool isCancelled() const;

  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;
  ~DispatchTimer();

 private:
  explicit DispatchTimer(TimerClock& clock) : clock_(clock) {}
  void armLocked();
  void disarmLocked();
  void fire(std::uint64_t arming);

  TimerClock& clock_;
  mutable std::mutex mutex_;
  std::function<void()> handler_;
  bool suspended_ = true;
  bool cancelled_ = false;
  bool scheduled_ = false;
  Duration deadline_{0};
  Duration interval_{0};
  std::uint64_t wake_ = 0;      // the clock's id of the pending wake, or 0
  std::uint64_t armings_ = 0;   // counts the times the timer was armed
  std::uint64_t armed_ = 0;     // the arming whose wake may fire, or 0
};

}  // namespace quillmere::app
