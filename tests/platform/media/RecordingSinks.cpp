/*
 * Builds GStreamer fakesinks on demand for the player under test and records, for each sink, how
 * many buffers reached it and when the first and the latest arrived. The callable returned by
 * factory makes one sink per call and connects its handoff signal to a Sink kept in made_. The
 * query methods read those Sinks under mutex_. waitFor lets a test poll such records until a
 * condition holds.
 */
#include "tests/platform/media/RecordingSinks.h"

#include <stdexcept>
#include <thread>

namespace quillmere::testing {

RecordingSinks::~RecordingSinks() {
  // Drops the reference taken in factory, so an element the player has let go of is freed only
  // here.
  for (auto& sink : made_) gst_object_unref(sink->element);
}

media::AudioSinkFactory RecordingSinks::factory(std::function<void(std::size_t)> before) {
  return [this, before = std::move(before)] {
    // The number is taken before before(call) runs, so the first sink made sees 0.
    const std::size_t call = calls_++;
    if (before) before(call);
    GstElement* element = gst_element_factory_make("fakesink", nullptr);
    g_object_set(element, "signal-handoffs", TRUE, "sync", sync_, nullptr);
    std::lock_guard lock(mutex_);
    made_.push_back(std::make_unique<Sink>());
    // A reference of the test's own, so the Sink can still query the element after the player
    // releases it.
    made_.back()->element = GST_ELEMENT(gst_object_ref(element));
    g_signal_connect(element, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
                       auto* sink = static_cast<Sink*>(data);
                       const auto now = Clock::now().time_since_epoch().count();
                       Clock::rep none = 0;
                       // Only the first handoff replaces the 0 in first; later ones fail the
                       // exchange and update last alone.
                       sink->first.compare_exchange_strong(none, now);
                       sink->last = now;
                       ++sink->buffers;
                     }),
                     made_.back().get());
    return element;
  };
}

std::size_t RecordingSinks::count() const {
  std::lock_guard lock(mutex_);
  return made_.size();
}

RecordingSinks::Sink& RecordingSinks::at(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return *made_.at(i);
}

RecordingSinks::Sink& RecordingSinks::of(GstElement* element) const {
  std::lock_guard lock(mutex_);
  for (const auto& sink : made_) {
    if (sink->element == element) return *sink;
  }
  throw std::out_of_range("not one of these sinks");
}

int RecordingSinks::totalBuffers() const {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (const auto& sink : made_) total += sink->buffers;
  return total;
}

GstState RecordingSinks::Sink::state() const {
  GstState current = GST_STATE_VOID_PENDING;
  // A zero timeout reports the current state without waiting for a change still under way.
  gst_element_get_state(element, &current, nullptr, 0);
  return current;
}

GstState RecordingSinks::stateOf(std::size_t i) const { return at(i).state(); }

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done is evaluated at least once, even when limit is zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quillmere::testing
