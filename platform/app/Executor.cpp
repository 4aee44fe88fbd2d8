#include "platform/app/Executor.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace quillmere::app {
namespace detail {
void closeMainQueue();
}

namespace {

asio::thread_pool& pool() {
  // Never destroyed: its threads must not meet static destructors at exit.
  static asio::thread_pool* instance =
      new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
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
