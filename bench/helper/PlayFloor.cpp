// The floor under the helper's play: the least a program can do to play the
// same audio from the same kind of loopback host. It loads GStreamer and the
// plugins a play goes through at start, chooses the audio sink once (as
// autoaudiosink does), and keeps one playbin with that sink for every play;
// a play is setting the URI and PLAYING, timed to the first buffer reaching
// the sink (a pad probe).
//
// Usage: play_floor PLAYS
// Prints "sink NAME", "first MS" (the first play after start) and "steady MS
// ..." (PLAYS more, each after the previous one has finished sounding).
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bench/helper/FirstBuffer.h"
#include "tests/platform/media/AudioHost.h"

namespace {

using namespace std::chrono_literals;
using quillmere::bench::ChosenSink;
using quillmere::bench::FirstBufferClock;

// Everything a play of an .m4a over HTTP goes through, beside the sinks
// autoaudiosink tries.
constexpr const char* kPlugins[] = {"playback",  "coreelements", "soup",         "typefindfunctions", "isomp4",
                                    "audioparsers", "libav",     "audioconvert", "audioresample",     "volume"};

std::string fixture() {
  std::ifstream file(std::string(QUILLMERE_SOURCE_ROOT) + "/tests/fixtures/tone.m4a", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

}  // namespace

int main(int argc, char** argv) {
  const int plays = argc > 1 ? std::atoi(argv[1]) : 20;
  quillmere::testing::AudioHost host("/v2/ab/cdef.m4a", fixture());
  const std::string uri = host.baseUrl() + "v2/ab/cdef.m4a";

  gst_init(nullptr, nullptr);
  for (const char* name : kPlugins) {
    if (GstPlugin* plugin = gst_plugin_load_by_name(name)) gst_object_unref(plugin);
  }
  const ChosenSink chosen = ChosenSink::find();
  FirstBufferClock clock;
  GstElement* sink = chosen.make();
  clock.watch(sink);
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  gst_object_ref_sink(playbin);
  g_object_set(playbin, "audio-sink", sink, nullptr);
  GstBus* bus = gst_element_get_bus(playbin);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  gst_element_set_state(playbin, GST_STATE_READY);
  std::printf("sink %s\n", chosen.describe().c_str());

  const auto play = [&] {
    gst_element_set_state(playbin, GST_STATE_READY);
    clock.start();
    g_object_set(playbin, "uri", uri.c_str(), nullptr);
    gst_element_set_state(playbin, GST_STATE_PLAYING);
    const auto ms = clock.wait();
    std::this_thread::sleep_for(350ms);  // the tone lasts about 0.2 s
    return ms ? *ms : -1.0;
  };
  std::printf("first %.3f\n", play());
  std::printf("steady");
  for (int i = 0; i < plays; ++i) std::printf(" %.3f", play());
  std::printf("\n");
  gst_element_set_state(playbin, GST_STATE_NULL);
  gst_object_unref(playbin);
  return 0;
}
