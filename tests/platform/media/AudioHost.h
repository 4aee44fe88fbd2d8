// A small HTTP server on loopback for tests: serves one file at one path,
// answers 404 elsewhere, and records the target of every request it gets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::testing {

class AudioHost {
 public:
  // Serves body at path (for example "/v2/ab/cdef.m4a") on 127.0.0.1 at
  // `port`, a free one when 0.
  AudioHost(std::string path, std::string body, std::uint16_t port = 0);
  ~AudioHost();
  AudioHost(const AudioHost&) = delete;
  AudioHost& operator=(const AudioHost&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/"
  std::string baseUrl() const;
  // Request targets received so far, in order.
  std::vector<std::string> targets() const;
  // Waits until at least count requests have arrived; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes of a file under tests/fixtures.
std::string fixture(const std::string& name);

}  // namespace quillmere::testing
