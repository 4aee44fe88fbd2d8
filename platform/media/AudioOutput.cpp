#include "platform/media/AudioOutput.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere::media {
namespace detail {

enum class Warmth { Cold, WarmingUp, Warm };

// Work for the output's worker thread.
struct Job {
  enum class Kind { WarmUp, FillSpares, Settle, ChooseSinkAgain, Destroy };
  Kind kind;
  Pipeline pipeline{};
  unsigned lend = 0;  // Settle: the lend whose sound has ended
  std::string sampleUrl{};
};

// What the output knows of a pipeline beside the pipeline itself: what its
// bus has told, and whether and how often it has been lent. Held by the
// playbin's bus, so it lives as long as the playbin.
struct PipelineControl {
  std::weak_ptr<OutputState> output;
  GstElement* playbin;
  GstElement* sink;
  unsigned sinkChoice;
  std::atomic<bool> failed{false};  // something in it has posted an error
  // Lent to a player now. A spare whose output does not open is only
  // dropped, so that an output failing over and over is chosen anew once
  // per play at most, never in a loop.
  std::atomic<bool> lent{false};
  std::atomic<unsigned> lends{0};
  std::atomic<unsigned> settling{0};  // the last lend whose end the worker was told of
  std::atomic<bool> sharesHttpSession{false};
  // Held while the worker stops a lent pipeline whose sound has ended, and
  // while a thread stops a pipeline it returns itself: neither stops one
  // the other has meanwhile handed on.
  std::mutex stopping;
  // Orders the bus handler's runs on GStreamer's threads after the making
  // of this control and before its release in terms ThreadSanitizer sees
  // too: GStreamer hands work between its threads through locks it cannot.
  std::atomic<unsigned> handled{0};
};

struct OutputState {
  explicit OutputState(AudioSinkFactory given) : givenSink(std::move(given)) {}
  ~OutputState() {
    if (httpSession) gst_context_unref(httpSession);
  }

  const AudioSinkFactory givenSink;  // empty: choose the system's output

  // Guards everything below. Nothing that can wait (no state change, no
  // element made) is done while it is held, so streaming threads can take it
  // too.
  std::mutex mutex;
  std::condition_variable jobsQueued;  // wakes the worker
  std::condition_variable progressed;  // a spare is ready, the warm-up or the worker has ended
  std::deque<Job> jobs;
  std::vector<Pipeline> spares;  // at most kSparePipelines, newest last
  Warmth warmth = Warmth::Cold;
  bool warmUpOverdue = false;  // a play has waited for it in vain: no play waits again
  AudioSinkFactory sink;      // the choice of output in force
  unsigned sinkChoice = 0;    // its number; 0: none in force
  // The HTTP session the first pipeline to fetch anything made, given to
  // every pipeline lent after that: one session thread and one pool of
  // kept-alive connections for all of them.
  GstContext* httpSession = nullptr;
  unsigned choicesMade = 0;
  bool closing = false;
  bool workerStarted = false;
  bool workerFinished = false;
  std::thread worker;
};

namespace {

bool initialiseGStreamer() {
  static const bool ready = gst_init_check(nullptr, nullptr, nullptr) == TRUE;
  return ready;
}

// What a play of an .m4a goes through after its source: the type finder that
// recognises the file, its demuxer, and the parser and decoder decodebin picks
// for its AAC audio; then playsink's converters, which it makes by name.
constexpr const char* kContainerCaps = "audio/x-m4a";
constexpr const char* kAudioCaps = "audio/mpeg, mpegversion=(int)4, stream-format=(string)raw";
constexpr const char* kConverters[] = {"audioconvert", "audioresample", "volume"};

void load(GstPluginFeature* feature) {
  if (GstPluginFeature* loaded = gst_plugin_feature_load(feature)) gst_object_unref(loaded);
}

void loadTypeFinder(const char* capsText) {
  GstCaps* caps = gst_caps_from_string(capsText);
  GList* all = gst_type_find_factory_get_list();
  for (GList* item = all; item; item = item->next) {
    GstCaps* found = gst_type_find_factory_get_caps(GST_TYPE_FIND_FACTORY(item->data));
    if (found && gst_caps_can_intersect(found, caps)) {
      load(GST_PLUGIN_FEATURE(item->data));
      break;
    }
  }
  gst_plugin_feature_list_free(all);
  gst_caps_unref(caps);
}

// The element of a kind that decodebin would pick for caps: the best ranked
// of those that take them.
void loadBestElement(GstElementFactoryListType type, const char* capsText) {
  GstCaps* caps = gst_caps_from_string(capsText);
  GList* all = gst_element_factory_list_get_elements(type, GST_RANK_MARGINAL);
  GList* fitting = gst_element_factory_list_filter(all, caps, GST_PAD_SINK, FALSE);
  fitting = g_list_sort(fitting, gst_plugin_feature_rank_compare_func);
  if (fitting) load(GST_PLUGIN_FEATURE(fitting->data));
  gst_plugin_feature_list_free(fitting);
  gst_plugin_feature_list_free(all);
  gst_caps_unref(caps);
}

void preloadPlugins(const std::string& sampleUrl) {
  // Making a source only sets its location: it asks the host for nothing.
  if (GstElement* source = gst_element_make_from_uri(GST_URI_SRC, sampleUrl.c_str(), nullptr, nullptr)) {
    gst_object_ref_sink(source);
    gst_object_unref(source);
  }
  loadTypeFinder(kContainerCaps);
  loadBestElement(GST_ELEMENT_FACTORY_TYPE_DEMUXER, kContainerCaps);
  loadBestElement(GST_ELEMENT_FACTORY_TYPE_PARSER, kAudioCaps);
  loadBestElement(GST_ELEMENT_FACTORY_TYPE_DECODER, kAudioCaps);
  for (const char* name : kConverters) {
    if (GstElementFactory* factory = gst_element_factory_find(name)) {
      load(GST_PLUGIN_FEATURE(factory));
      gst_object_unref(factory);
    }
  }
}

// The output playbin would pick, found the way it finds it: autoaudiosink
// opens the system's audio sinks by rank and keeps the first that opens (a
// silent fakesink when none does). Every pipeline then gets an element of
// that kind straight away instead of trying them all again.
AudioSinkFactory chooseSystemSink() {
  GstElement* probe = gst_element_factory_make("autoaudiosink", nullptr);
  if (!probe) return {};
  gst_object_ref_sink(probe);
  AudioSinkFactory choice;
  if (gst_element_set_state(probe, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
    GstIterator* children = gst_bin_iterate_elements(GST_BIN(probe));
    GValue child = G_VALUE_INIT;
    if (gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
      GstElement* chosen = GST_ELEMENT(g_value_get_object(&child));
      gboolean sync = TRUE;
      g_object_get(chosen, "sync", &sync, nullptr);
      if (GstElementFactory* factory = gst_element_get_factory(chosen)) {
        std::shared_ptr<GstElementFactory> kind(GST_ELEMENT_FACTORY(gst_object_ref(factory)),
                                                [](GstElementFactory* held) { gst_object_unref(held); });
        choice = [kind, sync]() -> GstElement* {
          GstElement* sink = gst_element_factory_create(kind.get(), nullptr);
          if (sink) g_object_set(sink, "sync", sync, nullptr);
          return sink;
        };
      }
      g_value_unset(&child);
    }
    gst_iterator_free(children);
  }
  gst_element_set_state(probe, GST_STATE_NULL);
  gst_object_unref(probe);
  return choice;
}

void chooseSink(OutputState& state) {
  AudioSinkFactory choice = state.givenSink ? state.givenSink : chooseSystemSink();
  std::lock_guard lock(state.mutex);
  state.sink = std::move(choice);
  state.sinkChoice = ++state.choicesMade;
}

bool ensureWorker(const std::shared_ptr<OutputState>& state);

// The output in use has failed or its device has gone: the pipelines made
// for it are not used again, and the worker chooses anew. Plays in between
// get playbin's own choice. Called on a streaming thread.
void sinkFailed(const std::shared_ptr<OutputState>& state, unsigned choice) {
  std::lock_guard lock(state->mutex);
  if (state->closing || choice == 0 || choice != state->sinkChoice) return;
  state->sinkChoice = 0;
  state->sink = {};
  for (const Pipeline& spare : state->spares) state->jobs.push_back({Job::Kind::Destroy, spare});
  state->spares.clear();
  state->jobs.push_back({Job::Kind::ChooseSinkAgain});
  ensureWorker(state);
  state->jobsQueued.notify_one();
}

bool postedBy(GstMessage* message, GstElement* element) {
  GstObject* source = GST_MESSAGE_SRC(message);
  return source && (source == GST_OBJECT(element) || gst_object_has_as_ancestor(source, GST_OBJECT(element)));
}

// The sound of a lent pipeline has ended or failed: the worker stops it now
// rather than when the next play replaces it, so that the stopping does not
// compete with that play's start. Called on a streaming thread.
void soundEnded(const std::shared_ptr<OutputState>& state, PipelineControl& control) {
  const unsigned lend = control.lends;
  if (control.settling.exchange(lend) == lend) return;  // once per lend
  std::lock_guard lock(state->mutex);
  if (state->closing || !ensureWorker(state)) return;
  // The job's own reference: the pipeline may be destroyed before its turn.
  gst_object_ref(control.playbin);
  state->jobs.push_back({Job::Kind::Settle, {control.playbin, control.sink, control.sinkChoice, &control}, lend});
  state->jobsQueued.notify_one();
}

// The type of GstContext with which GStreamer's HTTP source shares its session.
constexpr const char* kHttpSessionContext = "gst.soup.session";

void keepHttpSession(const std::shared_ptr<OutputState>& state, GstMessage* message) {
  GstContext* context = nullptr;
  gst_message_parse_have_context(message, &context);
  if (g_strcmp0(gst_context_get_context_type(context), kHttpSessionContext) == 0) {
    std::lock_guard lock(state->mutex);
    if (!state->httpSession) std::swap(state->httpSession, context);
  }
  if (context) gst_context_unref(context);
}

GstBusSyncReply watchBus(GstBus*, GstMessage* message, gpointer data) {
  auto* control = static_cast<PipelineControl*>(data);
  control->handled.load(std::memory_order_acquire);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_HAVE_CONTEXT) {
    if (auto output = control->output.lock()) keepHttpSession(output, message);
  }
  const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  const bool ended = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS && GST_MESSAGE_SRC(message) == GST_OBJECT(control->playbin);
  if (error) control->failed = true;
  if ((error || ended) && control->lent) {
    if (auto output = control->output.lock()) {
      if (error && control->sink && postedBy(message, control->sink)) sinkFailed(output, control->sinkChoice);
      soundEnded(output, *control);
    }
  }
  // Nobody reads the rest (state changes, errors of the audio, end of
  // stream): drop it instead of letting it pile up on the bus. A dropped
  // message is the handler's to release.
  gst_message_unref(message);
  control->handled.fetch_add(1, std::memory_order_release);
  return GST_BUS_DROP;
}

Pipeline build(const std::shared_ptr<OutputState>& state, const AudioSinkFactory& sinkFactory, unsigned choice) {
  if (!initialiseGStreamer()) return {};
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (!playbin) return {};
  gst_object_ref_sink(playbin);
  GstElement* sink = nullptr;
  if (sinkFactory) {
    sink = sinkFactory();
    if (!sink) {
      gst_object_unref(playbin);
      return {};
    }
    g_object_set(playbin, "audio-sink", sink, nullptr);  // playbin takes the floating reference
  }
  auto* control = new PipelineControl{state, playbin, sink, choice};
  control->handled.store(0, std::memory_order_release);
  GstBus* bus = gst_element_get_bus(playbin);
  gst_bus_set_sync_handler(bus, watchBus, control, [](gpointer held) {
    auto* released = static_cast<PipelineControl*>(held);
    released->handled.load(std::memory_order_acquire);
    delete released;
  });
  gst_object_unref(bus);
  return {playbin, sink, choice, control};
}

void destroy(const Pipeline& pipeline) {
  gst_element_set_state(pipeline.playbin, GST_STATE_NULL);  // waits for its streaming threads
  // A sink opened ahead of a play that never came is not the playbin's to close.
  if (pipeline.sink) gst_element_set_state(pipeline.sink, GST_STATE_NULL);
  gst_object_unref(pipeline.playbin);
}

// Adds a stopped pipeline to the spares when it was built for the output in
// force, nothing in it has failed, and there is room; false when it is not
// wanted. (A playbin whose play failed before it prerolled stays half in
// the state it was going to, and would start its old source again.)
bool keep(OutputState& state, const Pipeline& pipeline) {
  if (pipeline.control->failed) return false;
  {
    std::lock_guard lock(state.mutex);
    if (state.closing || pipeline.sinkChoice == 0 || pipeline.sinkChoice != state.sinkChoice ||
        state.spares.size() >= kSparePipelines) {
      return false;
    }
    state.spares.push_back(pipeline);
  }
  state.progressed.notify_all();
  return true;
}

// False when the pipeline was destroyed instead of kept.
bool stopAndKeep(OutputState& state, Pipeline pipeline) {
  bool stopped = false;
  {
    // Once a stop for the end of its sound under way has finished; then
    // waits for its streaming threads to stop.
    std::lock_guard hold(pipeline.control->stopping);
    stopped = gst_element_set_state(pipeline.playbin, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  }
  if (stopped && keep(state, pipeline)) return true;
  destroy(pipeline);  // (releases its control, that lock included)
  return false;
}

void fillSpares(const std::shared_ptr<OutputState>& state) {
  for (;;) {
    AudioSinkFactory sink;
    unsigned choice = 0;
    {
      std::lock_guard lock(state->mutex);
      if (state->closing || state->sinkChoice == 0 || state->spares.size() >= kSparePipelines) return;
      sink = state->sink;
      choice = state->sinkChoice;
    }
    Pipeline pipeline = build(state, sink, choice);
    if (!pipeline.playbin) return;
    // Opens the output ahead of the play that takes the pipeline (playbin
    // would only open it once the audio is found).
    const bool opened = gst_element_set_state(pipeline.playbin, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE &&
                        (!pipeline.sink || gst_element_set_state(pipeline.sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE);
    if (!opened || !keep(*state, pipeline)) {
      destroy(pipeline);
      return;
    }
  }
}

void prepare(OutputState& state, const std::string& sampleUrl) {
  if (!initialiseGStreamer()) return;
  if (!sampleUrl.empty()) preloadPlugins(sampleUrl);
  chooseSink(state);
}

// Stops a lent pipeline whose sound has ended, unless it has been returned
// (or lent again) meanwhile: then the job that returned it stops it.
void settle(const Job& job) {
  {
    std::lock_guard hold(job.pipeline.control->stopping);
    if (job.pipeline.control->lent && job.pipeline.control->lends == job.lend) {
      gst_element_set_state(job.pipeline.playbin, GST_STATE_READY);
    }
  }
  gst_object_unref(job.pipeline.playbin);
}

void finishWarmingUp(OutputState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.warmth = Warmth::Warm;
  }
  state.progressed.notify_all();
}

bool isClosing(OutputState& state) {
  std::lock_guard lock(state.mutex);
  return state.closing;
}

void run(const std::shared_ptr<OutputState>& state, const Job& job) {
  switch (job.kind) {
    case Job::Kind::WarmUp:
      if (!isClosing(*state)) {
        prepare(*state, job.sampleUrl);
        fillSpares(state);
      }
      finishWarmingUp(*state);
      break;
    case Job::Kind::FillSpares:
      fillSpares(state);
      break;
    case Job::Kind::Settle:
      settle(job);
      break;
    case Job::Kind::ChooseSinkAgain:
      if (!isClosing(*state)) {
        chooseSink(*state);
        fillSpares(state);
      }
      break;
    case Job::Kind::Destroy:
      destroy(job.pipeline);
      break;
  }
}

// Runs the jobs in order until the output closes and none is left, then
// releases the spares.
void runWorker(const std::shared_ptr<OutputState>& state) {
  pthread_setname_np(pthread_self(), "quillmere-audio");
  for (;;) {
    Job job{Job::Kind::Destroy};
    {
      std::unique_lock lock(state->mutex);
      state->jobsQueued.wait(lock, [&] { return !state->jobs.empty() || state->closing; });
      if (state->jobs.empty()) break;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    run(state, job);
  }
  std::vector<Pipeline> spares;
  {
    std::lock_guard lock(state->mutex);
    spares.swap(state->spares);
  }
  for (const Pipeline& spare : spares) destroy(spare);
  {
    std::lock_guard lock(state->mutex);
    state->workerFinished = true;
  }
  state->progressed.notify_all();
}

// With the state's mutex held. False when no worker runs or can be started.
bool ensureWorker(const std::shared_ptr<OutputState>& state) {
  if (state->workerStarted) return !state->workerFinished;
  try {
    state->worker = std::thread([state] { runWorker(state); });
  } catch (const std::system_error&) {
    return false;
  }
  state->workerStarted = true;
  return true;
}

// A spare, once a warm-up under way has made one (waiting for it at most
// kWarmUpWait), or a new pipeline.
Pipeline readyOrNewPipeline(const std::shared_ptr<OutputState>& state) {
  bool prepareHere = false;
  {
    std::unique_lock lock(state->mutex);
    if (state->warmth == Warmth::WarmingUp && !state->warmUpOverdue) {
      state->warmUpOverdue = !state->progressed.wait_for(
          lock, kWarmUpWait, [&] { return state->warmth == Warmth::Warm || !state->spares.empty(); });
    }
    if (!state->spares.empty()) {
      Pipeline pipeline = state->spares.back();
      state->spares.pop_back();
      return pipeline;
    }
    if (state->warmth == Warmth::Cold) {
      state->warmth = Warmth::WarmingUp;
      prepareHere = true;
    }
  }
  if (prepareHere) {
    prepare(*state, {});
    finishWarmingUp(*state);
  }
  AudioSinkFactory sink;
  unsigned choice = 0;
  {
    std::lock_guard lock(state->mutex);
    sink = state->sink;
    choice = state->sinkChoice;
  }
  return build(state, sink, choice);
}

}  // namespace

Pipeline lendPipeline(const std::shared_ptr<OutputState>& state) {
  Pipeline pipeline = readyOrNewPipeline(state);
  if (!pipeline.control) return pipeline;
  if (!pipeline.control->sharesHttpSession) {
    GstContext* session = nullptr;
    {
      std::lock_guard lock(state->mutex);
      if (state->httpSession) session = gst_context_ref(state->httpSession);
    }
    if (session) {
      gst_element_set_context(pipeline.playbin, session);  // the bin hands it to the source it makes
      gst_context_unref(session);
      pipeline.control->sharesHttpSession = true;
    }
  }
  ++pipeline.control->lends;
  pipeline.control->lent = true;
  return pipeline;
}

void returnPipeline(const std::shared_ptr<OutputState>& state, Pipeline pipeline) {
  pipeline.control->lent = false;  // a stop for the end of its sound, queued or not, now leaves it alone
  // Stopped here, by the thread that replaced it, not on the worker: GStreamer's
  // HTTP source (1.22, libsoup 2) crashes when one source is stopped on one
  // thread while another starts on a different one, which a client sending
  // plays in a burst brings about within a second. A pipeline whose sound has
  // ended is stopped already (settled), so replacing it costs nothing.
  if (stopAndKeep(*state, pipeline)) return;
  std::lock_guard lock(state->mutex);
  if (!state->closing && ensureWorker(state)) {
    state->jobs.push_back({Job::Kind::FillSpares});
    state->jobsQueued.notify_one();
  }
}

}  // namespace detail

AudioOutput::AudioOutput(AudioSinkFactory sink) : state_(std::make_shared<detail::OutputState>(std::move(sink))) {}

AudioOutput::~AudioOutput() {
  auto& state = *state_;
  std::vector<detail::Pipeline> leftovers;
  std::thread worker;
  bool finished = true;
  {
    std::unique_lock lock(state.mutex);
    state.closing = true;
    state.jobsQueued.notify_all();
    if (state.workerStarted) {
      finished = state.progressed.wait_for(lock, kShutdownWait, [&] { return state.workerFinished; });
      worker = std::move(state.worker);
    } else {
      for (const detail::Job& job : state.jobs) {
        if (job.pipeline.playbin) leftovers.push_back(job.pipeline);
      }
      state.jobs.clear();
      leftovers.insert(leftovers.end(), state.spares.begin(), state.spares.end());
      state.spares.clear();
    }
  }
  // A worker still stopping a pipeline that does not stop is left to it: it
  // holds the state it needs, and ends once it gets through.
  if (worker.joinable()) {
    if (finished) {
      worker.join();
    } else {
      worker.detach();
    }
  }
  for (const detail::Pipeline& pipeline : leftovers) detail::destroy(pipeline);
}

void AudioOutput::warmUp(const std::string& sampleUrl) {
  auto& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.warmth != detail::Warmth::Cold || state.closing) return;
  if (!detail::ensureWorker(state_)) return;  // the first play then prepares the output itself
  state.warmth = detail::Warmth::WarmingUp;
  state.jobs.push_back({detail::Job::Kind::WarmUp, {}, 0, sampleUrl});
  state.jobsQueued.notify_one();
}

bool AudioOutput::isWarm() const {
  std::lock_guard lock(state_->mutex);
  return state_->warmth == detail::Warmth::Warm;
}

}  // namespace quillmere::media
