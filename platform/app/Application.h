// The application object: one per process, on the GLib main loop of the main
// thread. Its delegate hears when launching has finished and when the
// application is about to terminate. SIGTERM and SIGINT make it terminate,
// and make the process end within a bound even when the main thread never
// gets to it.
#pragma once

#include <chrono>

namespace quillmere::app {

// After SIGTERM or SIGINT, how long the process has to end by its orderly
// exit (the application terminates, its run returns, the program cleans up
// and returns from main). When it has not ended by then, the main thread is
// taken to be stuck and the process ends itself with status 0. Under 2 s,
// with room left for the ending itself.
inline constexpr std::chrono::milliseconds kOrderlyExitBound{1500};

// What the application tells its delegate, on the main thread.
class ApplicationDelegate {
 public:
  virtual void applicationDidFinishLaunching() = 0;
  virtual void applicationWillTerminate() = 0;

 protected:
  ~ApplicationDelegate() = default;
};

class Application {
 public:
  static Application& sharedApplication();

  // Takes SIGTERM and SIGINT away from whatever thread they would land on and
  // gives them to a thread of their own, which asks the application to
  // terminate and ends the process when the orderly exit does not come within
  // kOrderlyExitBound. Blocks both signals in the calling thread, so that
  // every thread started afterwards inherits that; a program calls it first
  // in main, before anything can start a thread. A thread started before
  // still takes them, and hands them on. Idempotent; run() calls it too.
  // A program started later inherits the blocked mask unless its launcher
  // resets it: GIO's application launching does, g_spawn_* does not.
  // A signal received while no run is going on terminates the next run, and
  // the process ends within the bound all the same.
  static void receiveTerminationSignals();

  // The delegate is not owned; it must outlive the run.
  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  ApplicationDelegate* delegate() const { return delegate_; }

  // Runs the main loop on the calling thread, the process's main thread:
  // first applicationDidFinishLaunching, then events, until the application
  // terminates. Returns once it has terminated; the program then exits with
  // status 0. The calling thread's signal mask is as before when it returns.
  void run();

  // On the main thread: tells the delegate applicationWillTerminate (once),
  // then ends the run.
  void terminate();

  // From any thread: terminate() on the main thread, after the work queued
  // there before it. Unlike a signal, it sets no bound on the process's end,
  // so an in-process test or benchmark can end a run and go on.
  void requestTermination();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

 private:
  Application() = default;
  ApplicationDelegate* delegate_ = nullptr;
  bool terminating_ = false;
};

}  // namespace quillmere::app
