// The helper program under the local clients a hostile user could run, each
// beside an unattacked run (figures only, no pass or fail):
//   - peak resident memory (VmHWM) of the helper during the attack;
//   - how long a fresh client waits for a play answer (20 plays, each on a
//     new connection) once the attack's connections are at their bounds;
//   - how long the helper keeps using CPU after the attackers have left;
//   - its exit time after SIGTERM;
// and the exit time after SIGTERM while 16 clients keep plays in flight.
#include "bench/helper/Attacks.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/helper/HelperProcess.h"

namespace quillmere::bench {
namespace {

using namespace std::chrono_literals;
constexpr int kPort = kHelperPort;

// The helper's CPU time, sampled every 20 ms from start to stop.
class CpuSamples {
 public:
  explicit CpuSamples(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            const auto at = Clock::now();
            const long cpu = cpuMilliseconds(pid);
            {
              std::lock_guard lock(mutex_);
              samples_.emplace_back(at, cpu);
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~CpuSamples() {
    stop_ = true;
    thread_.join();
  }

  // Milliseconds from `since` until the start of the first 500 ms in which
  // the helper used no CPU; none when there is none yet.
  std::optional<double> quietAfter(Clock::time_point since) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      if (samples_[i].first < since) continue;
      for (std::size_t j = i + 1; j < samples_.size() && samples_[j].second == samples_[i].second; ++j) {
        if (samples_[j].first - samples_[i].first >= 500ms) {
          return std::chrono::duration<double, std::milli>(samples_[i].first - since).count();
        }
      }
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, long>> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What an attack found out, beside the figures taken from outside.
struct Notes {
  std::mutex mutex;
  std::string text;
  std::optional<Clock::time_point> left;  // when the attack's clients left, if before it was told to stop
  void set(std::string t) {
    std::lock_guard lock(mutex);
    text = std::move(t);
  }
};

// ---- The attacks; each runs until stop and then closes its connections ----

void bigTexts(int connections, const std::atomic<bool>& stop, Notes& notes) {
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  const std::string text = frame(0x81, 1024 * 1024, 'a');
  for (int c = 0; c < connections; ++c) {
    senders.emplace_back([&] {
      const int fd = openWebSocket();
      if (fd < 0) return;
      for (int i = 0; i < 1000 && sendAll(fd, text, stop); ++i) ++sent;
      while (!stop) std::this_thread::sleep_for(10ms);
      close(fd);
    });
  }
  for (auto& s : senders) s.join();
  notes.set("texts sent " + std::to_string(sent.load()));
}

void pingFlood(const std::atomic<bool>& stop, Notes& notes) {
  const int fd = openWebSocket();
  if (fd < 0) return;
  std::string pings;
  for (int i = 0; i < 1024; ++i) pings += frame(0x89, 4, 'p');
  long sent = 0;
  while (!stop && sendAll(fd, pings, stop)) sent += 1024;
  close(fd);
  notes.set("pings sent " + std::to_string(sent));
}

void burst(const std::atomic<bool>& stop, Notes& notes) {
  const int fd = openWebSocket();
  if (fd < 0) return;
  std::string texts;
  for (int i = 0; i < 1500; ++i) texts += frame(0x81, 6, char('a' + i % 26));
  const bool sent = sendAll(fd, texts, stop);
  // The helper sends nothing back unless it closes the connection. Then
  // the client leaves, with most of its texts not yet played.
  std::string got;
  char buffer[256];
  const auto sentAt = Clock::now();
  while (!stop && Clock::now() < sentAt + 1s) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 50) == 1) {
      const auto n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, std::size_t(n));
    }
  }
  close(fd);
  notes.left = Clock::now();
  notes.set(std::string(sent ? "all 1500 sent" : "not all sent") +
            (got.empty() ? ", no close frame" : ", got " + std::to_string(got.size()) + " bytes back") +
            ", left after 1 s");
  while (!stop) std::this_thread::sleep_for(10ms);
}

// Connections that send a never-ending head one byte a second (none: idle).
void heldConnections(int count, bool trickle, const std::atomic<bool>& stop, Notes& notes) {
  std::vector<int> fds;
  for (int i = 0; i < count && !stop; ++i) {
    const int fd = connectLoopback(kPort, 100);
    if (fd >= 0) fds.push_back(fd);
  }
  int open = 0;
  const auto start = Clock::now();
  int second = 0;
  const std::string head = "GET /audio/play/slow HTTP/1.1\r\nX-Slow: ";
  while (!stop) {
    open = 0;
    for (int fd : fds) {
      // An orderly close or a reset from the server ends it.
      pollfd ended{fd, POLLIN | POLLRDHUP, 0};
      char c;
      if (poll(&ended, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0) continue;
      ++open;
      if (trickle) {
        const char byte = head[std::size_t(second) % head.size()];
        send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    ++second;
    while (!stop && Clock::now() < start + std::chrono::seconds(second)) std::this_thread::sleep_for(20ms);
  }
  for (int fd : fds) close(fd);
  notes.set("opened " + std::to_string(fds.size()) + ", still open at the end " + std::to_string(open));
}

// ---- Measuring ----

struct FreshPlays {
  double median = -1, max = -1;
  int failed = 0;
};

FreshPlays freshPlays(int count) {
  std::vector<double> times;
  FreshPlays result;
  for (int i = 0; i < count; ++i) {
    if (auto t = freshPlay()) {
      times.push_back(*t);
    } else {
      ++result.failed;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!times.empty()) result.max = *std::max_element(times.begin(), times.end());
  result.median = median(times);
  return result;
}

struct Attack {
  const char* name;
  std::function<void(const std::atomic<bool>&, Notes&)> run;  // none: the unattacked helper
  std::chrono::seconds atBounds;  // when the attack's connections are at their bounds
  std::chrono::seconds length;
};

void runAttack(const char* program, const Attack& attack) {
  HelperProgram helper;
  if (!helper.start(program)) {
    std::printf("%-34s the helper did not start\n", attack.name);
    return;
  }
  // One play first: the media framework's start-up is no part of any figure.
  freshPlay();
  std::this_thread::sleep_for(1s);
  const long restKiB = residentKiB(helper.pid);
  std::atomic<bool> stop{false};
  Notes notes;
  CpuSamples cpu(helper.pid);
  const auto start = Clock::now();
  std::thread attacker;
  if (attack.run) attacker = std::thread([&] { attack.run(stop, notes); });
  std::this_thread::sleep_until(start + attack.atBounds);
  const FreshPlays fresh = freshPlays(20);
  std::this_thread::sleep_until(start + attack.length);
  const long peakKiB = statusKiB(helper.pid, "VmHWM");
  stop = true;
  if (attacker.joinable()) attacker.join();
  const auto left = notes.left.value_or(Clock::now());
  std::optional<double> idleAfter;
  while (!(idleAfter = cpu.quietAfter(left)) && Clock::now() < left + 30s) std::this_thread::sleep_for(100ms);
  int status = 0;
  const double exitMs = helper.terminate(&status);
  std::printf("%-34s %6.1f MB at rest %6.1f MB peak | fresh play median %6.1f ms, max %6.1f ms, %2d failed | "
              "idle %5.0f ms after leaving | exit %5.0f ms (status %d) | %s\n",
              attack.name, restKiB / 1024.0, peakKiB / 1024.0, fresh.median, fresh.max, fresh.failed,
              idleAfter.value_or(-1), exitMs, WIFEXITED(status) ? WEXITSTATUS(status) : -1, notes.text.c_str());
  std::fflush(stdout);
}

// Keeps plays in flight: batches of play requests on keep-alive
// connections, or of texts on a WebSocket, until stop or the helper goes.
void keepPlaying(bool webSocket, const std::atomic<bool>& stop) {
  std::string batch;
  for (int i = 0; i < 64; ++i) {
    batch += webSocket ? frame(0x81, 6, 'a') : "GET /audio/play/abcdef HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  char buffer[8192];
  while (!stop) {
    const int fd = webSocket ? openWebSocket() : connectLoopback(kPort, 500);
    if (fd < 0) {
      if (!portAccepts(kPort)) return;
      continue;
    }
    bool open = true;
    while (open && !stop) {
      open = sendAll(fd, batch, stop);
      for (std::size_t got = 0; open && !webSocket && got < 64 * 82;) {
        const auto n = recv(fd, buffer, sizeof buffer, 0);
        open = n > 0;
        got += open ? std::size_t(n) : 0;
      }
    }
    close(fd);
  }
}

}  // namespace

int attacks(const char* program) {
  std::printf("helper under attack (each run: a fresh helper limited to 1024 open files)\n");
  const Attack list[] = {
      {"no attack (baseline)", nullptr, 2s, 4s},
      {"1 WebSocket, 1000 texts of 1 MiB", [](auto& stop, auto& notes) { bigTexts(1, stop, notes); }, 2s, 6s},
      {"3 WebSockets, 1000 texts of 1 MiB", [](auto& stop, auto& notes) { bigTexts(3, stop, notes); }, 2s, 6s},
      {"pings, never reading", pingFlood, 2s, 6s},
      {"burst of 1500 small texts", burst, 2s, 6s},
      {"900 heads, one byte a second", [](auto& stop, auto& notes) { heldConnections(900, true, stop, notes); },
       12s, 15s},
      {"2000 idle connections", [](auto& stop, auto& notes) { heldConnections(2000, false, stop, notes); }, 12s,
       15s},
      {"all of them at once",
       [](auto& stop, auto& notes) {
         Notes n[5];
         // The WebSockets first: once the held connections have taken every
         // place, new ones are turned away.
         std::thread all[] = {
             std::thread([&] { bigTexts(3, stop, n[0]); }),
             std::thread([&] { pingFlood(stop, n[1]); }),
             std::thread([&] { burst(stop, n[2]); }),
             std::thread([&] {
               std::this_thread::sleep_for(500ms);
               heldConnections(900, true, stop, n[3]);
             }),
             std::thread([&] {
               std::this_thread::sleep_for(500ms);
               heldConnections(2000, false, stop, n[4]);
             }),
         };
         for (auto& t : all) t.join();
         notes.set(n[0].text + "; " + n[1].text + "; " + n[2].text + "; " + n[3].text + "; " + n[4].text);
       },
       12s, 15s},
  };
  for (const auto& attack : list) runAttack(program, attack);
  return 0;
}

int sigtermUnderLoad(const char* program, int trials) {
  std::vector<double> times;
  int failures = 0, slow = 0;
  for (int trial = 0; trial < trials; ++trial) {
    HelperProgram helper;
    if (!helper.start(program)) {
      ++failures;
      continue;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) clients.emplace_back(keepPlaying, i % 4 == 0, std::cref(stop));
    std::this_thread::sleep_for(300ms);
    int status = 0;
    const double ms = helper.terminate(&status);
    stop = true;
    for (auto& c : clients) c.join();
    times.push_back(ms);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    if (ms >= 2000) ++slow;
  }
  std::printf("exit after SIGTERM with 16 clients playing, %d trials: median %.1f ms, max %.1f ms, "
              "%d at or over 2 s (goal 0), %d not ending with status 0\n",
              trials, median(times), times.empty() ? -1.0 : *std::max_element(times.begin(), times.end()), slow,
              failures);
  return 0;
}

}  // namespace quillmere::bench
