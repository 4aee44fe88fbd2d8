#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/AppDelegate.h"
#include "platform/app/Application.h"
#include "tests/helper/FeedRequests.h"
#include "tests/platform/media/AudioHost.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempHome.h"

extern char** environ;

namespace quillmere::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::ManualClock;

// Where the loopback helper program fetches its audio (tests/helper's CMake).
constexpr std::uint16_t kLoopbackAudioPort = 11081;

// A blocking connection to 127.0.0.1:port whose connect, sends and receives
// give up after `timeout`; -1 when refused.
int connectLoopback(std::uint16_t port, std::chrono::seconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool loopbackPortAccepts(std::uint16_t port) {
  const int fd = connectLoopback(port, 5s);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Forwards the application's callbacks to the helper's delegate and lets
// the test know once launching has finished.
struct Forwarder : app::ApplicationDelegate {
  explicit Forwarder(AppDelegate& d) : delegate(d) {}
  void applicationDidFinishLaunching() override {
    delegate.applicationDidFinishLaunching();
    launched.set_value();
  }
  void applicationWillTerminate() override { delegate.applicationWillTerminate(); }
  AppDelegate& delegate;
  std::promise<void> launched;
};

class UpdateTimerTest : public ::testing::Test {
 protected:
  void settle() { testing::settleLoading(feed); }
  size_t feedRequests() { return testing::feedRequests(feed); }
  void advanceAndSettle(std::chrono::seconds step, size_t expectedRequests) {
    clock.advance(step);
    if (expectedRequests > feedRequests()) {
      for (int i = 0; i < 400 && feedRequests() < expectedRequests; ++i) std::this_thread::sleep_for(25ms);
    }
    settle();
    EXPECT_EQ(feedRequests(), expectedRequests) << "after " << step.count() << " s more";
  }

  testing::TempHome home;
  ManualClock clock;
  LocalHttpServer feed;
};

// The port of the local audio server is taken, so the server fails at
// launch; the update checks run all the same, and the player still warms up
// at launch, asking nothing of the audio host.
TEST_F(UpdateTimerTest, ChecksFiveMinutesAfterLaunchThenTwiceADayUntilTermination) {
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(11080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "port 11080 is in use by another program";
  ASSERT_EQ(::listen(blocker, 1), 0);
  feed.respondJson("{}");

  const PlaybackSettings playback{feed.baseUrl(), [] { return gst_element_factory_make("fakesink", nullptr); }};
  auto delegate = std::make_shared<AppDelegate>(
      HelperEnvironment{.clock = &clock, .feedBaseUrl = feed.baseUrl(), .playback = playback});
  Forwarder forwarder(*delegate);
  app::Application& application = app::Application::sharedApplication();
  application.setDelegate(&forwarder);

  ::testing::internal::CaptureStdout();
  std::thread driver([&] {
    forwarder.launched.get_future().wait();
    bool warm = false;
    for (int i = 0; i < 400 && !(warm = delegate->audioServer()->output().isWarm()); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(warm) << "the player warms up at launch";
    EXPECT_TRUE(feed.requests().empty()) << "the warm-up asks no host for anything";
    advanceAndSettle(0s, 0);  // none at launch (and none from the warm-up)
    advanceAndSettle(299s, 0);
    advanceAndSettle(1s, 1);
    advanceAndSettle(43199s, 1);
    advanceAndSettle(1s, 2);
    advanceAndSettle(43200s, 3);
    application.requestTermination();
  });
  application.run();
  driver.join();
  application.setDelegate(nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::close(blocker);

  ASSERT_TRUE(delegate->updatesTimer());
  EXPECT_TRUE(delegate->updatesTimer()->isCancelled());
  ASSERT_TRUE(delegate->audioServer());
  EXPECT_FALSE(delegate->audioServer()->serverTask());
  EXPECT_EQ(out.rfind("failed to launch audio server: ", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;

  advanceAndSettle(3 * 43200s, 3);  // none after termination
}

TEST_F(UpdateTimerTest, TheTimerDoesNotKeepTheDelegateAlive) {
  auto delegate = std::make_shared<AppDelegate>(HelperEnvironment{.clock = &clock, .feedBaseUrl = feed.baseUrl()});
  delegate->scheduleUpdateChecks();
  std::weak_ptr<AppDelegate> weak = delegate;
  std::weak_ptr<app::DispatchTimer> timer = delegate->updatesTimer();
  delegate.reset();
  EXPECT_TRUE(weak.expired());
  ASSERT_FALSE(timer.expired());  // destroying the delegate does not cancel the timer
  advanceAndSettle(300s, 0);      // and a fire without a delegate does nothing
  timer.lock()->cancel();
}

// A helper program (the build's, or the one with the tests' loopback
// settings), started by `command` (the program, or a launcher such as
// prlimit and its arguments before it): a child on the test's bus, in a
// home of its own, its output going to files there; extra environment
// entries ("NAME=value") replace those of the same name.
pid_t spawnHelper(std::vector<std::string> command, const fs::path& out, const fs::path& err,
                  const std::vector<std::string>& extraEnvironment = {}) {
  std::vector<std::string> entries(extraEnvironment);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto named = [&](const std::string& extra) { return extra.substr(0, extra.find('=') + 1) == text.substr(0, text.find('=') + 1); };
    if (std::none_of(extraEnvironment.begin(), extraEnvironment.end(), named)) entries.push_back(text);
  }
  std::vector<char*> environment;
  for (auto& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : -1;
}

bool waitUntilListening() {
  for (int i = 0; i < 400; ++i) {
    if (loopbackPortAccepts(11080)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The child's wait status once it has ended; none when it has not ended
// after 20 s (then it is killed): a hang, not a slow exit.
std::optional<int> waitForEnd(pid_t child) {
  int status = 0;
  for (int i = 0; i < 800; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(25ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

// Kills and reaps a child that a failed assertion left running.
struct Reaper {
  explicit Reaper(pid_t child) : pid(child) {}
  ~Reaper() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid;
};

TEST(HelperProgramTest, TerminationWhileTheAudioServerRunsWritesNothingAndEndsTheProcess) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ASSERT_FALSE(loopbackPortAccepts(11080)) << "port 11080 is in use by another program";
    testing::TempHome home;
    const fs::path out = home.path() / "out", err = home.path() / "err";
    const pid_t child = spawnHelper({QUILLMERE_HELPER_PROGRAM}, out, err);
    ASSERT_GT(child, 0);
    Reaper reaper(child);
    ASSERT_TRUE(waitUntilListening()) << testing::readFile(out) << testing::readFile(err);
    ::kill(child, signal);

    const auto status = waitForEnd(child);
    ASSERT_TRUE(status) << "the helper did not end after the signal";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(testing::readFile(out), "");
    EXPECT_EQ(testing::readFile(err), "");
    EXPECT_FALSE(loopbackPortAccepts(11080));
  }
}

// The helper's main thread held for good in a library call (GLib's wait in
// poll, see StuckMainLoop.cpp), as a player's stop waiting for a thread that
// never answers would hold it: a signal, and a second one, still end the
// process with status 0 and without a word.
TEST(HelperProgramTest, TerminationWhileTheMainThreadIsStuckStillEndsTheProcess) {
  const std::vector<int> cases[] = {{SIGTERM}, {SIGINT}, {SIGINT, SIGTERM}};
  for (const auto& signals : cases) {
    SCOPED_TRACE(::testing::Message() << signals.size() << " signals, first " << signals[0]);
    ASSERT_FALSE(loopbackPortAccepts(11080)) << "port 11080 is in use by another program";
    testing::TempHome home;
    const fs::path out = home.path() / "out", err = home.path() / "err", stick = home.path() / "stick";
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    const pid_t child = spawnHelper(
        {QUILLMERE_HELPER_PROGRAM}, out, err,
        {std::string("LD_PRELOAD=") + QUILLMERE_STUCK_MAIN_LOOP, "QUILLMERE_TEST_STICK_FILE=" + stick.string(),
         // The preloaded library comes before the sanitizer's runtime.
         std::string("ASAN_OPTIONS=") + (asanOptions ? asanOptions : "") + ":verify_asan_link_order=0"});
    ASSERT_GT(child, 0);
    Reaper reaper(child);
    ASSERT_TRUE(waitUntilListening()) << testing::readFile(out) << testing::readFile(err);
    testing::writeFile(stick, "");
    // A play wakes the main loop, which then sticks in its next wait.
    const int play = connectLoopback(11080, 5s);
    ASSERT_GE(play, 0);
    const std::string request = "GET /audio/play/abcdef HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(play, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    for (int i = 0; i < 800 && testing::readFile(stick) != "stuck"; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(testing::readFile(stick), "stuck") << "the main thread never waited again";

    for (int signal : signals) ::kill(child, signal);
    const auto status = waitForEnd(child);
    ::close(play);
    ASSERT_TRUE(status) << "the helper did not end after the signal";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0);
    EXPECT_EQ(testing::readFile(out), "");
    EXPECT_EQ(testing::readFile(err), "");
  }
}

// A client that keeps plays in flight until told to stop or the helper goes:
// batches of play requests on keep-alive connections, or of text messages
// on a WebSocket.
void keepPlaying(bool webSocket, const std::atomic<bool>& stop) {
  const std::string upgrade =
      "GET /audio/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nCache-Control: no-store, must-revalidate\r\nContent-Length: 2\r\n\r\nOK";
  std::string batch;
  for (int i = 0; i < 64; ++i) {
    batch += webSocket ? std::string("\x81\x86\0\0\0\0" "abcdef", 12) : "GET /audio/play/abcdef HTTP/1.1\r\n\r\n";
  }
  auto sendAll = [](int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  };
  while (!stop) {
    const int fd = connectLoopback(11080, 2s);
    if (fd < 0) return;  // the helper has gone
    // (A WebSocket's 101 answer is left unread.)
    bool open = !webSocket || sendAll(fd, upgrade);
    char buffer[4096];
    while (open && !stop) {
      open = sendAll(fd, batch);
      for (std::size_t got = 0; open && !webSocket && got < 64 * answer.size();) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        open = n > 0;
        got += open ? std::size_t(n) : 0;
      }
    }
    ::close(fd);
  }
}

// With the tests' loopback settings, so that every play fetches and plays.
TEST(HelperProgramTest, TerminationWithPlaysInFlightEndsTheProcessEveryTime) {
  ASSERT_FALSE(loopbackPortAccepts(11080)) << "port 11080 is in use by another program";
  testing::AudioHost audio("/v2/ab/cdef.m4a", testing::fixture("tone.m4a"), kLoopbackAudioPort);
  testing::TempHome home;
  const fs::path out = home.path() / "out", err = home.path() / "err";
  constexpr int kTrials = 20;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const pid_t child = spawnHelper({QUILLMERE_LOOPBACK_HELPER_PROGRAM}, out, err);
    ASSERT_GT(child, 0);
    Reaper reaper(child);
    ASSERT_TRUE(waitUntilListening());
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) clients.emplace_back(keepPlaying, i % 4 == 0, std::cref(stop));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 20 * (trial % 5)));
    if (trial == 0) {
      ASSERT_TRUE(audio.waitForRequests(1)) << "a play fetched its audio";
      const std::string maps = testing::readFile("/proc/" + std::to_string(child) + "/maps");
      EXPECT_EQ(maps.find("libsoup"), std::string::npos) << "no HTTP library of GStreamer's is loaded";
      EXPECT_EQ(maps.find("libgstsoup"), std::string::npos);
    }
    ::kill(child, trial % 2 ? SIGINT : SIGTERM);
    const auto status = waitForEnd(child);
    stop = true;
    for (auto& client : clients) client.join();
    ASSERT_TRUE(status) << "the helper hung after the signal";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(testing::readFile(out), "");
  }
  EXPECT_TRUE(audio.waitForRequests(1, 0s)) << "no play fetched its audio";
}

// How long the clients of one burst wait for all their answers.
constexpr auto kBurstPatience = 60s;

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// Opens `clients` connections to the helper at once, each sending `plays`
// play requests, and waits until each has its answers or is closed; they
// stay open until then, so the helper never holds more than its cap of them
// at once. Returns how many connections were answered.
std::size_t burst(std::size_t clients, std::size_t plays) {
  std::string requests;
  for (std::size_t i = 0; i < plays; ++i) requests += "GET /audio/play/abcdef HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  std::vector<pollfd> waiting;  // a finished one's fd is made -1, which poll skips
  for (std::size_t i = 0; i < clients; ++i) {
    const int fd = connectLoopback(11080, 5s);
    if (fd < 0) continue;
    // A connection past the cap may be closed before it has taken them.
    (void)::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
    waiting.push_back({fd, POLLIN, 0});
  }
  std::vector<std::string> received(fds.size());
  std::size_t left = fds.size();
  const auto until = std::chrono::steady_clock::now() + kBurstPatience;
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd < 0 || waiting[i].revents == 0) continue;
      char buffer[4096];
      const auto n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) received[i].append(buffer, std::size_t(n));
      if (n == 0 || (n < 0 && errno != EAGAIN) || occurrences(received[i], "HTTP/1.1 ") == plays) {
        waiting[i].fd = -1;
        --left;
      }
    }
  }
  EXPECT_EQ(left, 0u) << "clients still waiting after " << kBurstPatience.count() << " s";
  std::size_t answered = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (received[i].rfind("HTTP/1.1 ", 0) == 0) ++answered;
    ::close(fds[i]);
  }
  return answered;
}

// One play on a connection of its own; its answer.
std::string playOnce(const std::string& hash) {
  const int fd = connectLoopback(11080, 5s);
  if (fd < 0) return "";
  const std::string request = "GET /audio/play/" + hash + " HTTP/1.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, std::size_t(n));
  ::close(fd);
  return answer;
}

// The soft limit on open files of a running process; none when unreadable.
std::optional<std::uint64_t> softFileLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  const std::string name = "Max open files";
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream fields(line.substr(name.size()));
    std::uint64_t soft = 0;
    if (fields >> soft) return soft;
  }
  return std::nullopt;
}

// The lines of a library's critical message, error or fatal failure.
std::string complaints(const std::string& text) {
  std::istringstream lines(text);
  std::string line, found;
  while (std::getline(lines, line)) {
    if (line.find("CRITICAL") != std::string::npos || line.find("ERROR") != std::string::npos ||
        line.find("FATAL") != std::string::npos) {
      found += line + "\n";
    }
  }
  return found;
}

// Under low limits on open descriptors (set by prlimit before the helper
// runs), clients arriving at once while the player warms up never end the
// helper or make a library complain: connections past the cap are closed at
// once, and a play is answered, and its audio fetched, once they have gone.
TEST(HelperProgramTest, ManyClientsAtOnceUnderLowDescriptorLimits) {
  ASSERT_FALSE(loopbackPortAccepts(11080)) << "port 11080 is in use by another program";
  // This process holds every client's descriptor.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  const std::size_t most = std::min<std::size_t>(2000, own.rlim_cur > 300 ? own.rlim_cur - 100 : 200);

  testing::AudioHost audio("/v2/ab/cdef.m4a", testing::fixture("tone.m4a"), kLoopbackAudioPort);
  struct Case {
    rlim_t soft, hard;
  } cases[] = {{64, 64}, {128, 128}, {256, 4096}};
  for (const auto& c : cases) {
    const std::string limits = std::to_string(c.soft) + ":" + std::to_string(c.hard);
    SCOPED_TRACE("descriptor limits " + limits);
    testing::TempHome home;
    const fs::path out = home.path() / "out", err = home.path() / "err";
    const pid_t child = spawnHelper({"prlimit", "--nofile=" + limits, QUILLMERE_LOOPBACK_HELPER_PROGRAM}, out, err);
    ASSERT_GT(child, 0);
    Reaper reaper(child);
    ASSERT_TRUE(waitUntilListening()) << testing::readFile(err);

    // The soft limit goes up as far as the helper can use, within the hard one.
    const auto limit = softFileLimit(child);
    ASSERT_TRUE(limit);
    EXPECT_EQ(*limit, std::min<std::uint64_t>(c.hard, kMaxConnections + kReservedDescriptors));

    for (const std::size_t clients : {std::size_t(200), most}) {
      SCOPED_TRACE(std::to_string(clients) + " clients");
      const std::size_t answered = burst(clients, 2);
      EXPECT_GE(answered, 1u);
      EXPECT_LE(answered, connectionCapUnder(*limit));
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the helper ended, status " << status << "\n"
                                                       << testing::readFile(err);
    }

    const std::string hash = "zz" + std::to_string(c.soft);
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      answered = playOnce(hash).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
      if (!answered) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(answered);
    const std::string target = "/v2/zz/" + std::to_string(c.soft) + ".m4a";
    bool fetched = false;
    for (int i = 0; i < 400 && !fetched; ++i) {
      const auto targets = audio.targets();
      fetched = std::find(targets.begin(), targets.end(), target) != targets.end();
      if (!fetched) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(fetched) << "the play after the clients fetched nothing";

    ::kill(child, SIGTERM);
    const auto status = waitForEnd(child);
    ASSERT_TRUE(status) << "the helper did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(testing::readFile(out), "");
    EXPECT_EQ(complaints(testing::readFile(err)), "");
  }
}

// Whether a process has its own handler for SIGTERM yet (before that, the
// signal would end it as it ends any program).
bool catchesTermination(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// A wait status of waitForEnd's: the program ended by itself, with status 0.
::testing::AssertionResult endedWithStatusZero(const std::optional<int>& status) {
  if (!status) return ::testing::AssertionFailure() << "the helper did not end after the signal";
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return ::testing::AssertionFailure() << "wait status " << *status;
  return ::testing::AssertionSuccess();
}

TEST(HelperProgramTest, TerminationWhileThePlayerWarmsUpEndsWithStatusZeroAndWritesNothing) {
  ASSERT_FALSE(loopbackPortAccepts(11080)) << "port 11080 is in use by another program";
  // At once, then at moments while the warm-up runs: in a fresh home it
  // builds GStreamer's plugin registry first.
  for (int delayMs : {0, 5, 20, 50, 100, 200, 400}) {
    SCOPED_TRACE(delayMs);
    testing::TempHome home;
    const fs::path out = home.path() / "out", err = home.path() / "err";
    const pid_t child = spawnHelper({QUILLMERE_LOOPBACK_HELPER_PROGRAM}, out, err);
    ASSERT_GT(child, 0);
    Reaper reaper(child);
    for (int i = 0; i < 2000 && !catchesTermination(child); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(child, SIGTERM);
    EXPECT_TRUE(endedWithStatusZero(waitForEnd(child)));
    EXPECT_EQ(testing::readFile(err), "");
    EXPECT_EQ(testing::readFile(out), "");
  }
}

}  // namespace
}  // namespace quillmere::helper
