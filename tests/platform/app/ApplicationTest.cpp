#include "platform/app/Application.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmere::app {
namespace {

using namespace std::chrono_literals;

struct RecordingDelegate : ApplicationDelegate {
  void applicationDidFinishLaunching() override {
    calls.push_back("launched");
    // From another thread, twice: the second request changes nothing.
    std::thread([] {
      Application::sharedApplication().requestTermination();
      Application::sharedApplication().requestTermination();
    }).join();
  }
  void applicationWillTerminate() override { calls.push_back("terminating"); }
  std::vector<std::string> calls;
};

TEST(ApplicationTest, RequestedTerminationTellsTheDelegateOnceAndEndsTheRun) {
  sigset_t before, after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  for (int run = 0; run < 2; ++run) {
    RecordingDelegate delegate;
    Application& application = Application::sharedApplication();
    application.setDelegate(&delegate);
    application.run();
    application.setDelegate(nullptr);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"launched", "terminating"})) << "run " << run;
  }
  // Programs started from this thread later inherit its mask: they must not
  // find SIGTERM and SIGINT blocked.
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int signal : {SIGTERM, SIGINT}) EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
}

// The child program (see ApplicationChild.cpp), its standard output read
// through a pipe.
class Child {
 public:
  explicit Child(const char* mode) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The child starts as a program would: nothing blocked, default actions.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, terminating;
    sigemptyset(&none);
    sigemptyset(&terminating);
    sigaddset(&terminating, SIGTERM);
    sigaddset(&terminating, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &terminating);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(QUILLMERE_APPLICATION_CHILD), const_cast<char*>(mode), nullptr};
    if (posix_spawn(&pid_, QUILLMERE_APPLICATION_CHILD, &actions, &attributes, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // Reads until the output holds text, or 20 s have passed; the output so far.
  std::string readUntil(const std::string& text) {
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
      pollfd readable{out_, POLLIN, 0};
      if (::poll(&readable, 1, 100) != 1) continue;
      char buffer[256];
      const auto n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return output_;
  }

  // The wait status once the child has ended; none when it has not ended
  // after 20 s (a hang, not a slow exit: it is then killed).
  std::optional<int> waitForEnd() {
    int status = 0;
    for (int i = 0; i < 800; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        readUntil("\n\n");  // to the end of the output: the write end is closed now
        return status;
      }
      std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
};

TEST(ApplicationTest, TermAndIntEndTheProcessWithStatusZeroAlsoWhenTheMainThreadIsStuck) {
  struct Case {
    const char* mode;
    std::vector<int> signals;
    const char* output;  // after "launched\n"
  };
  const Case cases[] = {
      // The orderly way: the delegate hears it, the run returns, main ends.
      {"free", {SIGTERM}, "terminating\nended\n"},
      {"free", {SIGINT}, "terminating\nended\n"},
      {"free", {SIGTERM, SIGINT, SIGTERM}, "terminating\nended\n"},
      // The main thread never gets to it: the process ends itself.
      {"stuck", {SIGTERM}, ""},
      {"stuck", {SIGINT}, ""},
      {"stuck", {SIGINT, SIGTERM, SIGTERM}, ""},
      // The signal lands on a thread that does not block it.
      {"stuck-after-early-thread", {SIGTERM}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << ", " << c.signals.size() << " signals, first " << c.signals[0]);
    Child child(c.mode);
    ASSERT_GT(child.pid(), 0);
    ASSERT_EQ(child.readUntil("launched\n"), "launched\n");
    for (int signal : c.signals) ::kill(child.pid(), signal);
    const auto status = child.waitForEnd();
    ASSERT_TRUE(status) << "the process did not end after the signal";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0);
    EXPECT_EQ(child.readUntil("\n\n"), std::string("launched\n") + c.output);
  }
}

}  // namespace
}  // namespace quillmere::app
