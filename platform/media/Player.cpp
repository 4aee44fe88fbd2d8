#include "platform/media/Player.h"

#include <atomic>
#include <optional>
#include <utility>

#include "platform/media/OutputState.h"
#include "platform/media/Pipeline.h"
#include "platform/net/URL.h"

namespace quillmere::media {
namespace detail {

// What a play's fetch (on the fetching worker) and its pipeline's bus (on
// GStreamer's streaming threads) share.
struct Feed {
  Feed(std::string u, GstElement* s, std::weak_ptr<OutputState> o, GstElement* p, GstElement* k, unsigned c)
      : url(std::move(u)),
        source(GST_ELEMENT(gst_object_ref(s))),
        output(std::move(o)),
        pipelineRef(std::make_shared<PipelineRef>(p)),
        pipeline(p),
        sink(k),
        outputChoice(c) {}
  ~Feed() { gst_object_unref(source); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  const std::string url;
  // The appsrc, held apart from its pipeline: bytes may still come in after
  // the pipeline has gone (an appsrc that is not running drops them).
  GstElement* const source;
  const std::weak_ptr<OutputState> output;
  const std::shared_ptr<PipelineRef> pipelineRef;
  GstElement* const pipeline;  // only compared: the messages' sources
  GstElement* const sink;      // the same
  const unsigned outputChoice;
  std::atomic<bool> fetchFailed{false};
  std::atomic<bool> told{false};  // why it failed: only the first failure is told
  std::atomic<bool> ended{false};

  void push(const std::uint8_t* bytes, std::size_t size) {
    GstBuffer* buffer = gst_buffer_new_memdup(bytes, size);
    GstFlowReturn result = GST_FLOW_OK;
    g_signal_emit_by_name(source, "push-buffer", buffer, &result);  // takes a reference of its own
    gst_buffer_unref(buffer);
  }
  // Whatever came is all there is: the decoder plays it and ends.
  void endOfFile() {
    GstFlowReturn result = GST_FLOW_OK;
    g_signal_emit_by_name(source, "end-of-stream", &result);
  }
};

}  // namespace detail

namespace {

using detail::Feed;
using detail::OutputState;

bool postedBy(GstMessage* message, GstElement* element) {
  GstObject* source = GST_MESSAGE_SRC(message);
  return source && (source == GST_OBJECT(element) || gst_object_has_as_ancestor(source, GST_OBJECT(element)));
}

// The end of a play's sound, or its failure, seen on a streaming thread:
// the output's worker stops the pipeline, so that the output is not held
// until the next play.
void ended(Feed& feed, const std::shared_ptr<OutputState>& output) {
  if (feed.ended.exchange(true)) return;
  detail::soundEnded(output, feed.pipelineRef);
}

// What the pipeline's bus holds for its handler.
struct BusWatch {
  explicit BusWatch(std::shared_ptr<Feed> f) : feed(std::move(f)) { handled.store(0, std::memory_order_release); }
  ~BusWatch() { handled.load(std::memory_order_acquire); }
  const std::shared_ptr<Feed> feed;
  // Orders each run of the handler on GStreamer's threads after the making
  // of the watch and before its release in terms ThreadSanitizer sees too:
  // GStreamer hands work between its threads through locks it cannot see.
  std::atomic<unsigned> handled;
};

GstBusSyncReply watchBus(GstBus*, GstMessage* message, gpointer data) {
  auto& watch = *static_cast<BusWatch*>(data);
  watch.handled.load(std::memory_order_acquire);
  Feed& feed = *watch.feed;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      // A failed fetch is told already, and a decoder that got too little then fails too.
      if (!feed.fetchFailed && !feed.told.exchange(true)) {
        g_debug("could not play %s: %s", feed.url.c_str(), error ? error->message : "");
      }
      if (error) g_error_free(error);
      if (auto output = feed.output.lock()) {
        if (postedBy(message, feed.sink)) detail::outputFailed(output, feed.outputChoice);
        ended(feed, output);
      }
      break;
    }
    case GST_MESSAGE_EOS:
      if (GST_MESSAGE_SRC(message) == GST_OBJECT(feed.pipeline)) {
        if (auto output = feed.output.lock()) ended(feed, output);
      }
      break;
    default:
      break;
  }
  // Nobody reads the rest: drop it instead of letting it pile up on the bus.
  // A dropped message is the handler's to release.
  gst_message_unref(message);
  watch.handled.fetch_add(1, std::memory_order_release);
  return GST_BUS_DROP;
}

bool isSuccess(long status) { return status >= 200 && status < 300; }

}  // namespace

std::unique_ptr<Player> Player::create(AudioOutput& output, const std::string& url) {
  if (!detail::initialiseGStreamer()) return nullptr;
  const std::optional<detail::Pipeline> made = detail::pipelineForPlay(output.state_);
  if (!made) return nullptr;
  auto feed = std::make_shared<Feed>(url, made->source, output.state_, made->pipeline, made->sink, made->outputChoice);
  GstBus* bus = gst_element_get_bus(made->pipeline);
  gst_bus_set_sync_handler(bus, watchBus, new BusWatch(feed), [](gpointer held) { delete static_cast<BusWatch*>(held); });
  gst_bus_set_flushing(bus, FALSE);
  gst_object_unref(bus);
  return std::unique_ptr<Player>(new Player(output.state_, made->pipeline, made->sink, std::move(feed), url));
}

Player::Player(std::shared_ptr<detail::OutputState> output, GstElement* pipeline, GstElement* sink,
               std::shared_ptr<detail::Feed> feed, std::string url)
    : output_(std::move(output)), pipeline_(pipeline), sink_(sink), feed_(std::move(feed)), url_(std::move(url)) {}

Player::~Player() {
  fetch_.cancel();
  detail::stop(pipeline_);  // wakes and stops its streaming threads
  detail::release(output_, pipeline_);
}

void Player::play() {
  if (std::exchange(started_, true)) return;
  const auto url = net::URL::URLWithString(url_);
  if (!url) {
    g_debug("nothing to play: %s is not a URL", url_.c_str());
    return;
  }
  net::StreamHandlers handlers;
  handlers.response = [feed = feed_](const net::HTTPURLResponse& response, std::optional<std::uint64_t>) {
    if (isSuccess(response.statusCode)) return true;
    feed->fetchFailed = true;
    if (!feed->told.exchange(true)) {
      g_debug("nothing to play from %s: the audio host answered %ld", feed->url.c_str(), response.statusCode);
    }
    feed->endOfFile();
    return false;
  };
  handlers.data = [feed = feed_](const std::uint8_t* bytes, std::size_t size) { feed->push(bytes, size); };
  handlers.complete = [feed = feed_](std::optional<Error> error) {
    if (error) {
      feed->fetchFailed = true;
      if (!feed->told.exchange(true)) {
        g_debug("could not fetch %s: %s", feed->url.c_str(), error->description.c_str());
      }
    }
    feed->endOfFile();
    // What came before a failure is not played on: the play stops here.
    if (error) {
      if (auto output = feed->output.lock()) ended(*feed, output);
    }
  };
  const net::StreamLimits limits{kFetchConnectTimeout, kFetchFirstByteTimeout, kFetchStallTimeout,
                                 kFetchTotalTimeout, kMaxAudioFileBytes};
  // Playing before any byte comes, so that no stream of the file is linked
  // while it changes state.
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  fetch_ = output_->fetches.streamTaskWithURL(*url, limits, std::move(handlers));
  fetch_.resume();
}

}  // namespace quillmere::media
