#include "platform/media/AudioOutput.h"

#include <pthread.h>

#include <optional>
#include <system_error>
#include <utility>

#include "platform/media/OutputState.h"

namespace quillmere::media {
namespace detail {

bool initialiseGStreamer() {
  static const bool ready = gst_init_check(nullptr, nullptr, nullptr) == TRUE;
  return ready;
}

namespace {

// What a play of an .m4a goes through, beside the sink: the source and the
// bin that decodes, the type finder that recognises the file, the demuxer,
// parser and decoder decodebin picks for its AAC audio, and the converters.
constexpr const char* kContainerCaps = "audio/x-m4a";
constexpr const char* kAudioCaps = "audio/mpeg, mpegversion=(int)4, stream-format=(string)raw";
constexpr const char* kElements[] = {"appsrc", "decodebin", "audioconvert", "audioresample"};

// Loads a feature's plugin; for an element, also makes and drops one, which
// registers its type and readies its class, as the first play would.
void load(GstPluginFeature* feature) {
  GstPluginFeature* loaded = gst_plugin_feature_load(feature);
  if (!loaded) return;
  if (GST_IS_ELEMENT_FACTORY(loaded)) {
    if (GstElement* element = gst_element_factory_create(GST_ELEMENT_FACTORY(loaded), nullptr)) {
      gst_object_ref_sink(element);
      gst_object_unref(element);
    }
  }
  gst_object_unref(loaded);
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

void preloadPlugins() {
  for (const char* name : kElements) {
    if (GstElementFactory* factory = gst_element_factory_find(name)) {
      load(GST_PLUGIN_FEATURE(factory));
      gst_object_unref(factory);
    }
  }
  loadTypeFinder(kContainerCaps);
  loadBestElement(GST_ELEMENT_FACTORY_TYPE_DEMUXER, kContainerCaps);
  loadBestElement(GST_ELEMENT_FACTORY_TYPE_PARSER, kAudioCaps);
  loadBestElement(GST_ELEMENT_FACTORY_TYPE_DECODER, kAudioCaps);
}

// The output autoaudiosink would pick, found the way it finds it: it opens
// the system's audio sinks by rank and keeps the first that opens (a silent
// fakesink when none does). Every play then gets an element of that kind
// straight away instead of trying them all again.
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

// A given output is chosen when a sink of it opens.
AudioSinkFactory checkGivenSink(const AudioSinkFactory& given) {
  GstElement* sink = given();
  if (!sink) return {};
  gst_object_ref_sink(sink);
  const bool opens = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_object_unref(sink);
  return opens ? given : AudioSinkFactory();
}

void chooseOutput(OutputState& state) {
  AudioSinkFactory choice = state.givenSink ? checkGivenSink(state.givenSink) : chooseSystemSink();
  std::lock_guard lock(state.mutex);
  state.output.sink = std::move(choice);
  state.output.choice = state.output.sink ? ++state.choicesMade : 0;
}

bool isClosing(OutputState& state) {
  std::lock_guard lock(state.mutex);
  return state.closing;
}

// Each step is skipped once the output closes.
void prepare(OutputState& state) {
  if (!initialiseGStreamer() || isClosing(state)) return;
  preloadPlugins();
  if (isClosing(state)) return;
  chooseOutput(state);
  if (isClosing(state)) return;
  state.fetches.prepare();
}

void finishWarmingUp(OutputState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.warmth = Warmth::Warm;
  }
  state.progressed.notify_all();
}

void stop(PipelineRef& ref) {
  if (GstElement* pipeline = ref.get()) {
    gst_element_set_state(pipeline, GST_STATE_NULL);  // (its player may have stopped it already)
    gst_object_unref(pipeline);
  }
}

void run(OutputState& state, Job& job) {
  switch (job.kind) {
    case Job::Kind::WarmUp:
      prepare(state);
      finishWarmingUp(state);
      break;
    case Job::Kind::ChooseOutputAgain:
      if (!isClosing(state)) chooseOutput(state);
      break;
    case Job::Kind::Stop:
      stop(*job.pipeline);
      break;
  }
}

// Runs the jobs in order until the output closes and none is left.
void runWorker(const std::shared_ptr<OutputState>& state) {
  pthread_setname_np(pthread_self(), "quillmere-audio");
  for (;;) {
    Job job{Job::Kind::Stop};
    {
      std::unique_lock lock(state->mutex);
      state->jobsQueued.wait(lock, [&] { return !state->jobs.empty() || state->closing; });
      if (state->jobs.empty()) break;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
      if (job.kind == Job::Kind::Stop) --state->waitingStops;
    }
    run(*state, job);
  }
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

}  // namespace

std::optional<OutputChoice> outputForPlay(const std::shared_ptr<OutputState>& state) {
  bool prepareHere = false;
  {
    std::unique_lock lock(state->mutex);
    if (state->closing) return std::nullopt;
    if (state->warmth == Warmth::WarmingUp && !state->warmUpOverdue) {
      state->warmUpOverdue =
          !state->progressed.wait_for(lock, kWarmUpWait, [&] { return state->warmth == Warmth::Warm; });
    }
    if (state->warmth == Warmth::Cold) {
      state->warmth = Warmth::WarmingUp;
      prepareHere = true;
    }
  }
  if (prepareHere) {
    prepare(*state);
    finishWarmingUp(*state);
  }
  std::lock_guard lock(state->mutex);
  if (state->closing) return std::nullopt;
  if (state->output.choice == 0 && state->givenSink) return OutputChoice{state->givenSink, 0};  // not checked yet
  return state->output;
}

void outputFailed(const std::shared_ptr<OutputState>& state, unsigned choice) {
  std::lock_guard lock(state->mutex);
  if (state->closing || choice == 0 || choice != state->output.choice) return;
  state->output = {};
  if (!ensureWorker(state)) return;
  state->jobs.push_back({Job::Kind::ChooseOutputAgain});
  state->jobsQueued.notify_one();
}

void soundEnded(const std::shared_ptr<OutputState>& state, std::shared_ptr<PipelineRef> pipeline) {
  std::lock_guard lock(state->mutex);
  if (state->closing || state->waitingStops >= kMaxWaitingStops || !ensureWorker(state)) return;
  ++state->waitingStops;
  state->jobs.push_back({Job::Kind::Stop, std::move(pipeline)});
  state->jobsQueued.notify_one();
}

}  // namespace detail

AudioOutput::AudioOutput(AudioSinkFactory sink) : state_(std::make_shared<detail::OutputState>(std::move(sink))) {}

AudioOutput::~AudioOutput() { close(); }

void AudioOutput::close() {
  auto& state = *state_;
  std::thread worker;
  bool finished = true;
  {
    std::unique_lock lock(state.mutex);
    if (state.closing && !state.worker.joinable()) return;
    state.closing = true;
    state.jobsQueued.notify_all();
    if (state.workerStarted) {
      finished = state.progressed.wait_for(lock, kShutdownWait, [&] { return state.workerFinished; });
      worker = std::move(state.worker);
    }
  }
  // A worker still busy is left to finish the step it is on: it holds the
  // state it needs, and ends once it gets through.
  if (worker.joinable()) {
    if (finished) {
      worker.join();
    } else {
      worker.detach();
    }
  }
  state.fetches.invalidateAndCancel();
}

void AudioOutput::warmUp() {
  auto& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.warmth != detail::Warmth::Cold || state.closing) return;
  if (!detail::ensureWorker(state_)) return;  // the first play then prepares the output itself
  state.warmth = detail::Warmth::WarmingUp;
  state.jobs.push_back({detail::Job::Kind::WarmUp});
  state.jobsQueued.notify_one();
}

bool AudioOutput::isWarm() const {
  std::lock_guard lock(state_->mutex);
  return state_->warmth == detail::Warmth::Warm;
}

unsigned AudioOutput::outputChoices() const {
  std::lock_guard lock(state_->mutex);
  return state_->choicesMade;
}

}  // namespace quillmere::media
