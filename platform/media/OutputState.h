// What an AudioOutput shares with its players; private to this layer.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/media/AudioOutput.h"
#include "platform/net/URLSession.h"

namespace quillmere::media::detail {

enum class Warmth { Cold, WarmingUp, Warm };

// A reference to a pipeline that does not keep it alive.
class PipelineRef {
 public:
  explicit PipelineRef(GstElement* pipeline) { g_weak_ref_init(&ref_, pipeline); }
  ~PipelineRef() { g_weak_ref_clear(&ref_); }
  PipelineRef(const PipelineRef&) = delete;
  PipelineRef& operator=(const PipelineRef&) = delete;
  // A new reference, or null when it is gone.
  GstElement* get() { return static_cast<GstElement*>(g_weak_ref_get(&ref_)); }

 private:
  GWeakRef ref_;
};

// The elements that decode an .m4a, chosen once: each may be missing.
struct DecodeChain {
  std::shared_ptr<GstElementFactory> demuxer, parser, decoder;
};

// The pipeline of one play (see Pipeline.h).
struct Pipeline {
  GstElement* pipeline = nullptr;  // owned
  GstElement* source = nullptr;    // the appsrc, held by the pipeline
  GstElement* sink = nullptr;      // held by the pipeline
  unsigned outputChoice = 0;       // the output it was made for
};

// Work for the output's worker thread.
struct Job {
  enum class Kind { WarmUp, ChooseOutputAgain, Stop, Destroy, Release };
  Kind kind;
  std::shared_ptr<PipelineRef> ended{};  // Stop: the pipeline whose sound has ended
  Pipeline unwanted{};                   // Destroy: a spare made for an output that has failed
  GstElement* stopped = nullptr;         // Release: a pipeline its player has stopped (a reference)
};

// What a play goes through: a factory of sinks and the number of the
// choice it comes from (0: none chosen; with no factory either, the play
// uses autoaudiosink), and the decode chain.
struct OutputChoice {
  AudioSinkFactory sink;
  unsigned choice = 0;
  DecodeChain chain;
};

struct OutputState {
  explicit OutputState(AudioSinkFactory given) : givenSink(std::move(given)) {}

  const AudioSinkFactory givenSink;  // empty: choose the system's output
  // The audio fetches of every player of this output.
  net::URLSession fetches;

  // Guards everything below. Nothing that can wait (no state change, no
  // element made) is done while it is held, so streaming threads take it too.
  std::mutex mutex;
  std::condition_variable jobsQueued;  // wakes the worker
  std::condition_variable progressed;  // the warm-up or the worker has ended
  std::deque<Job> jobs;
  std::size_t waitingStops = 0;
  std::size_t waitingReleases = 0;
  Warmth warmth = Warmth::Cold;
  bool warmUpOverdue = false;  // a play has waited for it in vain: no play waits again
  OutputChoice output;         // the choice in force (its chain unused)
  DecodeChain chain;
  // A pipeline made ahead for the next play, so that the thread asking for
  // plays does not make it; never one that has played.
  std::optional<Pipeline> spare;
  std::optional<std::chrono::steady_clock::time_point> spareDue;  // when the worker makes the next
  unsigned choicesMade = 0;
  bool closing = false;
  bool workerStarted = false;
  bool workerFinished = false;
  std::thread worker;
};

// GStreamer, once per process; false when it cannot start.
bool initialiseGStreamer();
// The pipeline for a new play: once a warm-up under way has finished
// (waiting for it at most kWarmUpWait), or with the output prepared here
// when none has begun; the spare when there is one for the output in force,
// else one made here. None once the output is closed, or when none can be
// made.
std::optional<Pipeline> pipelineForPlay(const std::shared_ptr<OutputState>& state);
// Called on a streaming thread: the output of a choice has failed, so the
// worker chooses anew; plays in between use autoaudiosink.
void outputFailed(const std::shared_ptr<OutputState>& state, unsigned choice);
// Called on a streaming thread: the sound of a pipeline has ended, so the
// worker stops it.
void soundEnded(const std::shared_ptr<OutputState>& state, std::shared_ptr<PipelineRef> pipeline);
// Releases a stopped pipeline: on the worker, so that the thread that stopped
// it need not wait while its elements are freed, or here.
void release(const std::shared_ptr<OutputState>& state, GstElement* stopped);

}  // namespace quillmere::media::detail
