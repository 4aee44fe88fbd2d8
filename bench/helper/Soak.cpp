// The helper program under sustained use, as many local clients playing for
// minutes would use it (figures, no pass or fail):
//   - 32 WebSocket and 32 keep-alive HTTP clients play hashes for the whole
//     run, each after a random pause, against a loopback audio host that
//     serves, by the hash's first two characters, the real file, a missing
//     file, a body that dribbles, a body that stalls, an answer that never
//     starts, and connections reset in the middle of the body or at once;
//   - a probe plays a hash of one character every 20 ms on a connection of
//     its own: nothing plays, but its answer needs a hop to the helper's main
//     thread and back, so its wait bounds how long the main thread could not
//     take work (a stall);
//   - the helper's resident memory (all, anonymous, file-backed) and the
//     audio host's open connections every 5 s;
//   - when the time is up: whether the helper is still alive, each client's
//     last round trip (a play answered; on a WebSocket, a ping answered after
//     its last text, which the helper reads only once it has taken the texts
//     before), fresh clients' plays, the exit after SIGTERM, and what the
//     helper wrote to standard error (sanitizer reports, criticals).
#include "bench/helper/Soak.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/helper/HelperProcess.h"
#include "tests/platform/media/AudioHost.h"

namespace quillmere::bench {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// How long a client waits for an answer (a play's, a pong) or to send,
// before it counts as failed: over the helper's own 15 s bound for a play,
// so that a play the main thread never took comes back as a 500 first.
constexpr int kAnswerBoundMs = 20000;
// The probe's pause between two answers and the next request.
constexpr auto kProbeEvery = 20ms;
// A WebSocket client's texts between two pings.
constexpr int kTextsPerPing = 8;
constexpr auto kSampleEvery = 5s;
constexpr auto kPrintEvery = 30s;
// The main thread's longest acceptable stall, and a fresh client's wait.
constexpr double kStallGoalMs = 50;
constexpr double kFreshGoalMs = 100;
constexpr int kFreshPlays = 5;

// The kinds of hash the clients play, by their first two characters (the
// folder of their audio URL), and how often each comes.
struct Kind {
  const char* prefix;
  int weight;
  const char* what;
};
constexpr std::array<Kind, 7> kKinds = {{
    {"ok", 40, "the file"},
    {"no", 20, "404"},
    {"sl", 10, "dribbled, 256 B every 25 ms"},
    {"st", 8, "stalled after half the body"},
    {"si", 4, "never answered"},
    {"rm", 9, "reset after half the body"},
    {"rs", 9, "reset at once"},
}};

void serveKinds(testing::AudioHost& host, const std::string& file) {
  const Reply replies[] = {
      Reply::file(file),
      Reply::error(404),
      Reply::dribble(file, 256, 25ms),
      Reply::stall(file, file.size() / 2),
      Reply::silence(),
      Reply::reset(file, file.size() / 2),
      Reply::reset(),
  };
  for (std::size_t i = 0; i < kKinds.size(); ++i) host.serve(std::string("/v2/") + kKinds[i].prefix + "/", replies[i]);
}

// A client's own random choices.
class Picker {
 public:
  explicit Picker(unsigned seed) : random_(seed) {
    std::vector<int> weights;
    for (const Kind& kind : kKinds) weights.push_back(kind.weight);
    kinds_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  std::string hash() { return hashOf(kKinds[kinds_(random_)].prefix); }
  // One of the real file, for a play that must be answered.
  std::string realHash() { return hashOf(kKinds[0].prefix); }
  std::chrono::milliseconds gap(std::chrono::milliseconds mean) {
    return std::chrono::milliseconds(std::uniform_int_distribution<long>(0, 2 * mean.count())(random_));
  }

 private:
  std::string hashOf(const char* prefix) {
    std::string hash = prefix;
    for (int i = 0; i < 6; ++i) hash.push_back(char('a' + std::uniform_int_distribution<int>(0, 25)(random_)));
    return hash;
  }
  std::mt19937 random_;
  std::discrete_distribution<std::size_t> kinds_;
};

struct Run {
  Clock::time_point start;
  Clock::time_point end;
  std::chrono::milliseconds meanGap;
  std::atomic<bool> stop{false};        // the time is up, or the helper has gone
  std::atomic<bool> helperGone{false};  // it ended before it was told to
  std::atomic<long> plays{0};
  std::atomic<long> failures{0};

  double secondsIn() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
};

struct ClientFigures {
  long plays = 0;     // plays asked for (requests, or texts)
  long answered = 0;  // plays answered 200; on a WebSocket, pings answered
  long errors = 0;    // plays answered with another status (500: the helper's 15 s went by)
  long failures = 0;  // connections refused, lost or silent for kAnswerBoundMs
  double slowestMs = 0;
  bool lastAnswered = false;  // its round trip once the time was up
};

bool sendBounded(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;  // failed, or the send time-out went by
    sent += std::size_t(n);
  }
  return true;
}

bool receiveExactly(int fd, char* data, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    const auto n = recv(fd, data + got, size - got, 0);
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

// The status of one HTTP answer, read whole (head and announced body); none
// when the connection failed or stayed silent.
std::optional<int> readAnswer(int fd) {
  std::string got;
  char buffer[1024];
  std::size_t headEnd;
  while ((headEnd = got.find("\r\n\r\n")) == std::string::npos) {
    const auto n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    got.append(buffer, std::size_t(n));
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return std::nullopt;
  const int status = std::atoi(got.c_str() + 9);
  std::size_t length = 0;
  const auto field = got.find("\r\nContent-Length: ");
  if (field != std::string::npos && field < headEnd) length = std::strtoul(got.c_str() + field + 18, nullptr, 10);
  const std::size_t whole = headEnd + 4 + length;
  if (got.size() < whole && !receiveExactly(fd, buffer, std::min(whole - got.size(), sizeof buffer))) {
    return std::nullopt;
  }
  return status;
}

// Reads the server's frames until a pong; false on a close or a failure.
bool readPong(int fd) {
  for (;;) {
    unsigned char head[2];
    if (!receiveExactly(fd, reinterpret_cast<char*>(head), 2)) return false;
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      unsigned char extended[8];
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (!receiveExactly(fd, reinterpret_cast<char*>(extended), bytes)) return false;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | extended[i];
    }
    std::string payload(length, '\0');
    if (length > 0 && !receiveExactly(fd, payload.data(), payload.size())) return false;
    const int opcode = head[0] & 0x0F;
    if (opcode == 0xA) return true;
    if (opcode == 0x8) return false;
  }
}

// Waits for the client's next play, unless the helper has gone. Also once
// the time is up: each client's last play then comes at its own time, as
// the others did, not all of them at once.
void waitForNextPlay(Run& run, Picker& picker) {
  const auto until = Clock::now() + picker.gap(run.meanGap);
  while (!run.helperGone && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 50ms));
  }
}

// Time after a refused or lost connection before the next try.
void backOff() { std::this_thread::sleep_for(100ms); }

void httpClient(unsigned seed, Run& run, ClientFigures& figures) {
  Picker picker(seed);
  int fd = -1;
  auto play = [&](const std::string& hash) {
    if (fd < 0 && (fd = connectLoopback(kHelperPort, kAnswerBoundMs)) < 0) {
      ++figures.failures;
      ++run.failures;
      backOff();
      return false;
    }
    ++figures.plays;
    ++run.plays;
    const auto sent = Clock::now();
    const std::string request = "GET /audio/play/" + hash + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto status = sendBounded(fd, request) ? readAnswer(fd) : std::nullopt;
    if (!status) {
      ++figures.failures;
      ++run.failures;
      close(fd);
      fd = -1;
      return false;
    }
    figures.slowestMs = std::max(figures.slowestMs, millisecondsSince(sent));
    ++(*status == 200 ? figures.answered : figures.errors);
    return *status == 200;
  };
  // The clients start at random times too.
  for (waitForNextPlay(run, picker); !run.stop; waitForNextPlay(run, picker)) play(picker.hash());
  if (!run.helperGone) figures.lastAnswered = play(picker.realHash());
  if (fd >= 0) close(fd);
}

void webSocketClient(unsigned seed, Run& run, ClientFigures& figures) {
  Picker picker(seed);
  int fd = -1;
  int texts = 0;
  auto fail = [&] {
    ++figures.failures;
    ++run.failures;
    if (fd >= 0) close(fd);
    fd = -1;
    return false;
  };
  // A ping: its pong comes once the helper has read every text before it.
  auto roundTrip = [&] {
    const auto sent = Clock::now();
    if (!sendBounded(fd, frame(0x89, std::string("p"))) || !readPong(fd)) return fail();
    figures.slowestMs = std::max(figures.slowestMs, millisecondsSince(sent));
    ++figures.answered;
    return true;
  };
  auto play = [&](const std::string& hash, bool thenRoundTrip) {
    if (fd < 0 && (fd = openWebSocket(kAnswerBoundMs)) < 0) {
      fail();
      backOff();
      return false;
    }
    ++figures.plays;
    ++run.plays;
    if (!sendBounded(fd, frame(0x81, hash))) return fail();
    return thenRoundTrip || ++texts % kTextsPerPing == 0 ? roundTrip() : true;
  };
  for (waitForNextPlay(run, picker); !run.stop; waitForNextPlay(run, picker)) play(picker.hash(), false);
  if (!run.helperGone) figures.lastAnswered = play(picker.realHash(), true);
  if (fd >= 0) close(fd);
}

struct ProbeAnswer {
  double at;  // seconds into the run when it was asked
  double ms;  // its wait; a failed probe counts its wait until it failed
  bool failed;
};

void probe(Run& run, std::vector<ProbeAnswer>& answers) {
  int fd = -1;
  while (!run.stop) {
    if (fd < 0 && (fd = connectLoopback(kHelperPort, kAnswerBoundMs)) < 0) {
      backOff();
      continue;
    }
    const double at = run.secondsIn();
    const auto sent = Clock::now();
    const auto status = sendBounded(fd, "GET /audio/play/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ? readAnswer(fd)
                                                                                                : std::nullopt;
    answers.push_back({at, millisecondsSince(sent), !status || *status != 200});
    if (!status) {
      close(fd);
      fd = -1;
    }
    std::this_thread::sleep_for(kProbeEvery);
  }
  if (fd >= 0) close(fd);
}

struct MemorySample {
  double at;
  long rss, anon, file;
  std::size_t hostConnections, hostRequests;
};

MemorySample sample(const Run& run, pid_t pid, const testing::AudioHost& host) {
  return {run.secondsIn(),          residentKiB(pid),          statusKiB(pid, "RssAnon"), statusKiB(pid, "RssFile"),
          host.openConnections(), host.requestCount()};
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(fraction * double(values.size())))];
}

// Least-squares slope of anonymous memory over time, in KiB per minute.
double slopePerMinute(const std::vector<MemorySample>& samples) {
  if (samples.size() < 2) return 0;
  double meanT = 0, meanA = 0;
  for (const auto& s : samples) {
    meanT += s.at / samples.size();
    meanA += double(s.anon) / samples.size();
  }
  double num = 0, den = 0;
  for (const auto& s : samples) {
    num += (s.at - meanT) * (double(s.anon) - meanA);
    den += (s.at - meanT) * (s.at - meanT);
  }
  return den > 0 ? num / den * 60 : 0;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// What the helper wrote to standard error: a count of lines, of sanitizer
// reports and criticals, and the first lines.
void reportErrors(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  long lines = 0, asan = 0, tsan = 0, ubsan = 0, leaks = 0, criticals = 0, warnings = 0;
  std::vector<std::string> first;
  while (std::getline(in, line)) {
    ++lines;
    if (first.size() < 12) first.push_back(line);
    asan += line.find("ERROR: AddressSanitizer") != std::string::npos;
    leaks += line.find("ERROR: LeakSanitizer") != std::string::npos;
    tsan += line.find("WARNING: ThreadSanitizer") != std::string::npos;
    ubsan += line.find("runtime error:") != std::string::npos;
    criticals += line.find("CRITICAL") != std::string::npos || line.find("ERROR **") != std::string::npos;
    warnings += line.find("WARNING **") != std::string::npos || line.find(" WARN ") != std::string::npos;
  }
  std::printf("helper's standard error: %ld lines; AddressSanitizer errors %ld, leak reports %ld, "
              "ThreadSanitizer warnings %ld, UBSan runtime errors %ld, GLib/GStreamer criticals %ld, warnings %ld\n",
              lines, asan, leaks, tsan, ubsan, criticals, warnings);
  for (const auto& l : first) std::printf("  | %s\n", l.c_str());
}

}  // namespace

int soak(const char* program, testing::AudioHost& host, const std::string& audioFile, const SoakSettings& settings) {
  serveKinds(host, audioFile);
  std::printf("soak: %d WebSocket and %d keep-alive HTTP clients, each playing after a random pause of %lld ms on "
              "average, for %lld s; audio host %s serves by hash:",
              settings.webSocketClients, settings.httpClients, static_cast<long long>(settings.meanGap.count()),
              static_cast<long long>(settings.duration.count()), host.baseUrl().c_str());
  for (const Kind& kind : kKinds) std::printf(" \"%s\" %d%% %s;", kind.prefix, kind.weight, kind.what);
  std::printf("\n");
  std::fflush(stdout);

  char errorFile[] = "/tmp/quillmere-soak-stderr-XXXXXX";
  const int errorFd = mkstemp(errorFile);
  if (errorFd >= 0) close(errorFd);
  HelperProgram helper;
  if (!helper.start(program, errorFile)) {
    std::printf("the helper did not start\n");
    reportErrors(errorFile);
    unlink(errorFile);
    return 1;
  }
  // One play first: the media framework's start-up is no part of any figure.
  freshPlay(Picker(0).realHash());

  Run run;
  run.meanGap = settings.meanGap;
  run.start = Clock::now();
  run.end = run.start + settings.duration;
  const int clientCount = settings.webSocketClients + settings.httpClients;
  std::vector<ClientFigures> figures(static_cast<std::size_t>(clientCount));
  std::vector<ProbeAnswer> probeAnswers;
  std::vector<MemorySample> samples;
  std::optional<double> goneAt;

  std::vector<std::thread> clients;
  for (int i = 0; i < clientCount; ++i) {
    const bool webSocket = i < settings.webSocketClients;
    clients.emplace_back(webSocket ? webSocketClient : httpClient, unsigned(i + 1), std::ref(run),
                         std::ref(figures[std::size_t(i)]));
  }
  std::thread prober(probe, std::ref(run), std::ref(probeAnswers));

  // Watches the helper until the time is up or it has gone.
  samples.push_back(sample(run, helper.pid, host));
  auto nextSample = run.start + kSampleEvery;
  auto nextPrint = run.start + kPrintEvery;
  while (!run.stop) {
    std::this_thread::sleep_for(100ms);
    if (helper.ended()) {
      goneAt = run.secondsIn();
      run.helperGone = true;
      run.stop = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= run.end) run.stop = true;
    if (now >= nextSample) {
      samples.push_back(sample(run, helper.pid, host));
      nextSample += kSampleEvery;
    }
    if (now >= nextPrint) {
      const MemorySample& last = samples.back();
      std::printf("%5.0f s: rss %6ld KiB, anonymous %6ld KiB, file-backed %6ld KiB; audio host: %4zu connections "
                  "open, %7zu requests; plays %ld, failures %ld\n",
                  last.at, last.rss, last.anon, last.file, last.hostConnections, last.hostRequests, run.plays.load(),
                  run.failures.load());
      std::fflush(stdout);
      nextPrint += kPrintEvery;
    }
  }
  const double loadSeconds = run.secondsIn();
  prober.join();
  for (auto& client : clients) client.join();
  if (!goneAt && helper.ended()) goneAt = run.secondsIn();

  std::vector<std::string> fresh;
  MemorySample last{};
  if (!goneAt) {
    for (int i = 0; i < kFreshPlays; ++i) {
      const auto start = Clock::now();
      const auto ms = freshPlay(Picker(unsigned(1000 + i)).realHash());
      char text[64];
      std::snprintf(text, sizeof text, ms ? "%.1f ms" : "failed after %.0f ms", ms ? *ms : millisecondsSince(start));
      fresh.push_back(text);
      std::this_thread::sleep_for(200ms);
    }
    last = sample(run, helper.pid, host);
  }
  int status = 0;
  const double exitMs = helper.terminate(&status);

  // ---- The figures ----
  std::printf("\n");
  if (goneAt) {
    std::printf("helper: GONE %.1f s into the run (%s)\n", *goneAt, describeStatus(status).c_str());
  } else {
    std::printf("helper: alive to the end of the %.0f s run\n", loadSeconds);
  }

  ClientFigures http, ws;
  int httpLastAnswered = 0, wsLastAnswered = 0;
  for (int i = 0; i < clientCount; ++i) {
    const ClientFigures& f = figures[std::size_t(i)];
    const bool webSocket = i < settings.webSocketClients;
    ClientFigures& sum = webSocket ? ws : http;
    sum.plays += f.plays;
    sum.answered += f.answered;
    sum.errors += f.errors;
    sum.failures += f.failures;
    sum.slowestMs = std::max(sum.slowestMs, f.slowestMs);
    (webSocket ? wsLastAnswered : httpLastAnswered) += f.lastAnswered;
  }
  std::printf("HTTP clients: %ld plays, %ld answered 200, %ld answered otherwise, %ld failed (refused, lost or silent "
              "for %d s); slowest answer %.1f ms\n",
              http.plays, http.answered, http.errors, http.failures, kAnswerBoundMs / 1000, http.slowestMs);
  std::printf("WebSocket clients: %ld texts, %ld pings answered, %ld failed; slowest ping answer %.1f ms\n", ws.plays,
              ws.answered, ws.failures, ws.slowestMs);
  std::printf("clients answered to the end: %d of %d (goal all): HTTP %d of %d, WebSocket %d of %d\n",
              httpLastAnswered + wsLastAnswered, clientCount, httpLastAnswered, settings.httpClients, wsLastAnswered,
              settings.webSocketClients);

  std::vector<double> waits;
  long failedProbes = 0, overGoal = 0;
  const ProbeAnswer* longest = nullptr;
  for (const auto& answer : probeAnswers) {
    waits.push_back(answer.ms);
    failedProbes += answer.failed;
    overGoal += answer.ms > kStallGoalMs;
    if (!longest || answer.ms > longest->ms) longest = &answer;
  }
  std::printf("main thread, by the probe (%zu plays of a one-character hash, one every %lld ms after the last "
              "answer): wait median %.2f ms, 99%% %.2f ms, 99.9%% %.2f ms, longest %.1f ms at %.1f s; over %.0f ms: "
              "%ld (goal 0); not answered 200 (a 500 once the helper's 15 s have gone by, or failed): %ld\n",
              waits.size(), static_cast<long long>(kProbeEvery.count()), median(waits), percentile(waits, 0.99),
              percentile(waits, 0.999), longest ? longest->ms : -1.0, longest ? longest->at : -1.0, kStallGoalMs,
              overGoal, failedProbes);
  if (overGoal > 0) {
    std::printf("  the 10 longest waits (s into the run: ms):");
    std::vector<ProbeAnswer> sorted(probeAnswers);
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.ms > b.ms; });
    for (std::size_t i = 0; i < std::min<std::size_t>(10, sorted.size()); ++i) {
      std::printf(" %.1f: %.1f%s", sorted[i].at, sorted[i].ms, sorted[i].failed ? " (failed)" : "");
    }
    std::printf("\n");
  }

  if (!goneAt) {
    std::printf("fresh client after the load, %d plays on new connections:", kFreshPlays);
    for (const auto& text : fresh) std::printf(" %s;", text.c_str());
    std::printf(" (goal: each answered within %.0f ms)\n", kFreshGoalMs);
  }

  std::printf("memory, every %lld s (KiB): seconds rss anonymous file-backed | audio host connections open, requests\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPrintEvery).count()));
  const auto printEvery = std::chrono::duration_cast<std::chrono::seconds>(kPrintEvery).count() /
                          std::chrono::duration_cast<std::chrono::seconds>(kSampleEvery).count();
  for (std::size_t i = 0; i < samples.size(); i += std::size_t(printEvery)) {
    const auto& s = samples[i];
    std::printf("  %6.0f %7ld %7ld %7ld | %4zu %8zu\n", s.at, s.rss, s.anon, s.file, s.hostConnections,
                s.hostRequests);
  }
  if (!goneAt) {
    std::printf("  %6.0f %7ld %7ld %7ld | %4zu %8zu (after the load)\n", last.at, last.rss, last.anon, last.file,
                last.hostConnections, last.hostRequests);
  }
  std::vector<MemorySample> afterFirstMinute;
  for (const auto& s : samples) {
    if (s.at >= 60 && s.anon >= 0) afterFirstMinute.push_back(s);
  }
  if (afterFirstMinute.size() >= 2) {
    const auto highest = std::max_element(afterFirstMinute.begin(), afterFirstMinute.end(),
                                          [](auto& a, auto& b) { return a.anon < b.anon; });
    const auto& first = afterFirstMinute.front();
    const auto& end = afterFirstMinute.back();
    std::printf("anonymous memory after the first minute: %ld KiB at %.0f s, %ld KiB at %.0f s (%+ld KiB), highest "
                "%ld KiB; trend %+.1f KiB per minute (goal flat); rss %+ld KiB\n",
                first.anon, first.at, end.anon, end.at, end.anon - first.anon, highest->anon,
                slopePerMinute(afterFirstMinute), end.rss - first.rss);
  }
  if (exitMs >= 0) {
    std::printf("exit after SIGTERM: %.1f ms, %s (goal: status 0 within 2000 ms)\n", exitMs,
                describeStatus(status).c_str());
  }
  reportErrors(errorFile);
  unlink(errorFile);
  return 0;
}

}  // namespace quillmere::bench
