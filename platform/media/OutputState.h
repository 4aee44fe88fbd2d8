// What an AudioOutput shares with its players; private to this layer.
#pragma once

#include <gst/gst.h>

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

// Work for the output's worker thread.
struct Job {
  enum class Kind { WarmUp, ChooseOutputAgain, Stop };
  Kind kind;
  std::shared_ptr<PipelineRef> pipeline;  // Stop: the pipeline whose sound has ended
};

// The output a play goes to: a factory of sinks and the number of the
// choice it comes from (0: none chosen; the play uses autoaudiosink).
struct OutputChoice {
  AudioSinkFactory sink;
  unsigned choice = 0;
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
  Warmth warmth = Warmth::Cold;
  bool warmUpOverdue = false;  // a play has waited for it in vain: no play waits again
  OutputChoice output;         // the choice in force
  unsigned choicesMade = 0;
  bool closing = false;
  bool workerStarted = false;
  bool workerFinished = false;
  std::thread worker;
};

// GStreamer, once per process; false when it cannot start.
bool initialiseGStreamer();
// The output for a new play: once a warm-up under way has finished (waiting
// for it at most kWarmUpWait), or prepared here when none has begun. None
// once the output is closed.
std::optional<OutputChoice> outputForPlay(const std::shared_ptr<OutputState>& state);
// Called on a streaming thread: the output of a choice has failed, so the
// worker chooses anew; plays in between use autoaudiosink.
void outputFailed(const std::shared_ptr<OutputState>& state, unsigned choice);
// Called on a streaming thread: the sound of a pipeline has ended, so the
// worker stops it.
void soundEnded(const std::shared_ptr<OutputState>& state, std::shared_ptr<PipelineRef> pipeline);

}  // namespace quillmere::media::detail
