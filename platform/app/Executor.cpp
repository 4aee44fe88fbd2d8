#include "platform/app/Executor.h"

#include <mutex>

namespace quillmere::app {
namespace detail {
void closeMainQueue();
}

namespace {

asio::thread_pool& pool() {
  // Never destroyed: its threads must not meet static destructors at exit.
  // Two threads: the work here is short hand-offs (a WebSocket connection's
  // messages on their way to the main thread, the update timer), and each
  // extra idle thread only adds wake-ups between them.
  static asio::thread_pool* instance = new asio::thread_pool(2);
  return *instance;
}

}  // namespace

BackgroundExecutor backgroundExecutor() { return pool().get_executor(); }

void shutdownBackgroundExecutor() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::closeMainQueue();
    pool().stop();
    pool().join();
  });
}

}  // namespace quillmere::app
