// The floor under the helper's play: the least a program can do to play the
// same audio from the same kind of loopback host, fetched the way the helper
// fetches it (libcurl, the connection kept alive from play to play, the
// bytes pushed into appsrc as they arrive) and decoded from memory by the
// same elements. At start it loads GStreamer and the plugins a play goes
// through, chooses the audio sink once (as autoaudiosink does), readies
// libcurl and its thread, and builds one pipeline (appsrc ! qtdemux, then
// aacparse ! avdec_aac ! audioconvert ! audioresample ! sink: the elements
// decodebin picks here for AAC in MP4) that every play reuses; a play is
// READY, PLAYING and the fetch, timed to the first buffer reaching the sink
// (a pad probe).
//
// Usage: play_floor PLAYS [wait]
// Prints "sink NAME", "pid PID" and, with "wait", "ready" once warm, then
// waits for a line on standard input before its first play (so that its
// memory can be read); then "first MS" (the first play after start),
// "steady MS ..." (PLAYS more, each after the previous one has finished
// sounding) and "gap MS ..." (each play's start to the audio request
// reaching the host, the first one first).
#include <curl/curl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/helper/FirstBuffer.h"
#include "tests/platform/media/AudioHost.h"

namespace {

using namespace std::chrono_literals;
using quillmere::bench::ChosenSink;
using quillmere::bench::Clock;
using quillmere::bench::FirstBufferClock;

// Everything a play of an .m4a from memory goes through, beside the sinks
// autoaudiosink tries.
constexpr const char* kPlugins[] = {"app", "coreelements", "isomp4", "audioparsers", "libav", "audioconvert",
                                    "audioresample"};

std::string fixture() {
  std::ifstream file(std::string(QUILLMERE_SOURCE_ROOT) + "/tests/fixtures/tone.m4a", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

// One easy handle on a thread of its own, reused for every fetch (so its
// connection stays alive), pushing the body into an appsrc as it comes.
class Fetcher {
 public:
  Fetcher(std::string url, GstElement* source) : url_(std::move(url)), source_(source) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Fetcher::push);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, source_);
    thread_ = std::thread([this] { run(); });
  }
  ~Fetcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    curl_easy_cleanup(easy_);
  }
  void fetch() {
    {
      std::lock_guard lock(mutex_);
      ++wanted_;
    }
    wake_.notify_one();
  }

 private:
  static size_t push(char* data, size_t size, size_t count, void* source) {
    GstBuffer* buffer = gst_buffer_new_memdup(data, size * count);
    GstFlowReturn result;
    g_signal_emit_by_name(static_cast<GstElement*>(source), "push-buffer", buffer, &result);
    gst_buffer_unref(buffer);
    return size * count;
  }
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || wanted_ > 0; });
        if (stopping_) return;
        --wanted_;
      }
      curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
      curl_easy_perform(easy_);
      GstFlowReturn result;
      g_signal_emit_by_name(source_, "end-of-stream", &result);
    }
  }

  const std::string url_;
  GstElement* const source_;
  CURL* easy_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  int wanted_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

void linkAudio(GstElement*, GstPad* pad, gpointer parse) {
  GstPad* target = gst_element_get_static_pad(GST_ELEMENT(parse), "sink");
  if (!gst_pad_is_linked(target)) gst_pad_link(pad, target);
  gst_object_unref(target);
}

}  // namespace

int main(int argc, char** argv) {
  const int plays = argc > 1 ? std::atoi(argv[1]) : 20;
  const bool wait = argc > 2 && std::string(argv[2]) == "wait";
  quillmere::testing::AudioHost host("/v2/ab/cdef.m4a", fixture());
  const std::string url = host.baseUrl() + "v2/ab/cdef.m4a";

  gst_init(nullptr, nullptr);
  for (const char* name : kPlugins) {
    if (GstPlugin* plugin = gst_plugin_load_by_name(name)) gst_object_unref(plugin);
  }
  const ChosenSink chosen = ChosenSink::find();
  FirstBufferClock clock;
  GstElement* sink = chosen.make();
  clock.watch(sink);
  GstElement* pipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(pipeline);
  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  GstElement* demux = gst_element_factory_make("qtdemux", nullptr);
  GstElement* parse = gst_element_factory_make("aacparse", nullptr);
  GstElement* decode = gst_element_factory_make("avdec_aac", nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  g_object_set(source, "format", GST_FORMAT_BYTES, "block", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), source, demux, parse, decode, convert, resample, sink, nullptr);
  gst_element_link(source, demux);
  gst_element_link_many(parse, decode, convert, resample, sink, nullptr);
  g_signal_connect(demux, "pad-added", G_CALLBACK(linkAudio), parse);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_READY);
  Fetcher fetcher(url, source);
  std::printf("sink %s\npid %d\n", chosen.describe().c_str(), int(getpid()));
  if (wait) {
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }

  std::vector<double> gaps;
  const auto play = [&] {
    gst_element_set_state(pipeline, GST_STATE_READY);
    const std::size_t before = host.requestCount();
    clock.start();
    const auto started = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    fetcher.fetch();
    host.waitForRequests(before + 1);
    gaps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    const auto ms = clock.wait();
    std::this_thread::sleep_for(350ms);  // the tone lasts about 0.2 s
    return ms ? *ms : -1.0;
  };
  std::printf("first %.3f\n", play());
  std::printf("steady");
  for (int i = 0; i < plays; ++i) std::printf(" %.3f", play());
  std::printf("\ngap");
  for (double gap : gaps) std::printf(" %.3f", gap);
  std::printf("\n");
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return 0;
}
