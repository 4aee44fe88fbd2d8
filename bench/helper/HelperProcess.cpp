/*
 * Starts, watches and ends the helper program as a child process, and reaches its loopback port
 * for the benchmarks. HelperProgram::start spawns it, optionally sends its standard error to a
 * file, caps its open files at 1024 and polls until the port accepts. ended and terminate share
 * status_, so a child reaped by one is never waited on again by the other. The send, frame and
 * WebSocket functions build raw client traffic, and freshPlay times one play request.
 */
#include "bench/helper/HelperProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "httpserver/FrameReader.h"

extern char** environ;

namespace quillmere::bench {

using namespace std::chrono_literals;

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Sorts a copy; an even count averages the middle pair, so {1,3,5,7} gives (3+5)/2 = 4.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool HelperProgram::start(const char* program, const std::string& errorFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errorFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  char* argv[] = {const_cast<char*>(program), nullptr};
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  // The cap lands after the spawn, so the child briefly runs with this process's limit, which
  // raiseOpenFileLimit may have raised.
  rlimit files{1024, 1024};
  prlimit(pid, RLIMIT_NOFILE, &files, nullptr);
  // 1000 polls of 10 ms give about 10 s, plus each connect attempt's own time.
  for (int i = 0; i < 1000; ++i) {
    if (portAccepts(kHelperPort)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<int> HelperProgram::ended() {
  int status = 0;
  // A reaped pid cannot be waited on again, so the first status is cached and returned from then
  // on.
  if (!status_ && waitpid(pid, &status, WNOHANG) == pid) status_ = status;
  return status_;
}

double HelperProgram::terminate(int* status) {
  if (ended()) {
    *status = *status_;
    return -1;
  }
  const auto start = Clock::now();
  kill(pid, SIGTERM);
  for (;;) {
    if (waitpid(pid, status, WNOHANG) == pid) break;
    // After 30 s the child is killed and reaped blocking; the returned time then exceeds 30000.
    if (millisecondsSince(start) > 30000) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      break;
    }
    // Polling every 200 µs keeps the measured exit time fine-grained.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  status_ = *status;
  return millisecondsSince(start);
}

bool sendAll(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop) {
  while (size > 0 && !stop) {
    const auto n = send(fd, data, size, MSG_NOSIGNAL);
    // With the SO_SNDTIMEO that connectLoopback sets, a blocked send returns EAGAIN after the
    // time-out; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // the send time-out: look at stop
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return size == 0;
}

bool sendAll(int fd, const std::string& bytes, const std::atomic<bool>& stop) {
  return sendAll(fd, bytes.data(), bytes.size(), stop);
}

std::string frame(std::uint8_t first, const std::string& payload) {
  std::string out;
  http::appendFrame(out, first, payload);
  return out;
}

std::string frame(std::uint8_t first, std::size_t payloadSize, char fill) {
  return frame(first, std::string(payloadSize, fill));
}

int openWebSocket(int timeoutMs) {
  const int fd = connectLoopback(kHelperPort, timeoutMs);
  if (fd < 0) return -1;
  const std::string upgrade =
      "GET /audio/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string head;
  char c;
  if (send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != ssize_t(upgrade.size())) {
    close(fd);
    return -1;
  }
  // The head is read one byte at a time up to its blank line, so no frame bytes after it are
  // consumed; its status line is not checked.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (recv(fd, &c, 1, 0) != 1) {
      close(fd);
      return -1;
    }
    head.push_back(c);
  }
  return fd;
}

std::optional<double> freshPlay(const std::string& hash) {
  const auto start = Clock::now();
  const int fd = connectLoopback(kHelperPort, 5000);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET /audio/play/" + hash + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buffer[512];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, std::size_t(n));
  }
  close(fd);
  // The time covers connecting, sending and reading until the server closes.
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0) return std::nullopt;
  return millisecondsSince(start);
}

}  // namespace quillmere::bench
