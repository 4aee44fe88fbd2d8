/*
 * Serves loopback HTTP on one background thread that accepts connections one at a time. For each
 * connection it reads the request head and a Content-Length body, records the request under the
 * mutex, then answers with the set status or, when hanging, stays silent. Every wait polls with a
 * 50 ms timeout, so the destructor's stopping flag ends both the accept loop and any read still
 * blocked. The request is stored before the answer is written, so a client that has its answer
 * will find its request in requests().
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/foundation/WriteAll.h"

namespace quillmere::testing {
namespace {

// Reads until `pred` holds or the peer closes; gives up while stopping.
template <typename Pred>
bool readUntil(int fd, std::string& data, const std::atomic<bool>& stopping, Pred pred) {
  char buffer[4096];
  // The predicate is tested before any read, so data already buffered can satisfy it without
  // blocking.
  while (!pred()) {
    pollfd p{fd, POLLIN, 0};
    // Only a timeout looks at the stopping flag; while data keeps arriving the loop goes on
    // reading.
    if (::poll(&p, 1, 50) == 0) {
      if (stopping) return false;
      continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means the peer closed and a negative value means a read error; either ends the wait
    // with false.
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

LoopbackServer::LoopbackServer() {
  // The address is left zeroed apart from family and host, so port 0 lets bind choose a free port;
  // getsockname then reads that port back into the same struct.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, once the listener and the port are ready.
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  // run and readUntil see the flag within one 50 ms poll; the join comes before the close so the
  // thread never polls a closed descriptor.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::run() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // A timeout and a poll error both loop back, so the flag is rechecked at least every 50 ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted on accept, even if serve then reads no complete request.
    ++connections_;
    serve(fd);
    ::close(fd);
  }
}

void LoopbackServer::serve(int fd) {
  std::string data;
  std::size_t headEnd = std::string::npos;
  // The predicate also stores where the blank line starts, so headEnd is valid once the wait
  // succeeds; a peer that closes before a full head is not recorded.
  if (!readUntil(fd, data, stopping_, [&] { return (headEnd = data.find("\r\n\r\n")) != std::string::npos; })) {
    return;
  }
  RecordedRequest request;
  std::size_t lineStart = data.find("\r\n");
  const std::string requestLine = data.substr(0, lineStart);
  const auto firstSpace = requestLine.find(' ');
  const auto secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // Skips the CRLF so that lineStart points at the first header line.
  lineStart += 2;
  // The last header's CRLF is the start of "\r\n\r\n", so that line ends exactly at headEnd and
  // the next lineStart, headEnd + 2, ends the loop.
  while (lineStart < headEnd) {
    const auto lineEnd = data.find("\r\n", lineStart);
    const std::string line = data.substr(lineStart, lineEnd - lineStart);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are lowercased so the content-length lookup matches any casing; a repeated header
      // keeps its last value.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      // Only leading spaces are trimmed; a value of spaces alone becomes empty, because erase(0,
      // npos) clears it.
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
    }
    lineStart = lineEnd + 2;
  }
  const std::size_t bodyLength =
      request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
  const std::size_t bodyStart = headEnd + 4;
  // The result is ignored: if the peer closes or the server stops first, substr keeps whatever
  // part of the body arrived, and the request is still recorded.
  readUntil(fd, data, stopping_, [&] { return data.size() >= bodyStart + bodyLength; });
  request.body = data.substr(bodyStart, bodyLength);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  if (hanging_) {
    // Hold the connection open without a word until the server stops.
    readUntil(fd, data, stopping_, [] { return false; });
    return;
  }
  // The reason phrase is always "Status" and the two-byte body "{}" matches the Content-Length
  // header.
  const std::string answer = "HTTP/1.1 " + std::to_string(status_.load()) +
                             " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  writeAll(fd, answer.data(), answer.size());  // a client gone meanwhile is not the server's concern
}

}  // namespace quillmere::testing
