// The shared background executor: one process-wide thread pool on which
// asynchronous tasks without thread affinity run. It is neither the main
// thread nor any server's own context.
#pragma once

#include <asio/thread_pool.hpp>

namespace quillmere::app {

using BackgroundExecutor = asio::thread_pool::executor_type;

// The pool's executor; the pool starts on first use.
BackgroundExecutor backgroundExecutor();

// Ends the pool for good: hops to the main thread that are still waiting are
// abandoned (they complete with asio::error::operation_aborted without
// running their function, wherever they wait from, and so does every later
// hop), then the pool stops taking work and its threads are joined. Work
// still queued is dropped; the process is ending. Nothing outside the pool
// may wait for work inside it. Idempotent; never call it from a pool thread.
void shutdownBackgroundExecutor();

}  // namespace quillmere::app
