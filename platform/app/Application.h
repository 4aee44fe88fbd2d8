// The application object: one per process, on the GLib main loop of the main
// thread. Its delegate hears when launching has finished and when the
// application is about to terminate. SIGTERM and SIGINT make it terminate.
#pragma once

namespace quillmere::app {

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

  // The delegate is not owned; it must outlive the run.
  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  ApplicationDelegate* delegate() const { return delegate_; }

  // Runs the main loop on the calling thread, the process's main thread:
  // first applicationDidFinishLaunching, then events, until the application
  // terminates. Returns once it has terminated; the program then exits with
  // status 0.
  void run();

  // On the main thread: tells the delegate applicationWillTerminate (once),
  // then ends the run. SIGTERM and SIGINT during the run come here.
  void terminate();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

 private:
  Application() = default;
  ApplicationDelegate* delegate_ = nullptr;
  bool terminating_ = false;
};

}  // namespace quillmere::app
