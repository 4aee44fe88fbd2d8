#include "platform/app/Application.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace quillmere::app {
namespace {

struct RecordingDelegate : ApplicationDelegate {
  explicit RecordingDelegate(int signal) : signal(signal) {}
  void applicationDidFinishLaunching() override {
    calls.push_back("launched");
    std::raise(signal);
    std::raise(signal);  // a second request while terminating changes nothing
  }
  void applicationWillTerminate() override { calls.push_back("terminating"); }
  int signal;
  std::vector<std::string> calls;
};

TEST(ApplicationTest, TermAndIntTerminateThroughTheDelegateAndEndTheRun) {
  for (int signal : {SIGTERM, SIGINT}) {
    RecordingDelegate delegate(signal);
    Application& application = Application::sharedApplication();
    application.setDelegate(&delegate);
    application.run();
    application.setDelegate(nullptr);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"launched", "terminating"})) << signal;
  }
}

}  // namespace
}  // namespace quillmere::app
