// Playback of one audio resource named by a URL, on a playbin pipeline lent
// by an AudioOutput. A player plays once when asked; destroying it stops its
// playback at once, without waiting for GStreamer's threads (the output's
// worker stops the pipeline and keeps it for a later play). No GLib main
// loop is needed to play.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "platform/media/AudioOutput.h"

namespace quillmere::media {

class Player {
 public:
  // A player for the resource at url (any URI GStreamer reads: http, https,
  // file), playing to output. Nothing is loaded before play. Null when no
  // pipeline or sink can be made.
  static std::unique_ptr<Player> create(AudioOutput& output, const std::string& url);

  // Silences the playback at once and hands the pipeline back to the output.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Starts loading and playing; returns at once. Whether the audio loads or
  // plays is not reported.
  void play();

  const std::string& url() const { return url_; }

 private:
  Player(std::shared_ptr<detail::OutputState> output, detail::Pipeline pipeline, std::string url);

  std::shared_ptr<detail::OutputState> output_;
  detail::Pipeline pipeline_;
  std::string url_;
};

}  // namespace quillmere::media
