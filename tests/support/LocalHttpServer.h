// A tiny HTTP/1.1 server on 127.0.0.1 for tests: every request gets the one
// response currently set, and the connection is then closed. It records each
// request head it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::testing {

class LocalHttpServer {
 public:
  struct Response {
    int status = 200;
    std::string reason = "OK";
    std::string contentType = "application/json";
    std::string body;
    bool silent = false;  // accept, read the request, never answer
  };

  LocalHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    // The address was zero-filled, so the socket was bound to port 0 and the kernel chose a free
    // port; getsockname reads that port back.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts only after listener_ and port_ are set, because serve() reads the listener
    // at once.
    thread_ = std::thread([this] { serve(); });
  }

  ~LocalHttpServer() {
    // serve() polls the listener every 50 ms, so it sees this flag soon after. The join can still
    // wait up to 5 s for each pending read of a request head that is in progress.
    stopping_ = true;
    thread_.join();
    // Connections left open for silent responses are closed only after the join, so serve() can no
    // longer add to held_. Until then the client waits with no reply and no close.
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void respond(Response response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  void respondJson(std::string body, int status = 200) {
    Response r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Error";
    r.body = std::move(body);
    respond(std::move(r));
  }

  // The heads of the requests received so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until at least count requests have been answered (or ignored).
  bool waitForRequests(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // served_ also counts requests left unanswered for silent. The call returns false when limit
    // passes first.
    return changed_.wait_for(lock, limit, [&] { return served_ >= count; });
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      // Reading stops at the blank line after the head, at end of stream, on an error or after 5 s
      // with no data. The head is recorded even when it is incomplete, and any body bytes read
      // with it stay in it.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      Response response;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
        // The response is copied under the lock, so a test can call respond() between requests
        // without racing this thread.
        response = response_;
      }
      if (response.silent) {
        held_.push_back(fd);
      } else {
        // Content-Length is the body size in bytes: a body of "{}" gives "Content-Length: 2".
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n" +
                          "Content-Type: " + response.contentType + "\r\n" +
                          "Content-Length: " + std::to_string(response.body.size()) + "\r\n" +
                          "Connection: close\r\n\r\n" + response.body;
        size_t sent = 0;
        while (sent < out.size()) {
          // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE; the rest of
          // the reply is then dropped.
          ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::close(fd);
      }
      {
        std::lock_guard lock(mutex_);
        // served_ is increased only after the reply has been sent or the socket held, so a
        // waitForRequests() that returns true sees a finished exchange.
        ++served_;
      }
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Response response_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  size_t served_ = 0;
};

}  // namespace quillmere::testing
