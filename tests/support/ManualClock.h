// A timer clock that moves only when a test tells it to; the wakes that fall
// due run on the thread that moves it, in deadline order.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/app/DispatchTimer.h"

namespace quillmere::testing {

class ManualClock final : public app::TimerClock {
 public:
  Duration now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::uint64_t wakeAt(Duration deadline, std::function<void()> wake) override {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++lastId_;
    wakes_.emplace(std::make_pair(deadline, id), std::move(wake));
    return id;
  }

  void cancelWake(std::uint64_t id) override {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    for (auto it = wakes_.begin(); it != wakes_.end(); ++it) {
      if (it->first.second == id) {
        dropped = std::move(it->second);
        wakes_.erase(it);
        return;
      }
    }
  }

  // Moves the clock forward by step, running each wake as its deadline passes.
  void advance(Duration step) {
    Duration target;
    {
      std::lock_guard lock(mutex_);
      target = now_ + step;
    }
    for (;;) {
      std::function<void()> wake;
      {
        std::lock_guard lock(mutex_);
        auto first = wakes_.begin();
        if (first == wakes_.end() || first->first.first > target) {
          now_ = target;
          return;
        }
        if (first->first.first > now_) now_ = first->first.first;
        wake = std::move(first->second);
        wakes_.erase(first);
      }
      wake();
    }
  }

  size_t pendingWakes() {
    std::lock_guard lock(mutex_);
    return wakes_.size();
  }

 private:
  std::mutex mutex_;
  Duration now_{std::chrono::hours(1000)};
  std::uint64_t lastId_ = 0;
  std::map<std::pair<Duration, std::uint64_t>, std::function<void()>> wakes_;
};

}  // namespace quillmere::testing
