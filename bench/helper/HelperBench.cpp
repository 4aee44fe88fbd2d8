// Resource use and play latency of the helper agent, printed as figures (no
// pass or fail).
//
//   helper_bench idle [seconds]   starts quillmere-helper and samples its
//                                 resident memory and CPU time each second
//                                 (default 60 s), then ends it with SIGTERM.
//   helper_bench plays [count]    starts the helper program (the tests' build,
//                                 its audio from a loopback host here, port
//                                 11081) with
//                                 the audio output it chooses itself, and
//                                 prints its memory once warmed up, after the
//                                 first play and after count plays (default
//                                 1000): resident, proportional and unique,
//                                 anonymous and file-backed.
//   helper_bench play [rounds]    the figures of a play, each round in fresh
//                                 processes: request sent to the first
//                                 buffer reaching the sink, for the first play
//                                 after launch and for steady plays, and
//                                 request sent to the audio request reaching
//                                 the host, beside play_floor's (see
//                                 PlayFloor.cpp); the memory of the floor and
//                                 of "plays" (default 5 rounds).
//   helper_bench play-helper [n]  one round of "play" for the helper: the
//                                 first play after launch, then n more.
//   helper_bench attacks          starts quillmere-helper afresh for each
//                                 hostile client of Attacks.cpp and prints
//                                 its memory, a fresh client's wait for a
//                                 play, its CPU after the attack and its
//                                 exit time, beside an unattacked run.
//   helper_bench sigterm [trials] exit times after SIGTERM with 16 clients
//                                 keeping plays in flight (default 50).
//   helper_bench soak [seconds] [gap ms]
//                                 quillmere-helper under 64 clients playing
//                                 for `seconds` (default 600), each after a
//                                 random pause of `gap` ms on average
//                                 (default 100), against an audio host that
//                                 misbehaves in every way it can; see Soak.cpp.
// For attacks and sigterm the helper's audio goes to the build's audio base
// URL; when that is a loopback URL, the benchmark serves a short tone there.
// The soak needs a build whose audio base URL is a loopback one.
// All need a session bus: run them under dbus-run-session, and in a network
// namespace of their own when port 11080 may be taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/helper/Attacks.h"
#include "bench/helper/FirstBuffer.h"
#include "bench/helper/HelperProcess.h"
#include "bench/helper/Soak.h"
#include "helper/AppDelegate.h"
#include "platform/app/Application.h"
#include "platform/app/Executor.h"
#include "tests/platform/media/AudioHost.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace bench = quillmere::bench;

using bench::cpuMilliseconds;
using bench::median;
using bench::portAccepts;
using bench::residentKiB;
using bench::statusKiB;

// One GET on a fresh connection; true on a 200 answer.
bool get(const std::string& path) {
  const int fd = bench::connectLoopback(11080);
  if (fd < 0) return false;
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

// Runs the helper's delegate in this process with a loopback audio host
// until driver, run on a thread of its own once the audio server listens and
// the player has warmed up, returns; then terminates it as a signal would,
// but without a signal's bound on the process's end.
void withHelper(quillmere::testing::AudioHost& host, const quillmere::media::AudioSinkFactory& sink,
                const std::function<void(quillmere::helper::AppDelegate&)>& driver) {
  using namespace quillmere;
  mallopt(M_ARENA_MAX, 2);  // as the program's main does
  helper::HelperEnvironment environment;
  environment.playback.audioBaseUrl = host.baseUrl();
  environment.playback.audioSink = sink;
  auto delegate = std::make_shared<helper::AppDelegate>(environment);
  Forwarder forwarder(*delegate);
  app::Application& application = app::Application::sharedApplication();
  application.setDelegate(&forwarder);
  std::thread driving([&] {
    forwarder.launched.get_future().wait();
    while (!portAccepts(11080)) std::this_thread::sleep_for(10ms);
    while (!delegate->audioServer()->output().isWarm()) std::this_thread::sleep_for(10ms);
    driver(*delegate);
    application.requestTermination();
  });
  application.run();
  driving.join();
  app::shutdownBackgroundExecutor();
}

std::string text(const bench::Memory& memory) {
  std::string out;
  for (long kib : bench::partsOf(memory)) out += std::to_string(kib) + " ";
  return out;
}

// The audio port of the tests' build of the helper program, whose audio base
// URL is http://127.0.0.1:11081/.
constexpr std::uint16_t kLoopbackAudioPort = 11081;

// The tests' build of the helper program, started afresh; its process ID
// once it listens and has warmed up (its CPU time has stood still for half a
// second), or -1.
pid_t startWarmHelper() {
  char* argv[] = {const_cast<char*>(QUILLMERE_LOOPBACK_HELPER_PROGRAM), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
  for (int i = 0; i < 1000 && !portAccepts(11080); ++i) std::this_thread::sleep_for(10ms);
  long last = -1;
  for (int i = 0, still = 0; i < 100 && still < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    const long cpu = cpuMilliseconds(child);
    still = cpu == last ? still + 1 : 0;
    last = cpu;
  }
  return child;
}

int plays(int count) {
  quillmere::testing::AudioHost host("/v2/ab/cdef.m4a", readFixture("tone.m4a"), kLoopbackAudioPort);
  const pid_t helper = startWarmHelper();
  if (helper < 0) return 1;
  const bench::Memory idle = bench::memoryOf(helper);
  get("/audio/play/abcdef");
  host.waitForRequests(1);
  std::this_thread::sleep_for(2s);
  const bench::Memory first = bench::memoryOf(helper);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < count; ++i) {
    get("/audio/play/abcdef");
    if ((i + 1) % 100 == 0) std::fprintf(stderr, "after %5d plays: rss %ld KiB\n", i + 1, residentKiB(helper));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A play replaced at once may never ask for its audio: wait until the
  // requests stop coming.
  for (size_t seen = 0; seen != host.requestCount();) {
    seen = host.requestCount();
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(2s);
  const bench::Memory last = bench::memoryOf(helper);
  kill(helper, SIGTERM);
  waitpid(helper, nullptr, 0);
  std::fprintf(stderr,
               "plays: rss warmed up before any play %ld KiB, after the first %ld KiB, after %d plays %ld KiB: "
               "%+ld KiB; %d plays in %.1f s; audio requests %zu\n",
               idle.rss, first.rss, count, last.rss, last.rss - first.rss, count, seconds, host.requestCount());
  std::printf("memory-idle %s\nmemory-first %s\nmemory-last %s\n", text(idle).c_str(), text(first).c_str(),
              text(last).c_str());
  return 0;
}

// One play through the helper's route, timed from the request to the first
// buffer at the sink, and to its audio request reaching the host (added to
// gaps); then waits for the sound to end.
double timedPlay(quillmere::bench::FirstBufferClock& clock, const quillmere::testing::AudioHost& host,
                 std::vector<double>& gaps) {
  const std::size_t before = host.requestCount();
  auto arrival = std::async(std::launch::async, [&] {
    host.waitForRequests(before + 1);
    return bench::Clock::now();
  });
  clock.start();
  const auto sent = bench::Clock::now();
  get("/audio/play/abcdef");
  gaps.push_back(std::chrono::duration<double, std::milli>(arrival.get() - sent).count());
  const auto ms = clock.wait();
  std::this_thread::sleep_for(350ms);  // the tone lasts about 0.2 s
  return ms ? *ms : -1.0;
}

int playHelper(int count) {
  using quillmere::bench::ChosenSink;
  quillmere::testing::AudioHost host("/v2/ab/cdef.m4a", readFixture("tone.m4a"));
  quillmere::bench::FirstBufferClock clock;
  // The sink the helper would choose, chosen as it does (once, in its
  // warm-up), with the clock's probe on each one made.
  std::once_flag choosing;
  ChosenSink chosen;
  auto sink = [&]() -> GstElement* {
    std::call_once(choosing, [&] { chosen = ChosenSink::find(); });
    GstElement* element = chosen.make();
    clock.watch(element);
    return element;
  };
  std::vector<double> steady, gaps;
  double first = 0;
  withHelper(host, sink, [&](quillmere::helper::AppDelegate&) {
    std::this_thread::sleep_for(1s);
    first = timedPlay(clock, host, gaps);
    for (int i = 0; i < count; ++i) steady.push_back(timedPlay(clock, host, gaps));
  });
  std::printf("sink %s\nfirst %.3f\nsteady", chosen.describe().c_str(), first);
  for (double ms : steady) std::printf(" %.3f", ms);
  std::printf("\ngap");
  for (double ms : gaps) std::printf(" %.3f", ms);
  std::printf("\n");
  return 0;
}

// ---- The driver of "play" ----

// Runs a program with its standard output read into a string.
std::string output(const std::vector<std::string>& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  if (spawned == 0) waitpid(child, nullptr, 0);
  return text;
}

// The numbers after each label, from lines "label n n ...".
std::map<std::string, std::vector<double>> numbers(const std::string& text, std::string* sinkName) {
  std::map<std::string, std::vector<double>> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string label;
    words >> label;
    if (label == "sink") {
      std::getline(words >> std::ws, *sinkName);
      continue;
    }
    double value;
    while (words >> value) found[label].push_back(value);
  }
  return found;
}

struct Figure {
  std::vector<double> values;
  std::string text(const char* format = "%.2f") const {
    char out[128];
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::string f = std::string(format) + " [" + format + " to " + format + "]";
    std::snprintf(out, sizeof out, f.c_str(), median(values), values.empty() ? 0 : *low, values.empty() ? 0 : *high);
    return out;
  }
};

// Runs the floor program in its waiting mode: its memory is read once it is
// warm, before its first play. Its output, and that memory.
std::pair<std::string, bench::Memory> runFloor(int plays) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  const std::string count = std::to_string(plays);
  char* argv[] = {const_cast<char*>(QUILLMERE_PLAY_FLOOR), const_cast<char*>(count.c_str()), const_cast<char*>("wait"),
                  nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  std::string text;
  bench::Memory memory;
  char buffer[4096];
  ssize_t n;
  bool released = false;
  while ((n = read(fromChild[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    if (!released && text.find("ready\n") != std::string::npos) {
      memory = bench::memoryOf(child);
      (void)!write(toChild[1], "\n", 1);
      released = true;
    }
  }
  close(fromChild[0]);
  close(toChild[1]);
  if (spawned == 0) waitpid(child, nullptr, 0);
  return {text, memory};
}

int play(int rounds) {
  gst_init(nullptr, nullptr);  // builds this HOME's plugin registry once, before any round
  const std::string self = "/proc/self/exe";
  char path[4096];
  const ssize_t length = readlink(self.c_str(), path, sizeof path - 1);
  if (length <= 0) return 1;
  const std::string helperBench(path, static_cast<size_t>(length));
  constexpr int kSteadyPlays = 20;
  constexpr int kMemoryRounds = 3;

  Figure helperSteady, floorSteady, helperFirst, floorFirst, steadyRatio, firstRatio, helperFirstGap, floorFirstGap,
      helperGap, floorGap;
  std::vector<std::vector<double>> floorMemory(9), helperMemory(9), growthFromIdle(9), growthFromFirst(9);
  std::string helperSink, floorSink;
  for (int round = 0; round <= rounds; ++round) {
    // Round 0 only fills the file cache for both.
    auto [floorText, floorWarm] = runFloor(kSteadyPlays);
    auto f = numbers(floorText, &floorSink);
    auto h = numbers(output({helperBench, "play-helper", std::to_string(kSteadyPlays)}), &helperSink);
    if (round == 0) continue;
    if (f["first"].empty() || h["first"].empty() || f["gap"].empty() || h["gap"].empty()) {
      std::fprintf(stderr, "round %d: a side gave no figures\n", round);
      return 1;
    }
    const double hs = median(h["steady"]), fs = median(f["steady"]);
    helperSteady.values.push_back(hs);
    floorSteady.values.push_back(fs);
    steadyRatio.values.push_back(hs / fs);
    helperFirst.values.push_back(h["first"][0]);
    floorFirst.values.push_back(f["first"][0]);
    firstRatio.values.push_back(h["first"][0] / f["first"][0]);
    helperFirstGap.values.push_back(h["gap"][0]);
    floorFirstGap.values.push_back(f["gap"][0]);
    helperGap.values.push_back(median({h["gap"].begin() + 1, h["gap"].end()}));
    floorGap.values.push_back(median({f["gap"].begin() + 1, f["gap"].end()}));
    const auto parts = bench::partsOf(floorWarm);
    for (int i = 0; i < 9; ++i) floorMemory[i].push_back(double(parts[i]));
    std::fprintf(stderr, "round %d: steady %.2f vs %.2f ms, first %.2f vs %.2f ms, first gap %.2f vs %.2f ms\n", round,
                 hs, fs, h["first"][0], f["first"][0], h["gap"][0], f["gap"][0]);
  }
  for (int round = 0; round < std::min(rounds, kMemoryRounds); ++round) {
    std::string none;
    auto m = numbers(output({helperBench, "plays", "1000"}), &none);
    if (m["memory-idle"].size() != 9 || m["memory-first"].size() != 9 || m["memory-last"].size() != 9) continue;
    for (int i = 0; i < 9; ++i) {
      helperMemory[i].push_back(m["memory-idle"][i]);
      growthFromIdle[i].push_back(m["memory-last"][i] - m["memory-idle"][i]);
      growthFromFirst[i].push_back(m["memory-last"][i] - m["memory-first"][i]);
    }
  }

  std::printf("\nPlay figures: medians of %d rounds [lowest to highest round], each round in fresh processes\n", rounds);
  std::printf("audio sink, chosen once as autoaudiosink chooses: helper %s, floor %s\n", helperSink.c_str(),
              floorSink.c_str());
  std::printf("steady play, request to first buffer (ms):  helper %s  floor %s  ratio %s  (goal <= 1.3)\n",
              helperSteady.text().c_str(), floorSteady.text().c_str(), steadyRatio.text().c_str());
  std::printf("first play after launch (ms):               helper %s  floor %s  ratio %s  (goal <= 1.5)\n",
              helperFirst.text().c_str(), floorFirst.text().c_str(), firstRatio.text().c_str());
  std::printf("request to the audio request reaching the host (ms): first play helper %s floor %s; "
              "steady helper %s floor %s\n",
              helperFirstGap.text().c_str(), floorFirstGap.text().c_str(), helperGap.text().c_str(),
              floorGap.text().c_str());
  const char* names[] = {"rss", "  anonymous", "  file-backed", "pss", "  anonymous", "  file-backed",
                         "uss", "  anonymous", "  file-backed"};
  std::printf("\nMemory (KiB), warmed up with the output each chooses, before the first play; medians [range]:\n");
  std::printf("%-14s %-28s %-28s %s\n", "", "helper", "floor", "helper/floor");
  for (int i = 0; i < 9; ++i) {
    const Figure helper{helperMemory[i]}, floor{floorMemory[i]};
    const double ratio = median(floor.values) > 0 ? median(helper.values) / median(floor.values) : 0;
    std::printf("%-14s %-28s %-28s %.2f\n", names[i], helper.text("%.0f").c_str(), floor.text("%.0f").c_str(), ratio);
  }
  std::printf("(goal: helper anonymous rss < 20480)\n");
  std::printf("helper after 1000 plays, beside before the first play / after the first play (KiB):\n");
  for (int i : {0, 1, 2, 6}) {
    std::printf("%-14s %-28s %s\n", names[i], Figure{growthFromIdle[i]}.text("%+.0f").c_str(),
                Figure{growthFromFirst[i]}.text("%+.0f").c_str());
  }
  std::printf("(goal: rss growth < 5120)\n");
  return 0;
}

// The port of the build's audio base URL when that is a loopback one.
std::optional<std::uint16_t> audioPortOfTheBuild() {
  const std::string base = quillmere::build::kAudioBaseUrl;
  const std::string loopback = "http://127.0.0.1:";
  if (base.rfind(loopback, 0) != 0) return std::nullopt;
  return static_cast<std::uint16_t>(std::atoi(base.c_str() + loopback.size()));
}

// The loopback audio host the build's audio base URL names, if any.
std::unique_ptr<quillmere::testing::AudioHost> audioHostOfTheBuild() {
  const auto port = audioPortOfTheBuild();
  if (!port) return nullptr;
  return std::make_unique<quillmere::testing::AudioHost>("/v2/ab/cdef.m4a", readFixture("tone.m4a"), *port);
}

void raiseOpenFileLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // the clients' own connections
  setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "idle") return idle(argc > 2 ? std::atoi(argv[2]) : 60);
  if (mode == "plays") return plays(argc > 2 ? std::atoi(argv[2]) : 1000);
  if (mode == "play") return play(argc > 2 ? std::atoi(argv[2]) : 5);
  if (mode == "play-helper") return playHelper(argc > 2 ? std::atoi(argv[2]) : 20);
  if (mode == "soak") {
    const auto port = audioPortOfTheBuild();
    if (!port) {
      std::fprintf(stderr, "the soak needs a build whose audio base URL is a loopback one, not \"%s\"\n",
                   quillmere::build::kAudioBaseUrl);
      return 2;
    }
    raiseOpenFileLimit();
    quillmere::testing::AudioHost host(*port);
    quillmere::bench::SoakSettings settings;
    if (argc > 2) settings.duration = std::chrono::seconds(std::atoi(argv[2]));
    if (argc > 3) settings.meanGap = std::chrono::milliseconds(std::atoi(argv[3]));
    return quillmere::bench::soak(QUILLMERE_HELPER_PROGRAM, host, readFixture("tone.m4a"), settings);
  }
  if (mode == "attacks" || mode == "sigterm") {
    raiseOpenFileLimit();
    auto host = audioHostOfTheBuild();
    std::printf("audio base URL: \"%s\"%s\n", quillmere::build::kAudioBaseUrl, host ? " (served here)" : "");
    if (mode == "attacks") return quillmere::bench::attacks(QUILLMERE_HELPER_PROGRAM);
    return quillmere::bench::sigtermUnderLoad(QUILLMERE_HELPER_PROGRAM, argc > 2 ? std::atoi(argv[2]) : 50);
  }
  std::fprintf(stderr,
               "usage: %s idle [seconds] | plays [count] | play [rounds] | play-helper [plays] | attacks | "
               "sigterm [trials] | soak [seconds] [gap ms]\n",
               argv[0]);
  return 2;
}
