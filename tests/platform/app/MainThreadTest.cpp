/*
 * Tests the bridge between asio coroutines on the background pool and a GLib main loop that
 * runMainLoop runs on the test thread. onMainThread hands a callable to the loop thread, passes
 * its value or exception back to the awaiting coroutine, and resumes that coroutine on the pool
 * only after the callable returns. asyncRunOnMainThreadInTurns repeats a callable until it returns
 * true, and work queued in between runs between its turns. Task::spawn runs a whole coroutine on
 * MainThreadExecutor. Each test ends the loop with quitMainLoop, which must hold even when it is
 * asked before the loop runs. The death test checks that hops still waiting after the loop and the
 * pool have ended are aborted.
 */
#include "platform/app/MainThread.h"
#include "platform/app/Task.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace app = quillmere::app;

namespace {

// Events in the order they happened, from any thread.
struct Log {
  // Guards events, because the main thread and the pool threads that resume coroutines both add to
  // it.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

TEST(MainThreadTest, HopRunsOnTheMainThreadAndResumesOnThePoolAfterItReturned) {
  Log log;
  const auto mainId = std::this_thread::get_id();
  asio::co_spawn(
      app::backgroundExecutor(),
      [&]() -> asio::awaitable<void> {
        const int value = co_await app::onMainThread([&] {
          log.add(std::this_thread::get_id() == mainId && app::isMainThread() ? "fn on main" : "fn elsewhere");
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // resuming must wait for this
          log.add("fn returns");
          return 42;
        });
        // The expected order, with "fn returns" before this, shows the coroutine resumed only
        // after fn finished and did so on a pool thread.
        log.add(app::backgroundExecutor().running_in_this_thread() ? "resumed on pool" : "resumed elsewhere");
        log.add("value " + std::to_string(value));
        // Quitting from the pool thread makes runMainLoop return below, which is what lets the
        // test go on.
        app::quitMainLoop();
      },
      asio::detached);
  app::runMainLoop();
  EXPECT_EQ(log.events, (std::vector<std::string>{"fn on main", "fn returns", "resumed on pool", "value 42"}));
  EXPECT_FALSE(app::isMainThread());  // no loop runs now
}

TEST(MainThreadTest, HopsFromManyTasksEachRunOnceAndAnExceptionReachesTheCaller) {
  // All 32 hops are queued from pool threads at once; each must run exactly once on the main
  // thread.
  constexpr int kTasks = 32;
  std::atomic<int> onMain{0}, resumed{0}, caught{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        app::backgroundExecutor(),
        [&, i]() -> asio::awaitable<void> {
          try {
            co_await app::onMainThread([&, i] {
              if (app::isMainThread()) ++onMain;
              // Each odd i throws; the exception crosses back to its own coroutine, so 16 of the
              // 32 land in caught.
              if (i % 2) throw std::runtime_error("odd");
            });
          } catch (const std::runtime_error&) {
            ++caught;
          }
          // Counts every task, whether it caught an exception or not, so the loop quits only once
          // all 32 have resumed.
          if (++resumed == kTasks) app::quitMainLoop();
        },
        asio::detached);
  }
  app::runMainLoop();
  EXPECT_EQ(onMain, kTasks);
  EXPECT_EQ(caught, kTasks / 2);
}

TEST(MainThreadTest, WorkInTurnsLetsWhatWasQueuedMeanwhileRunBetweenItsTurns) {
  Log log;
  asio::co_spawn(
      app::backgroundExecutor(),
      [&]() -> asio::awaitable<void> {
        // turn is the lambda's own counter. It returns true on its third call (turns 0, 1, 2),
        // which ends the work.
        auto turns = [&, turn = 0]() mutable {
          log.add("turn " + std::to_string(turn));
          // Queued during turn 0; the expected log has it before turn 1, so each turn returns to
          // the loop instead of running all the turns in one go.
          if (turn == 0) app::asyncRunOnMainThread([&] { log.add("other work"); }, [](std::exception_ptr) {});
          return ++turn == 3;
        };
        co_await app::asyncRunOnMainThreadInTurns(std::move(turns), asio::use_awaitable);
        log.add(app::backgroundExecutor().running_in_this_thread() ? "done, on the pool" : "done elsewhere");
        app::quitMainLoop();
      },
      asio::detached);
  app::runMainLoop();
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"turn 0", "other work", "turn 1", "turn 2", "done, on the pool"}));
}

TEST(MainThreadTest, QuitAskedBeforeTheLoopRunsIsNotLost) {
  // The quit is asked from another thread before any loop runs; the next runMainLoop must still
  // return at once.
  std::thread other([] { app::quitMainLoop(); });
  other.join();
  // Were the quit lost, only this stand-in would end the loop: the test
  // then fails instead of hanging.
  bool endedByStandIn = false;
  const guint standIn = g_timeout_add_seconds(
      30,
      [](gpointer ended) {
        *static_cast<bool*>(ended) = true;
        app::quitMainLoop();
        return G_SOURCE_REMOVE;
      },
      &endedByStandIn);
  app::runMainLoop();
  EXPECT_FALSE(endedByStandIn) << "the loop ran until the stand-in quit: the earlier quit was lost";
  // The 30 s source is removed only if it never fired; when it fired, returning G_SOURCE_REMOVE
  // already removed it.
  if (!endedByStandIn) g_source_remove(standIn);
}

TEST(MainThreadTest, TaskOnTheMainThreadRunsEveryStepThereAndEndsWhenCancelledFromAnotherThread) {
  Log log;
  asio::io_context elsewhere;  // where the awaited timer lives
  // The work guard keeps elsewhere.run() from returning while no timer is waiting on that context.
  auto keepRunning = asio::make_work_guard(elsewhere);
  std::thread elsewhereThread([&] { elsewhere.run(); });

  auto body = [&]() -> asio::awaitable<void> {
    log.add(app::isMainThread() ? "start on main" : "start elsewhere");
    // The timer belongs to another io_context, yet the log expects the step after its completion
    // to run on the main thread.
    asio::steady_timer timer(elsewhere, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    log.add(app::isMainThread() ? "step on main" : "step elsewhere");
    timer.expires_after(std::chrono::hours(1));
    try {
      co_await timer.async_wait(asio::use_awaitable);
      log.add("not cancelled");
    } catch (const std::system_error& error) {
      log.add(error.code() == asio::error::operation_aborted ? "cancelled" : "failed");
    }
    log.add(app::isMainThread() ? "end on main" : "end elsewhere");
    app::quitMainLoop();
  };
  // The body can only run on the loop thread, so the task cannot have finished before runMainLoop
  // below.
  auto task = app::Task::spawn(app::MainThreadExecutor(), body());
  EXPECT_FALSE(task.isFinished());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Cancelled from a thread other than main after 50 ms, which ends the hour-long wait with
    // operation_aborted.
    task.cancel();
  });
  app::runMainLoop();
  canceller.join();
  keepRunning.reset();
  elsewhereThread.join();
  EXPECT_EQ(log.events, (std::vector<std::string>{"start on main", "step on main", "cancelled", "end on main"}));
  // The body quits the loop before it returns, so the task may be marked finished slightly later;
  // poll for up to 100 × 10 ms.
  for (int i = 0; i < 100 && !task.isFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(task.isFinished());
}

// Ends the shared pool, so it runs in a child process of its own.
TEST(MainThreadDeathTest, HopsWaitingWhenTheLoopHasQuitDoNotHangShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Work in turns that never ends, and quits the loop at its first:
        // it is left waiting for a turn.
        asio::io_context completions;  // a server's own context, say
        int turns = 0;
        std::error_code turnsError;
        app::asyncRunOnMainThreadInTurns(
            [&] {
              // The first turn quits the loop. The callable always returns false, so the work
              // never completes on its own and is left waiting for another turn.
              if (turns++ == 0) app::quitMainLoop();
              return false;
            },
            asio::bind_executor(completions, [&](std::exception_ptr e) {
              try {
                // Rethrowing exposes the system_error's code. A null e leaves turnsError empty,
                // which fails the exit check.
                if (e) std::rethrow_exception(e);
              } catch (const std::system_error& failure) {
                turnsError = failure.code();
              }
            }));
        app::runMainLoop();
        // Loop over; this hop now waits with nothing to drain it.
        bool ran = false;
        std::error_code error;
        app::asyncRunOnMainThread([&] { ran = true; }, asio::bind_executor(completions, [&](std::exception_ptr e) {
                                    try {
                                      if (e) std::rethrow_exception(e);
                                    } catch (const std::system_error& failure) {
                                      error = failure.code();
                                    }
                                  }));
        app::shutdownBackgroundExecutor();
        completions.run();
        // A hop asked for after the shutdown is refused at once as well.
        bool refused = false;
        app::asyncRunOnMainThread([] {}, asio::bind_executor(completions, [&](std::exception_ptr e) { refused = e != nullptr; }));
        completions.restart();
        completions.run();
        std::exit(!ran && error == asio::error::operation_aborted && refused && turns >= 1 &&
                          turnsError == asio::error::operation_aborted
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
