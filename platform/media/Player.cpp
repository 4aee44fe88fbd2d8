#include "platform/media/Player.h"

namespace quillmere::media {
namespace {

bool initialiseGStreamer() {
  static bool ready = [] { return gst_init_check(nullptr, nullptr, nullptr) == TRUE; }();
  return ready;
}

}  // namespace

std::unique_ptr<Player> Player::create(const std::string& url, const AudioSinkFactory& audioSink) {
  if (!initialiseGStreamer()) return nullptr;
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (!playbin) return nullptr;
  gst_object_ref_sink(playbin);
  if (audioSink) {
    GstElement* sink = audioSink();
    if (!sink) {
      gst_object_unref(playbin);
      return nullptr;
    }
    g_object_set(playbin, "audio-sink", sink, nullptr);  // playbin takes the floating reference
  }
  g_object_set(playbin, "uri", url.c_str(), nullptr);
  // Nobody reads the player's messages (state, errors, end of stream): drop
  // them instead of letting them pile up for the player's lifetime.
  if (GstBus* bus = gst_element_get_bus(playbin)) {
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
  }
  return std::unique_ptr<Player>(new Player(playbin));
}

Player::~Player() {
  // Blocks until the streaming threads have stopped, so nothing plays on.
  gst_element_set_state(playbin_, GST_STATE_NULL);
  gst_object_unref(playbin_);
}

void Player::play() { gst_element_set_state(playbin_, GST_STATE_PLAYING); }

}  // namespace quillmere::media
