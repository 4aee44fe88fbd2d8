// A program for the application's signal tests. Usage:
//   application_child free | stuck | stuck-after-early-thread
// Writes "launched" to standard output once launching has finished,
// "terminating" when the delegate hears the application will terminate and
// "ended" once the run has returned, then returns 0 from main.
//   free   the main thread stays free;
//   stuck  launching never returns: the main thread waits for good, as in a
//          library's wait for a thread that will never answer;
//   stuck-after-early-thread  the same, with a thread started before the
//          signals were taken, which does not block them.
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "platform/app/Application.h"

namespace {

void say(const char* line) {
  const std::string text = std::string(line) + "\n";
  (void)!::write(1, text.data(), text.size());
}

struct Delegate : quillmere::app::ApplicationDelegate {
  explicit Delegate(bool stuck) : stuck(stuck) {}
  void applicationDidFinishLaunching() override {
    say("launched");
    if (stuck) std::promise<void>().get_future().wait();
  }
  void applicationWillTerminate() override { say("terminating"); }
  bool stuck;
};

}  // namespace

int main(int argc, char** argv) {
  using quillmere::app::Application;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stuck-after-early-thread") {
    std::thread([] {
      for (;;) ::pause();
    }).detach();
  } else if (mode != "free" && mode != "stuck") {
    return 2;
  }
  Application::receiveTerminationSignals();
  Delegate delegate(mode != "free");
  Application& application = Application::sharedApplication();
  application.setDelegate(&delegate);
  application.run();
  say("ended");
  return 0;
}
