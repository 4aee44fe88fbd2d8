#include "platform/app/MainThread.h"

#include <glib.h>

#include <asio/error.hpp>

#include <vector>
#include <mutex>
#include <system_error>

namespace quillmere::app {
namespace {

// The queue of hops and the one source that drains it on the main context.
// Its length needs no bound of its own: what queues a hop waits for it (a
// connection of a server, a task), and each of those has its own bound.
struct MainQueue {
  std::mutex mutex;
  std::vector<std::unique_ptr<detail::Hop>> hops;  // guarded by mutex
  bool closed = false;                             // guarded by mutex
  GSource* source = nullptr;                       // attached once, never freed
  // The hops being run, on the main thread only; its storage is swapped
  // back and forth with the queue's so that draining allocates nothing.
  std::vector<std::unique_ptr<detail::Hop>> running;
};

MainQueue& mainQueue();

gboolean dispatchHops(GSource* source, GSourceFunc, gpointer) {
  g_source_set_ready_time(source, -1);
  auto& queue = mainQueue();
  auto& batch = queue.running;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.hops);
  }
  // A hop run here may queue further hops, and one that wants another turn
  // is queued again; those wake the source again and run on a later
  // dispatch, so one busy producer cannot starve the loop.
  for (auto& hop : batch) {
    if (!hop->run()) detail::enqueueHop(std::move(hop));
  }
  batch.clear();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs hopSourceFuncs = {nullptr, nullptr, dispatchHops, nullptr, nullptr, nullptr};

MainQueue& mainQueue() {
  // Never destroyed: pool threads may still hop while the process exits.
  static MainQueue* queue = [] {
    auto* q = new MainQueue;
    q->source = g_source_new(&hopSourceFuncs, sizeof(GSource));
    g_source_set_name(q->source, "quillmere main-thread hops");
    g_source_set_priority(q->source, G_PRIORITY_DEFAULT);
    g_source_attach(q->source, g_main_context_default());
    return q;
  }();
  return *queue;
}

std::mutex loopMutex;
GMainLoop* runningLoop = nullptr;  // guarded by loopMutex

void quitRunningLoop() {
  std::lock_guard lock(loopMutex);
  if (runningLoop) g_main_loop_quit(runningLoop);
}

class QuitHop final : public detail::Hop {
 public:
  bool run() noexcept override {
    quitRunningLoop();
    return true;
  }
  // The background executor has shut down: quit straight away.
  void abandon() noexcept override { quitRunningLoop(); }
};

}  // namespace

namespace detail {

std::exception_ptr abandonedError() {
  return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

asio::execution_context& mainThreadContext() {
  static auto* context = new asio::execution_context;
  return *context;
}

void enqueueHop(std::unique_ptr<Hop> hop) {
  auto& queue = mainQueue();
  {
    std::lock_guard lock(queue.mutex);
    if (!queue.closed) {
      queue.hops.push_back(std::move(hop));
      // Thread-safe; wakes the main context when it is waiting. Only the
      // first hop after a drain: the source is ready until it drains again
      // (it clears that before it takes the queue).
      if (queue.hops.size() == 1) g_source_set_ready_time(queue.source, 0);
      return;
    }
  }
  hop->abandon();
}

// Called once by the background executor's shutdown.
void closeMainQueue() {
  auto& queue = mainQueue();
  std::vector<std::unique_ptr<Hop>> waiting;
  {
    std::lock_guard lock(queue.mutex);
    queue.closed = true;
    waiting.swap(queue.hops);
  }
  for (auto& hop : waiting) hop->abandon();
}

}  // namespace detail

void runMainLoop() {
  mainQueue();  // the source is attached before the loop first runs
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  {
    std::lock_guard lock(loopMutex);
    runningLoop = loop;
  }
  g_main_loop_run(loop);
  {
    std::lock_guard lock(loopMutex);
    runningLoop = nullptr;
  }
  g_main_loop_unref(loop);
}

void quitMainLoop() {
  // Goes through the queue rather than straight to g_main_loop_quit, so that
  // a quit asked for just before the loop starts running is not lost.
  detail::enqueueHop(std::make_unique<QuitHop>());
}

bool isMainThread() {
  std::lock_guard lock(loopMutex);
  return runningLoop != nullptr && g_main_context_is_owner(g_main_context_default());
}

}  // namespace quillmere::app
