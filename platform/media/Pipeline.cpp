#include "platform/media/Pipeline.h"

#include <atomic>
#include <mutex>

namespace quillmere::media::detail {
namespace {

constexpr const char* kLinkerKey = "quillmere-linker";

// The demuxer shows each stream of the file on a pad of its own once it has
// read the file's index, on its streaming thread: the first one the decode
// chain takes is linked to it (a stream of another kind, or a second one, is
// left unlinked). A link made while the pipeline changes state confuses the
// bin's ordering of its elements, which then warns of a loop; so no link is
// made once it is being stopped, and a stop waits for a link under way.
struct Linker {
  explicit Linker(GstElement* h) : head(h) { handled.store(0, std::memory_order_release); }
  ~Linker() { handled.load(std::memory_order_acquire); }
  GstElement* const head;
  std::mutex mutex;
  bool stopping = false;
  // Orders each use (a link on the streaming thread, a stop) after the
  // making of the linker and before its release in terms ThreadSanitizer
  // sees too: GStreamer hands work between its threads through locks it
  // cannot see.
  std::atomic<unsigned> handled;
};

void linkStream(GstElement*, GstPad* pad, gpointer data) {
  auto& linker = *static_cast<Linker*>(data);
  linker.handled.load(std::memory_order_acquire);
  {
    std::lock_guard lock(linker.mutex);
    if (!linker.stopping) {
      GstPad* target = gst_element_get_static_pad(linker.head, "sink");
      if (!gst_pad_is_linked(target)) gst_pad_link(pad, target);
      gst_object_unref(target);
    }
  }
  linker.handled.fetch_add(1, std::memory_order_release);
}

GstElement* make(const std::shared_ptr<GstElementFactory>& factory) {
  return factory ? gst_element_factory_create(factory.get(), nullptr) : nullptr;
}

// Takes the sink's floating reference. Null when an element is missing.
GstElement* build(const DecodeChain& chain, GstElement* sink, GstElement** source) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(pipeline);
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* demuxer = make(chain.demuxer);
  GstElement* parser = make(chain.parser);
  GstElement* decoder = make(chain.decoder);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  GstElement* const made[] = {appsrc, demuxer, parser, decoder, convert, resample, sink};
  if (!appsrc || !demuxer || !decoder || !convert || !resample) {
    for (GstElement* element : made) {
      if (element) gst_object_unref(gst_object_ref_sink(element));
    }
    gst_object_unref(pipeline);
    return nullptr;
  }
  for (GstElement* element : made) {
    if (element) gst_bin_add(GST_BIN(pipeline), element);
  }
  // The file's bytes, pushed as they come; a queue that never blocks the
  // fetch (the fetch's size bound is its bound), and that plays from the
  // start only (the demuxer keeps what comes before its index).
  g_object_set(appsrc, "format", GST_FORMAT_BYTES, "block", FALSE, "max-bytes", guint64(kMaxAudioFileBytes), nullptr);
  gst_util_set_object_arg(G_OBJECT(appsrc), "stream-type", "stream");
  GstElement* head = parser ? parser : decoder;
  const bool linked = gst_element_link(appsrc, demuxer) && (!parser || gst_element_link(parser, decoder)) &&
                      gst_element_link_many(decoder, convert, resample, sink, nullptr);
  if (!linked) {
    gst_object_unref(pipeline);
    return nullptr;
  }
  auto* linker = new Linker(head);
  g_object_set_data(G_OBJECT(pipeline), kLinkerKey, linker);
  g_signal_connect_data(demuxer, "pad-added", G_CALLBACK(linkStream), linker,
                        [](gpointer held, GClosure*) { delete static_cast<Linker*>(held); }, GConnectFlags(0));
  *source = appsrc;
  return pipeline;
}

}  // namespace

std::optional<Pipeline> makePipeline(const OutputChoice& choice, bool* sinkFailed) {
  *sinkFailed = false;
  GstElement* sink = choice.sink ? choice.sink() : gst_element_factory_make("autoaudiosink", nullptr);
  if (!sink) return std::nullopt;
  Pipeline made{nullptr, nullptr, sink, choice.choice};
  made.pipeline = build(choice.chain, sink, &made.source);
  if (!made.pipeline) return std::nullopt;
  GstBus* bus = gst_element_get_bus(made.pipeline);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  if (gst_element_set_state(made.pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    *sinkFailed = true;
    destroy(made);
    return std::nullopt;
  }
  return made;
}

void stop(GstElement* pipeline) {
  if (auto* linker = static_cast<Linker*>(g_object_get_data(G_OBJECT(pipeline), kLinkerKey))) {
    linker->handled.load(std::memory_order_acquire);
    {
      std::lock_guard lock(linker->mutex);
      linker->stopping = true;
    }
    linker->handled.fetch_add(1, std::memory_order_release);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

void destroy(const Pipeline& pipeline) {
  stop(pipeline.pipeline);
  gst_object_unref(pipeline.pipeline);
}

}  // namespace quillmere::media::detail
