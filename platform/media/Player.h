// Playback of one audio file named by an http or https URL, played to an
// AudioOutput. The file is fetched by the output's own HTTP client and
// decoded from memory as its bytes arrive, by a pipeline of its own (never
// one that has played) that holds no network element: appsrc, the demuxer,
// parser and decoder of AAC in MP4 that the output chose, the converters and
// the output's sink. A player plays once when asked; destroying it stops its
// playback at once, on the destroying thread, and cancels its fetch without
// waiting for the network. No GLib main loop is needed to play.
//
// A failed fetch (no connection, a status other than 2xx, a bound of time
// or size passed) or a failed decode plays nothing, and is told with
// g_debug (shown with G_MESSAGES_DEBUG=quillmere-media).
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "platform/media/AudioOutput.h"
#include "platform/net/URLSession.h"

namespace quillmere::media {

namespace detail {
struct OutputState;
struct Feed;
}  // namespace detail

class Player {
 public:
  // A player for the file at url, playing to output, its sink open already.
  // Nothing is fetched before play. Null when no pipeline or sink can be
  // made, the sink does not open, or the output is closed.
  static std::unique_ptr<Player> create(AudioOutput& output, const std::string& url);

  // Silences the playback at once: cancels the fetch and stops the pipeline,
  // waiting only for GStreamer's own threads, which wait on nothing.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Starts fetching and playing; returns at once. Whether the audio loads or
  // plays is not reported. A second call does nothing.
  void play();

  const std::string& url() const { return url_; }
  // The element this player's audio goes to (its pipeline holds it).
  GstElement* sink() const { return sink_; }

 private:
  Player(std::shared_ptr<detail::OutputState> output, GstElement* pipeline, GstElement* sink,
         std::shared_ptr<detail::Feed> feed, std::string url);

  std::shared_ptr<detail::OutputState> output_;
  GstElement* pipeline_;  // owned
  GstElement* sink_;
  std::shared_ptr<detail::Feed> feed_;
  std::string url_;
  net::StreamTask fetch_;
  bool started_ = false;
};

}  // namespace quillmere::media
