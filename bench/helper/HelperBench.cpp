// Resource use of the helper agent, printed as figures (no pass or fail).
//
//   helper_bench idle [seconds]   starts quillmere-helper and samples its
//                                 resident memory and CPU time each second
//                                 (default 60 s), then ends it with SIGTERM.
//   helper_bench plays [count]    runs the helper's delegate in this process
//                                 with a loopback audio host and a silent
//                                 sink, and compares resident memory after
//                                 the first play and after count plays
//                                 (default 1000).
// Both need a session bus: run them under dbus-run-session.
#include <arpa/inet.h>
#include <gst/gst.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "helper/AppDelegate.h"
#include "platform/app/Application.h"
#include "platform/app/Executor.h"
#include "tests/platform/media/AudioHost.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Resident memory in KiB, from /proc/<pid>/status.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU time in milliseconds, from /proc/<pid>/stat.
long cpuMilliseconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

bool portAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// One GET on a fresh connection; true on a 200 answer.
bool get(const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(11080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  return answer.rfind("HTTP/1.1 200 ", 0) == 0;
}

int idle(int seconds) {
  char* argv[] = {const_cast<char*>(QUILLMERE_HELPER_PROGRAM), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, QUILLMERE_HELPER_PROGRAM, nullptr, nullptr, argv, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  std::printf("second  rss_kib  cpu_ms\n");
  long firstRss = 0, maxRss = 0, cpuAt5 = 0, cpuEnd = 0;
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(1s);
    const long rss = residentKiB(child), cpu = cpuMilliseconds(child);
    if (s == 1) firstRss = rss;
    if (s == 5) cpuAt5 = cpu;
    maxRss = std::max(maxRss, rss);
    cpuEnd = cpu;
    std::printf("%6d  %7ld  %6ld\n", s, rss, cpu);
  }
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  std::printf("\nidle helper: rss after 1 s %ld KiB, max %ld KiB (goal < 20480); cpu total %ld ms, "
              "cpu from 5 s to %d s %ld ms (goal 0); exit status %d\n",
              firstRss, maxRss, cpuEnd, seconds, cpuEnd - cpuAt5, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}

std::string readFixture(const char* name) {
  std::ifstream file(std::string(QUILLMERE_SOURCE_ROOT) + "/tests/fixtures/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

struct Forwarder : quillmere::app::ApplicationDelegate {
  explicit Forwarder(quillmere::helper::AppDelegate& d) : delegate(d) {}
  void applicationDidFinishLaunching() override {
    delegate.applicationDidFinishLaunching();
    launched.set_value();
  }
  void applicationWillTerminate() override { delegate.applicationWillTerminate(); }
  quillmere::helper::AppDelegate& delegate;
  std::promise<void> launched;
};

int plays(int count) {
  using namespace quillmere;
  mallopt(M_ARENA_MAX, 2);  // as the program's main does
  gst_init(nullptr, nullptr);
  testing::AudioHost host("/v2/ab/cdef.m4a", readFixture("tone.m4a"));
  helper::HelperEnvironment environment;
  environment.playback.audioBaseUrl = host.baseUrl();
  environment.playback.audioSink = [] {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    return sink;
  };
  auto delegate = std::make_shared<helper::AppDelegate>(environment);
  Forwarder forwarder(*delegate);
  app::Application& application = app::Application::sharedApplication();
  application.setDelegate(&forwarder);

  long beforeRss = 0, firstRss = 0, lastRss = 0;
  double seconds = 0;
  std::thread driver([&] {
    forwarder.launched.get_future().wait();
    while (!portAccepts(11080)) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    beforeRss = residentKiB(getpid());
    get("/audio/play/abcdef");
    host.waitForRequests(1);
    std::this_thread::sleep_for(2s);
    firstRss = residentKiB(getpid());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < count; ++i) {
      get("/audio/play/abcdef");
      if ((i + 1) % 100 == 0) std::printf("after %5d plays: rss %ld KiB\n", i + 1, residentKiB(getpid()));
    }
    host.waitForRequests(static_cast<size_t>(count), std::chrono::seconds(120));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(2s);
    lastRss = residentKiB(getpid());
    kill(getpid(), SIGTERM);
  });
  application.run();
  driver.join();
  app::shutdownBackgroundExecutor();
  std::printf("plays: rss before any play %ld KiB, after the first %ld KiB, after %d plays %ld KiB: "
              "%+ld KiB (goal < 5120); %d plays in %.1f s; audio requests %zu\n",
              beforeRss, firstRss, count, lastRss, lastRss - firstRss, count, seconds, host.targets().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "idle") return idle(argc > 2 ? std::atoi(argv[2]) : 60);
  if (mode == "plays") return plays(argc > 2 ? std::atoi(argv[2]) : 1000);
  std::fprintf(stderr, "usage: %s idle [seconds] | plays [count]\n", argv[0]);
  return 2;
}
