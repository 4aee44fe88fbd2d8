// Playback of one audio resource named by a URL, on GStreamer's playbin.
// A player plays once when asked; destroying it stops its playback and
// releases everything it holds. No GLib main loop is needed to play.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>

namespace quillmere::media {

// Makes the element playback goes to, as a new (floating) reference. When
// empty, playbin picks the system's audio output. Tests put a fakesink here.
using AudioSinkFactory = std::function<GstElement*()>;

class Player {
 public:
  // A player for the resource at url (any URI GStreamer reads: http, https,
  // file). Nothing is loaded before play. Null when playbin or the sink
  // cannot be made.
  static std::unique_ptr<Player> create(const std::string& url, const AudioSinkFactory& audioSink = {});

  // Stops playback and releases the pipeline.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Starts loading and playing; returns at once. Whether the audio loads or
  // plays is not reported.
  void play();

 private:
  explicit Player(GstElement* playbin) : playbin_(playbin) {}

  GstElement* playbin_;
};

}  // namespace quillmere::media
