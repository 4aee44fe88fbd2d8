#include "platform/app/MainThread.h"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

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
        log.add(app::backgroundExecutor().running_in_this_thread() ? "resumed on pool" : "resumed elsewhere");
        log.add("value " + std::to_string(value));
        app::quitMainLoop();
      },
      asio::detached);
  app::runMainLoop();
  EXPECT_EQ(log.events, (std::vector<std::string>{"fn on main", "fn returns", "resumed on pool", "value 42"}));
  EXPECT_FALSE(app::isMainThread());  // no loop runs now
}

TEST(MainThreadTest, HopsFromManyTasksEachRunOnceAndAnExceptionReachesTheCaller) {
  constexpr int kTasks = 32;
  std::atomic<int> onMain{0}, resumed{0}, caught{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        app::backgroundExecutor(),
        [&, i]() -> asio::awaitable<void> {
          try {
            co_await app::onMainThread([&, i] {
              if (app::isMainThread()) ++onMain;
              if (i % 2) throw std::runtime_error("odd");
            });
          } catch (const std::runtime_error&) {
            ++caught;
          }
          if (++resumed == kTasks) app::quitMainLoop();
        },
        asio::detached);
  }
  app::runMainLoop();
  EXPECT_EQ(onMain, kTasks);
  EXPECT_EQ(caught, kTasks / 2);
}

TEST(MainThreadTest, QuitAskedBeforeTheLoopRunsIsNotLost) {
  std::thread other([] { app::quitMainLoop(); });
  other.join();
  app::runMainLoop();  // returns at once instead of hanging
  SUCCEED();
}

// Ends the shared pool, so it runs in a child process of its own.
TEST(MainThreadDeathTest, HopWaitingWhenTheLoopHasQuitDoesNotHangShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        app::quitMainLoop();
        app::runMainLoop();
        // Loop over; this hop now waits with nothing to drain it.
        asio::io_context completions;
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
        std::exit(!ran && error == asio::error::operation_aborted && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
