#include "platform/media/Player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/platform/media/AudioHost.h"

namespace media = quillmere::media;
using quillmere::testing::AudioHost;
using quillmere::testing::fixture;

namespace {

// A silent sink that counts the buffers reaching it; the test keeps its own
// reference to see what the player leaves behind.
struct CountingSink {
  std::atomic<int> buffers{0};
  GstElement* element = nullptr;

  media::AudioSinkFactory factory() {
    return [this] {
      element = gst_element_factory_make("fakesink", nullptr);
      g_object_set(element, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
      g_signal_connect(element, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer self) {
                         ++static_cast<CountingSink*>(self)->buffers;
                       }),
                       this);
      gst_object_ref(element);  // ours, beside the player's
      return element;
    };
  }
  ~CountingSink() {
    if (element) gst_object_unref(element);
  }
};

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(PlayerTest, PlaysAudioFromAnHttpUrlWithoutAMainLoopAndReleasesEverythingWhenDestroyed) {
  AudioHost host("/v2/ab/cdef.m4a", fixture("tone.m4a"));
  CountingSink sink;
  auto player = media::Player::create(host.baseUrl() + "v2/ab/cdef.m4a", sink.factory());
  ASSERT_TRUE(player);
  EXPECT_TRUE(host.targets().empty()) << "nothing loads before play";
  player->play();
  EXPECT_TRUE(waitFor([&] { return sink.buffers > 0; })) << "decoded audio reaches the sink";
  EXPECT_EQ(host.targets().front(), "/v2/ab/cdef.m4a");

  player.reset();
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(sink.element, &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(sink.element), 1) << "only the test's own reference is left";
}

TEST(PlayerTest, AudioThatCannotBeLoadedPlaysNothingAndTheFailureStaysQuiet) {
  AudioHost host("/elsewhere.m4a", fixture("tone.m4a"));
  CountingSink sink;
  auto player = media::Player::create(host.baseUrl() + "v2/zz/missing.m4a", sink.factory());
  ASSERT_TRUE(player);
  player->play();
  ASSERT_TRUE(host.waitForRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink.buffers, 0);
  player.reset();  // returns even though the pipeline failed
}

}  // namespace
