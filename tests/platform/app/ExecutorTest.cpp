/*
 * Checks that a coroutine on a separate io_context, awaiting work on the shared background pool,
 * gets results before shutdownBackgroundExecutor and operation_aborted after it, both for work
 * still pending and for new requests.
 */
#include "platform/app/Executor.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace app = quillmere::app;

namespace {

asio::awaitable<int> quick() { co_return 7; }

asio::awaitable<int> forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return 0;
}

// Ends the shared pool, so it runs in a child process of its own.
TEST(ExecutorDeathTest, WaitOnBackgroundWorkEndsWhenThePoolShutsDown) {
  // The threadsafe style starts the death-test child by re-running the test binary instead of
  // forking, so the pool's threads are created fresh in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context elsewhere;  // a server's connections, say
        int value = 0;
        bool abandoned = false;
        bool refused = false;
        asio::co_spawn(
            elsewhere,
            [&]() -> asio::awaitable<void> {
              // quick finishes well within the 100 ms sleep, so value is 7 before the pool shuts
              // down.
              value = co_await app::awaitOnBackground(quick());
              try {
                // forever waits an hour on a timer, so it is still pending at shutdown; its wait
                // must end with operation_aborted instead of keeping elsewhere.run() busy.
                co_await app::awaitOnBackground(forever());
              } catch (const std::system_error& error) {
                abandoned = error.code() == asio::error::operation_aborted;
              }
              try {
                co_await app::awaitOnBackground(quick());
              } catch (const std::system_error& error) {
                refused = error.code() == asio::error::operation_aborted;
              }
            },
            asio::detached);
        std::thread runner([&] { elsewhere.run(); });  // returns once nothing waits any more
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        app::shutdownBackgroundExecutor();
        runner.join();
        std::exit(value == 7 && abandoned && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
