// A tiny HTTP/1.1 server on 127.0.0.1 that records each request and answers
// every one with the same status (or, when hanging, never answers).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lowercase
  std::string body;
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();

  int port() const { return port_; }
  void setStatus(int status) { status_ = status; }
  // Read requests but never answer them.
  void setHanging(bool hanging) { hanging_ = hanging; }

  std::vector<RecordedRequest> requests() const;
  int connections() const { return connections_; }

 private:
  void run();
  void serve(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> status_{200};
  std::atomic<bool> hanging_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace quillmere::testing
