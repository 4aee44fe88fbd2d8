// Shared by the helper's play benchmark and the floor program: the audio sink
// autoaudiosink picks on this machine, chosen once, and a clock that times
// the first buffer reaching such a sink after it is started.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere::bench {

using Clock = std::chrono::steady_clock;

// Times from start() to the first buffer any sink made by sinkFactory() gets.
class FirstBufferClock {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    started_ = Clock::now();
    arrived_.reset();
  }
  // Milliseconds from start() to the first buffer; none after limit.
  std::optional<double> wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return arrived_.has_value(); })) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*arrived_ - started_).count();
  }
  // Adds the probe to a sink's sink pad.
  void watch(GstElement* sink) {
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &FirstBufferClock::onBuffer, this, nullptr);
    gst_object_unref(pad);
  }

 private:
  static GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo*, gpointer self) {
    auto* clock = static_cast<FirstBufferClock*>(self);
    const auto now = Clock::now();
    {
      std::lock_guard lock(clock->mutex_);
      if (!clock->arrived_) clock->arrived_ = now;
    }
    clock->changed_.notify_all();
    return GST_PAD_PROBE_OK;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point started_{};
  std::optional<Clock::time_point> arrived_;
};

// The kind of sink autoaudiosink opens here (the first of the system's audio
// sinks that opens, or a fakesink that plays in real time when none does),
// found once: an element factory and the sink's "sync".
struct ChosenSink {
  GstElementFactory* factory = nullptr;
  gboolean sync = TRUE;

  static ChosenSink find() {
    ChosenSink chosen;
    GstElement* probe = gst_element_factory_make("autoaudiosink", nullptr);
    gst_object_ref_sink(probe);
    gst_element_set_state(probe, GST_STATE_READY);
    GstIterator* children = gst_bin_iterate_elements(GST_BIN(probe));
    GValue child = G_VALUE_INIT;
    if (gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
      GstElement* element = GST_ELEMENT(g_value_get_object(&child));
      g_object_get(element, "sync", &chosen.sync, nullptr);
      chosen.factory = GST_ELEMENT_FACTORY(gst_object_ref(gst_element_get_factory(element)));
      g_value_unset(&child);
    }
    gst_iterator_free(children);
    gst_element_set_state(probe, GST_STATE_NULL);
    gst_object_unref(probe);
    return chosen;
  }

  GstElement* make() const {
    GstElement* sink = gst_element_factory_create(factory, nullptr);
    g_object_set(sink, "sync", sync, nullptr);
    return sink;
  }
  std::string describe() const {
    return std::string(GST_OBJECT_NAME(factory)) + (sync ? " (sync)" : " (no sync)");
  }
};

}  // namespace quillmere::bench
