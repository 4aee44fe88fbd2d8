#include "platform/media/AudioOutput.h"

#include <pthread.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/media/OutputState.h"
#include "platform/media/Pipeline.h"

namespace quillmere::media {
namespace detail {

bool initialiseGStreamer() {
  static const bool ready = gst_init_check(nullptr, nullptr, nullptr) == TRUE;
  return ready;
}

namespace {

// How long after a play has taken the spare the worker makes the next one:
// not while that play's own fetch and decode run, which it would slow down.
constexpr auto kSpareDelay = std::chrono::milliseconds(100);

// What a play of an .m4a goes through beside its source and sink: the
// demuxer, parser and decoder that decodebin would pick for AAC audio in an
// MP4 file (the best ranked of those that take it), and the converters.
constexpr const char* kContainerCaps = "audio/x-m4a";
constexpr const char* kAudioCaps = "audio/mpeg, mpegversion=(int)4, stream-format=(string)raw";
constexpr const char* kElements[] = {"appsrc", "audioconvert", "audioresample"};

using Factory = std::shared_ptr<GstElementFactory>;

Factory held(GstElementFactory* factory) {
  return Factory(GST_ELEMENT_FACTORY(gst_object_ref(factory)), [](GstElementFactory* f) { gst_object_unref(f); });
}

// Loads a factory's plugin, then makes and drops one element, which
// registers its type and readies its class, as the first play would.
Factory load(GstElementFactory* factory) {
  auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
  if (!loaded) return nullptr;
  if (GstElement* element = gst_element_factory_create(loaded, nullptr)) {
    gst_object_ref_sink(element);
    gst_object_unref(element);
  }
  Factory result = held(loaded);
  gst_object_unref(loaded);
  return result;
}

// The element of a kind that decodebin would pick for caps, loaded.
Factory best(GstElementFactoryListType type, const char* capsText) {
  GstCaps* caps = gst_caps_from_string(capsText);
  GList* all = gst_element_factory_list_get_elements(type, GST_RANK_MARGINAL);
  GList* fitting = gst_element_factory_list_filter(all, caps, GST_PAD_SINK, FALSE);
  fitting = g_list_sort(fitting, gst_plugin_feature_rank_compare_func);
  Factory chosen = fitting ? load(GST_ELEMENT_FACTORY(fitting->data)) : nullptr;
  gst_plugin_feature_list_free(fitting);
  gst_plugin_feature_list_free(all);
  gst_caps_unref(caps);
  return chosen;
}

DecodeChain chooseDecodeChain() {
  for (const char* name : kElements) {
    if (GstElementFactory* factory = gst_element_factory_find(name)) {
      load(factory);
      gst_object_unref(factory);
    }
  }
  DecodeChain chain;
  chain.demuxer = best(GST_ELEMENT_FACTORY_TYPE_DEMUXER, kContainerCaps);
  chain.parser = best(GST_ELEMENT_FACTORY_TYPE_PARSER, kAudioCaps);
  chain.decoder = best(GST_ELEMENT_FACTORY_TYPE_DECODER, kAudioCaps);
  return chain;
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
        Factory kind = held(factory);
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
  DecodeChain chain = chooseDecodeChain();
  {
    std::lock_guard lock(state.mutex);
    state.chain = std::move(chain);
  }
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

void stopEnded(PipelineRef& ref) {
  if (GstElement* pipeline = ref.get()) {
    stop(pipeline);  // (its player may have stopped it already)
    gst_object_unref(pipeline);
  }
}

// The output of choice as a play gets it.
OutputChoice currentChoice(OutputState& state) {
  OutputChoice choice = state.output;
  if (choice.choice == 0 && state.givenSink) choice.sink = state.givenSink;  // not checked yet
  choice.chain = state.chain;
  return choice;
}

void makeSpare(const std::shared_ptr<OutputState>& state) {
  OutputChoice choice;
  {
    std::lock_guard lock(state->mutex);
    if (state->closing || state->spare) return;
    choice = currentChoice(*state);
  }
  bool sinkFailed = false;
  std::optional<Pipeline> made = makePipeline(choice, &sinkFailed);
  if (sinkFailed) outputFailed(state, choice.choice);
  if (!made) return;
  {
    std::lock_guard lock(state->mutex);
    if (!state->closing && !state->spare && made->outputChoice == state->output.choice) {
      state->spare = made;
      return;
    }
  }
  destroy(*made);
}

void run(const std::shared_ptr<OutputState>& state, Job& job) {
  switch (job.kind) {
    case Job::Kind::WarmUp:
      prepare(*state);
      makeSpare(state);
      finishWarmingUp(*state);
      break;
    case Job::Kind::ChooseOutputAgain:
      if (!isClosing(*state)) chooseOutput(*state);
      makeSpare(state);
      break;
    case Job::Kind::Stop:
      stopEnded(*job.ended);
      break;
    case Job::Kind::Destroy:
      destroy(job.unwanted);
      break;
    case Job::Kind::Release:
      gst_object_unref(job.stopped);
      break;
  }
}

// Runs the jobs in order, and makes the spare when it is due, until the
// output closes and no job is left.
void runWorker(const std::shared_ptr<OutputState>& state) {
  pthread_setname_np(pthread_self(), "quillmere-audio");
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(state->mutex);
      while (state->jobs.empty() && !state->closing &&
             !(state->spareDue && std::chrono::steady_clock::now() >= *state->spareDue)) {
        if (state->spareDue) {
          state->jobsQueued.wait_until(lock, *state->spareDue);
        } else {
          state->jobsQueued.wait(lock);
        }
      }
      if (!state->jobs.empty()) {
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
        if (job->kind == Job::Kind::Stop) --state->waitingStops;
        if (job->kind == Job::Kind::Release) --state->waitingReleases;
      } else if (state->closing) {
        break;
      } else {
        state->spareDue.reset();
      }
    }
    if (job) {
      run(state, *job);
    } else {
      makeSpare(state);
    }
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

std::optional<Pipeline> pipelineForPlay(const std::shared_ptr<OutputState>& state) {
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
  OutputChoice choice;
  std::optional<Pipeline> stale;
  {
    std::lock_guard lock(state->mutex);
    if (state->closing) return std::nullopt;
    std::optional<Pipeline> spare = std::exchange(state->spare, std::nullopt);
    const bool working = ensureWorker(state);
    if (working && !state->spareDue) {  // the next play's
      state->spareDue = std::chrono::steady_clock::now() + kSpareDelay;
      state->jobsQueued.notify_one();
    }
    if (spare && spare->outputChoice == state->output.choice) return spare;
    if (spare && working) {
      state->jobs.push_back({Job::Kind::Destroy, nullptr, *spare});
      state->jobsQueued.notify_one();
    } else {
      stale = spare;
    }
    choice = currentChoice(*state);
  }
  if (stale) destroy(*stale);
  bool sinkFailed = false;
  std::optional<Pipeline> made = makePipeline(choice, &sinkFailed);
  if (sinkFailed) {
    g_debug("the audio output does not open");
    outputFailed(state, choice.choice);
  }
  return made;
}

void outputFailed(const std::shared_ptr<OutputState>& state, unsigned choice) {
  std::lock_guard lock(state->mutex);
  if (state->closing || choice == 0 || choice != state->output.choice) return;
  state->output = {};
  if (!ensureWorker(state)) return;
  if (state->spare) state->jobs.push_back({Job::Kind::Destroy, nullptr, *std::exchange(state->spare, std::nullopt)});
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

void release(const std::shared_ptr<OutputState>& state, GstElement* stopped) {
  {
    std::lock_guard lock(state->mutex);
    if (!state->closing && state->waitingReleases < kMaxWaitingReleases && ensureWorker(state)) {
      ++state->waitingReleases;
      state->jobs.push_back({Job::Kind::Release, nullptr, {}, stopped});
      state->jobsQueued.notify_one();
      return;
    }
  }
  gst_object_unref(stopped);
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
  std::optional<detail::Pipeline> spare;
  {
    std::lock_guard lock(state.mutex);
    spare = std::exchange(state.spare, std::nullopt);
  }
  if (spare) detail::destroy(*spare);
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
