// Where the players of a process play: GStreamer, loaded once; the audio
// output, chosen once and kept while it works; playbin pipelines kept ready
// for the next plays; and one worker thread that does the slow parts
// (loading, choosing the output, making pipelines, stopping those whose sound
// has ended) so that the thread asking for a play waits on GStreamer's
// streaming threads only to stop a player it replaces while it still sounds.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quillmere::media {

// Makes the element playback goes to, as a new (floating) reference; called
// for each pipeline the output builds, which it then keeps. When empty, the
// output chooses the system's audio output once. Tests put a fakesink here.
using AudioSinkFactory = std::function<GstElement*()>;

// Stopped pipelines kept ready for the next plays (a new one with its output
// open already).
inline constexpr std::size_t kSparePipelines = 2;
// How long a play waits for a warm-up under way; then it builds a pipeline of
// its own, with the system's default output if none is chosen yet, and later
// plays no longer wait. Short, since the thread asking for a play (the main
// thread) does nothing else meanwhile, termination included.
inline constexpr std::chrono::seconds kWarmUpWait{1};
// How long destroying an output waits for its worker to stop what it holds;
// a worker still busy then is left to finish on its own.
inline constexpr std::chrono::seconds kShutdownWait{1};

namespace detail {

struct OutputState;
struct PipelineControl;

// A playbin lent to one player.
struct Pipeline {
  GstElement* playbin = nullptr;      // owned
  GstElement* sink = nullptr;         // held by the playbin; null: playbin picks its own output
  unsigned sinkChoice = 0;            // the choice of output it was built with; 0: none
  PipelineControl* control = nullptr;  // lives as long as the playbin
};

// A ready pipeline, or a new one when none is ready (then built on the
// calling thread). Its playbin is null when none can be made.
Pipeline lendPipeline(const std::shared_ptr<OutputState>& output);
// Stops the pipeline on the calling thread (at once when its sound has
// ended: it is stopped already) and keeps it as a spare, or destroys it and
// has the worker make another.
void returnPipeline(const std::shared_ptr<OutputState>& output, Pipeline pipeline);

}  // namespace detail

class AudioOutput {
 public:
  explicit AudioOutput(AudioSinkFactory sink = {});
  // Stops and releases every pipeline it holds, on the worker, waiting for it
  // at most kShutdownWait. Players may outlive it: each then stops its own
  // pipeline when destroyed.
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Starts the warm-up on the worker and returns at once: GStreamer and its
  // plugin registry; the plugins a play of an .m4a from sampleUrl's scheme
  // goes through (source, type finder, demuxer, parser, decoder,
  // converters); the audio output; kSparePipelines pipelines. It makes no
  // request to any host. Only the first call does anything, and none once a
  // play has prepared the output itself.
  void warmUp(const std::string& sampleUrl);
  // Whether the warm-up, or the first play's own preparation, has finished.
  bool isWarm() const;

 private:
  friend class Player;
  std::shared_ptr<detail::OutputState> state_;
};

}  // namespace quillmere::media
