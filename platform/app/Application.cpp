#include "platform/app/Application.h"

#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <asio/execution/blocking.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/app/MainThread.h"

namespace quillmere::app {
namespace {

gboolean finishLaunching(gpointer data) {
  auto* application = static_cast<Application*>(data);
  if (application->delegate() != nullptr) application->delegate()->applicationDidFinishLaunching();
  return G_SOURCE_REMOVE;
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The thread that waits for the signals; set before the hand-on handler is
// installed, and never ends.
std::atomic<pthread_t> signalThread{};

// Runs on a thread that took a termination signal because it does not block
// it (one started before the signals were blocked): passes the signal on to
// the signal thread, where it waits to be taken.
void handOn(int signal) {
  const int savedErrno = errno;
  ::pthread_kill(signalThread.load(std::memory_order_relaxed), signal);
  errno = savedErrno;
}

// Ends a process whose orderly exit has not come in time, so its main thread
// (or whatever the exit waits for) is stuck. Only what cannot block runs:
// standard output and error are flushed unless another thread holds them
// (the stuck one may), so that a line written before is not lost. No exit
// handler and no static destructor runs: they may need the stuck thread or
// what it holds. Nothing is left half-done by that: the programs write
// their files whole, to a temporary file renamed into place.
[[noreturn]] void endProcess() {
  for (FILE* stream : {stdout, stderr}) {
    if (::ftrylockfile(stream) == 0) {
      ::fflush_unlocked(stream);
      ::funlockfile(stream);
    }
  }
  ::_exit(0);
}

// The signal thread: the first signal asks the application to terminate;
// the process then has kOrderlyExitBound to end by itself, or is ended
// here. Signals that come meanwhile are taken and dropped: they change
// neither the request nor the bound.
void receiveSignals() {
  const sigset_t signals = terminationSignals();
  int signal = 0;
  while (::sigwait(&signals, &signal) != 0) {
  }
  Application::sharedApplication().requestTermination();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kOrderlyExitBound;
  for (auto left = kOrderlyExitBound; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) {
    const timespec wait{static_cast<std::time_t>(left.count() / 1000), static_cast<long>(left.count() % 1000) * 1000000};
    ::sigtimedwait(&signals, nullptr, &wait);
  }
  endProcess();
}

}  // namespace

void Application::receiveTerminationSignals() {
  const sigset_t signals = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  static std::once_flag once;
  std::call_once(once, [&signals] {
    // Started with both signals blocked, which it inherits.
    std::thread thread(receiveSignals);
    signalThread = thread.native_handle();
    thread.detach();
    struct sigaction action {};
    action.sa_handler = handOn;
    action.sa_mask = signals;
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  });
}

Application& Application::sharedApplication() {
  static Application application;
  return application;
}

void Application::run() {
  sigset_t callersMask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &callersMask);
  receiveTerminationSignals();
  terminating_ = false;
  // Launching finishes before any other event the loop has waiting.
  g_idle_add_full(G_PRIORITY_HIGH, finishLaunching, this, nullptr);
  runMainLoop();
  ::pthread_sigmask(SIG_SETMASK, &callersMask, nullptr);
}

void Application::terminate() {
  if (terminating_) return;
  terminating_ = true;
  if (delegate_ != nullptr) delegate_->applicationWillTerminate();
  quitMainLoop();
}

void Application::requestTermination() {
  MainThreadExecutor().require(asio::execution::blocking.never).execute([this] { terminate(); });
}

}  // namespace quillmere::app
