#include "platform/app/Executor.h"

#include <map>
#include <vector>

namespace quillmere::app {
namespace detail {
void closeMainQueue();
}

namespace {

asio::thread_pool& pool() {
  // Never destroyed: its threads must not meet static destructors at exit.
  // Two threads: the work here is short hand-offs (a play handler waiting
  // for the main thread, a message read), and each extra idle thread only
  // adds wake-ups between them; measured on the play route, two threads
  // answered half again as many requests as eight, with a third of the p99.
  static asio::thread_pool* instance = new asio::thread_pool(2);
  return *instance;
}

// Waits from outside the pool on work inside it, to be ended at shutdown.
struct OutsideWaits {
  std::mutex mutex;
  bool closed = false;  // guarded by mutex
  std::uint64_t lastId = 0;
  std::map<std::uint64_t, std::function<void()>> abandon;  // guarded by mutex
};

OutsideWaits& outsideWaits() {
  static auto* waits = new OutsideWaits;  // never destroyed, like the pool
  return *waits;
}

}  // namespace

namespace detail {

std::uint64_t callAtBackgroundShutdown(std::function<void()> abandon) {
  auto& waits = outsideWaits();
  std::lock_guard lock(waits.mutex);
  if (waits.closed) return 0;
  waits.abandon.emplace(++waits.lastId, std::move(abandon));
  return waits.lastId;
}

void forgetAtBackgroundShutdown(std::uint64_t id) {
  auto& waits = outsideWaits();
  std::lock_guard lock(waits.mutex);
  waits.abandon.erase(id);
}

}  // namespace detail

BackgroundExecutor backgroundExecutor() { return pool().get_executor(); }

void shutdownBackgroundExecutor() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::closeMainQueue();
    std::map<std::uint64_t, std::function<void()>> abandon;
    {
      auto& waits = outsideWaits();
      std::lock_guard lock(waits.mutex);
      waits.closed = true;
      abandon.swap(waits.abandon);
    }
    pool().stop();
    pool().join();
    // Whatever work these waited for was dropped with the pool, or finished
    // meanwhile (then this does nothing).
    for (auto& [id, end] : abandon) end();
  });
}

}  // namespace quillmere::app
