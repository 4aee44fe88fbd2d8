// Watching and reaching a helper process from a benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere::bench {

using Clock = std::chrono::steady_clock;

// The port of the helper's local audio server.
inline constexpr int kHelperPort = 11080;

inline double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median; -1 for none.
double median(std::vector<double> values);

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when gone.
inline long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

inline long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

// A process's memory in KiB, from /proc/<pid>/smaps_rollup: resident (RSS),
// proportional (PSS: shared pages divided among their users) and unique
// (USS: private pages), each also as anonymous and file-backed. Anonymous
// pages are taken as private, as they are in a process that has not forked.
struct Memory {
  long rss = 0, rssAnon = 0, rssFile = 0;
  long pss = 0, pssAnon = 0, pssFile = 0;
  long uss = 0, ussAnon = 0, ussFile = 0;
};

// The nine figures, in the order of the struct.
inline std::array<long, 9> partsOf(const Memory& m) {
  return {m.rss, m.rssAnon, m.rssFile, m.pss, m.pssAnon, m.pssFile, m.uss, m.ussAnon, m.ussFile};
}

inline Memory memoryOf(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long privateClean = 0, privateDirty = 0, pssShmem = 0;
  Memory memory;
  while (std::getline(rollup, line)) {
    std::istringstream words(line);
    std::string field;
    long kib = 0;
    words >> field >> kib;
    if (field == "Rss:") memory.rss = kib;
    if (field == "Pss:") memory.pss = kib;
    if (field == "Pss_Anon:") memory.pssAnon = kib;
    if (field == "Pss_File:") memory.pssFile = kib;
    if (field == "Pss_Shmem:") pssShmem = kib;
    if (field == "Private_Clean:") privateClean = kib;
    if (field == "Private_Dirty:") privateDirty = kib;
    if (field == "Anonymous:") memory.rssAnon = kib;
  }
  memory.rssFile = memory.rss - memory.rssAnon;
  memory.pssFile += pssShmem;
  memory.uss = privateClean + privateDirty;
  memory.ussAnon = memory.rssAnon;
  memory.ussFile = memory.uss - memory.ussAnon;
  return memory;
}

// User plus system CPU time in milliseconds, from /proc/<pid>/stat.
inline long cpuMilliseconds(pid_t pid) {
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

// A blocking loopback TCP connection with send and receive time-outs of
// `timeoutMs`; -1 when it cannot be made.
inline int connectLoopback(int port, int timeoutMs = 5000) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool portAccepts(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The helper program as a child process, started with at most 1024 open
// files.
struct HelperProgram {
  pid_t pid = -1;

  // Starts it, its standard error going to errorFile when one is given;
  // true once it accepts connections on its port (within 10 s).
  bool start(const char* program, const std::string& errorFile = {});
  // The wait status when the process has ended (reaping it), else none.
  std::optional<int> ended();
  // Sends SIGTERM and waits for the end: milliseconds from the signal until
  // the process has ended (killed after 30 s), its status to *status; -1
  // when it had ended before.
  double terminate(int* status);

 private:
  std::optional<int> status_;
};

// Sends all bytes unless stop is set meanwhile (a send time-out only looks at
// stop again); false when the connection failed or stop came first.
bool sendAll(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop);
bool sendAll(int fd, const std::string& bytes, const std::atomic<bool>& stop);

// An unmasked frame (the server takes those too) with the given first byte
// (FIN and opcode) and payload.
std::string frame(std::uint8_t first, const std::string& payload);
// One of payloadSize bytes of fill.
std::string frame(std::uint8_t first, std::size_t payloadSize, char fill);

// An open WebSocket on the helper (its 101 answer read), with send and
// receive time-outs of timeoutMs; -1 on failure.
int openWebSocket(int timeoutMs = 100);

// Milliseconds for one play of hash answered 200 on a new connection; none
// when the connection is refused or closed without that answer.
std::optional<double> freshPlay(const std::string& hash = "abcdef");

}  // namespace quillmere::bench
