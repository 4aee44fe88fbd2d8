/*
 * Tests a timer that fires a handler first at a start time and then once per interval, driven by a
 * ManualClock so that time moves only when a test advances it. The fixture's scheduled() creates
 * the timer on that clock, sets the start and interval with zero leeway, and installs a handler
 * that counts fires. Nothing fires until resume() is called. The tests check when it fires, that
 * cancel releases both the handler and a timer kept alive only by its own schedule, that a new
 * handler frees the old one, and that with the real uptime clock the fires happen on another
 * thread.
 */
#include "platform/app/DispatchTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/support/ManualClock.h"

namespace quillmere::app {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

class DispatchTimerTest : public ::testing::Test {
 protected:
  // The start is given as an absolute time, clock.now() plus start, so each test counts its
  // advances from zero.
  std::shared_ptr<DispatchTimer> scheduled(std::chrono::nanoseconds start, std::chrono::nanoseconds interval) {
    auto timer = DispatchTimer::create(clock);
    timer->setTimer(clock.now() + start, interval, 0ns);
    timer->setEventHandler([this] { ++fires; });
    return timer;
  }

  ManualClock clock;
  int fires = 0;
};

TEST_F(DispatchTimerTest, FiresAtTheStartThenEveryInterval) {
  auto timer = scheduled(300s, 43200s);
  timer->resume();
  clock.advance(299s);
  EXPECT_EQ(fires, 0);
  clock.advance(1s);
  EXPECT_EQ(fires, 1);
  clock.advance(43199s);
  EXPECT_EQ(fires, 1);
  clock.advance(1s);
  EXPECT_EQ(fires, 2);
  clock.advance(2 * 43200s);
  // One large advance still delivers every missed fire: fires at 300 s and 43500 s, then 86700 s
  // and 129900 s within this step, 2 + 2 = 4.
  EXPECT_EQ(fires, 4);
}

TEST_F(DispatchTimerTest, StaysSilentUntilResumed) {
  auto timer = scheduled(300s, 43200s);
  clock.advance(1000s);
  EXPECT_EQ(fires, 0);
  timer->resume();
  clock.advance(0s);  // the start has passed: it fires at once
  EXPECT_EQ(fires, 1);
}

TEST_F(DispatchTimerTest, CancelStopsFiresAndReleasesTheHandlerAndTheTimer) {
  auto timer = scheduled(300s, 43200s);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watched = token;
  timer->setEventHandler([this, token] { ++fires; });
  token.reset();
  timer->resume();
  std::weak_ptr<DispatchTimer> weakTimer = timer;
  // Dropping the last outside reference must not stop a resumed timer; the weak pointer shows it
  // is still alive after its first fire.
  timer.reset();  // a running timer lives on by itself
  clock.advance(300s);
  EXPECT_EQ(fires, 1);
  ASSERT_FALSE(weakTimer.expired());

  weakTimer.lock()->cancel();
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(weakTimer.expired());
  // Zero pending wakes shows that cancel also withdrew the timer's wake from the clock, so the
  // large advance below can fire nothing.
  EXPECT_EQ(clock.pendingWakes(), 0u);
  clock.advance(100000s);
  EXPECT_EQ(fires, 1);
}

TEST_F(DispatchTimerTest, ReplacingTheHandlerReleasesThePreviousOne) {
  auto timer = scheduled(10s, 10s);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watched = token;
  int second = 0;
  timer->setEventHandler([this, token] { ++fires; });
  token.reset();
  timer->resume();
  clock.advance(10s);
  timer->setEventHandler([&] { ++second; });
  EXPECT_TRUE(watched.expired());
  clock.advance(10s);
  EXPECT_EQ(fires, 1);
  EXPECT_EQ(second, 1);
}

TEST(UptimeClockTest, FiresOnTheBackgroundExecutor) {
  auto timer = DispatchTimer::create();
  std::mutex mutex;
  std::condition_variable changed;
  int fires = 0;
  std::thread::id firedOn;
  // Real clock with a 1 ms period; allowing up to 30 s for three fires keeps a slow machine from
  // failing the wait.
  timer->setTimer(uptimeClock().now() + 1ms, 1ms, 0ns);
  timer->setEventHandler([&] {
    std::lock_guard lock(mutex);
    ++fires;
    firedOn = std::this_thread::get_id();
    changed.notify_all();
  });
  timer->resume();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return fires >= 3; }));
  EXPECT_NE(firedOn, std::this_thread::get_id());
  lock.unlock();
  timer->cancel();
}

}  // namespace
}  // namespace quillmere::app
