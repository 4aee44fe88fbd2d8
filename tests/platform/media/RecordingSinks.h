// Silent audio sinks for tests: fakesinks that record when buffers reach
// each of them. The test keeps its own reference to each, to see what the
// player leaves behind. With sync, a sink plays in real time (the test tone
// lasts about 0.2 s) instead of taking every buffer at once.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/media/AudioOutput.h"

namespace quillmere::testing {

class RecordingSinks {
 public:
  using Clock = std::chrono::steady_clock;

  struct Sink {
    GstElement* element = nullptr;
    std::atomic<int> buffers{0};
    std::atomic<Clock::rep> first{0}, last{0};  // when the first and the latest buffer arrived
    GstState state() const;
  };

  explicit RecordingSinks(bool sync = false) : sync_(sync) {}
  ~RecordingSinks();
  RecordingSinks(const RecordingSinks&) = delete;
  RecordingSinks& operator=(const RecordingSinks&) = delete;

  // Makes a new recording sink at each call; calls before(n) first, n
  // counting the calls from 0.
  media::AudioSinkFactory factory(std::function<void(std::size_t)> before = {});

  std::size_t count() const;
  Sink& at(std::size_t i) const;
  // The recording of element, one of these sinks.
  Sink& of(GstElement* element) const;
  int totalBuffers() const;
  GstState stateOf(std::size_t i) const;

 private:
  const bool sync_;
  std::atomic<std::size_t> calls_{0};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Sink>> made_;
};

// Polls done every 5 ms until it holds; false after limit.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace quillmere::testing
