// Where the players of a process play, and what they share: GStreamer and
// the elements that decode an .m4a (the demuxer, parser and decoder that
// decodebin would pick), chosen and loaded once; the audio output, chosen
// once and chosen again only when it fails; and the fetching of audio files
// (libcurl on one worker thread of its own, whose connections to the audio
// host are kept alive from play to play). A worker thread does the slow
// parts off the thread that asks for plays: loading and choosing, making the
// pipeline of the next play ahead of it, and stopping and releasing the
// pipelines of plays that have ended or been replaced.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quillmere::media {

// Makes the element playback goes to, as a new (floating) reference; called
// for each play. When empty, the output chooses the system's audio output
// once. Tests put a fakesink here.
using AudioSinkFactory = std::function<GstElement*()>;

// How long a play waits for a warm-up under way; then it plays without
// waiting further, with the system's default output if none is chosen yet,
// and later plays no longer wait. Short, since the thread asking for a play
// (the main thread) does nothing else meanwhile, termination included.
inline constexpr std::chrono::seconds kWarmUpWait{1};
// How long destroying an output waits for its worker to finish the step it
// is on; a worker still busy then is left to finish on its own.
inline constexpr std::chrono::seconds kShutdownWait{1};

// The bounds of fetching one audio file (a few kilobytes to a few hundred).
inline constexpr std::chrono::seconds kFetchConnectTimeout{5};    // name lookup, TCP and TLS
inline constexpr std::chrono::seconds kFetchFirstByteTimeout{5};  // from the request to the answer's first byte
inline constexpr std::chrono::seconds kFetchStallTimeout{5};      // between two pieces of the answer
inline constexpr std::chrono::seconds kFetchTotalTimeout{20};     // a sound heard later than this is no answer to a click
inline constexpr std::size_t kMaxAudioFileBytes = 8 << 20;
// Pipelines whose sound has ended and which wait for the worker to stop
// them, at most (the wait holds no pipeline); one past that stays as it is
// until its player goes.
inline constexpr std::size_t kMaxWaitingStops = 64;
// Pipelines that their players have stopped and which wait for the worker
// to release them, at most: each holds descriptors (its bus's among them)
// until then, so few; past that, a player releases its own.
inline constexpr std::size_t kMaxWaitingReleases = 4;

namespace detail {
struct OutputState;
}

class AudioOutput {
 public:
  explicit AudioOutput(AudioSinkFactory sink = {});
  // Closes it. Players may outlive it.
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Starts the warm-up on the worker and returns at once: GStreamer and its
  // plugin registry, the decoding elements, the audio output, the fetching
  // (libcurl and its worker), and the first play's pipeline. It makes no
  // request to any host. Only the first call does anything, and none once a
  // play has prepared the output itself.
  void warmUp();
  // Whether the warm-up (its first play's pipeline made), or the first
  // play's own preparation, has finished.
  bool isWarm() const;
  // How many times an output has been chosen: once, and once more after
  // each failure of the one in force.
  unsigned outputChoices() const;
  // Ends its threads before the process ends: the warm-up stops at its next
  // step, and the worker is waited for at most kShutdownWait; the fetches
  // under way are dropped and the fetching thread ends (it waits on no
  // network). Later plays play nothing; a player still alive keeps what it
  // has fetched until it is destroyed. A second call does nothing.
  void close();

 private:
  friend class Player;
  std::shared_ptr<detail::OutputState> state_;
};

}  // namespace quillmere::media
