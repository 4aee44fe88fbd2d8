#include "platform/media/Player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/platform/media/AudioHost.h"
#include "tests/platform/media/RecordingSinks.h"

namespace media = quillmere::media;
using quillmere::testing::AudioHost;
using quillmere::testing::fixture;
using Clock = std::chrono::steady_clock;

namespace {

using Sinks = quillmere::testing::RecordingSinks;
using quillmere::testing::waitFor;

// Holds whoever calls wait() until released.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  void wait() const { open.wait_for(std::chrono::seconds(20)); }
};

class PlayerTest : public ::testing::Test {
 protected:
  AudioHost host{"/v2/ab/cdef.m4a", fixture("tone.m4a")};
  const std::string url = host.baseUrl() + "v2/ab/cdef.m4a";
};

TEST_F(PlayerTest, PlaysAudioFromAnHttpUrlWithoutAMainLoopAndTheOutputReleasesEverythingWhenDestroyed) {
  Sinks sinks;
  {
    media::AudioOutput output(sinks.factory());
    auto player = media::Player::create(output, url);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->url(), url);
    EXPECT_TRUE(host.targets().empty()) << "nothing loads before play";
    player->play();
    EXPECT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; })) << "decoded audio reaches the sink";
    EXPECT_EQ(host.targets().front(), "/v2/ab/cdef.m4a");
    player.reset();
  }
  ASSERT_GT(sinks.count(), 0u);
  for (std::size_t i = 0; i < sinks.count(); ++i) {
    EXPECT_EQ(sinks.stateOf(i), GST_STATE_NULL);
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(sinks.at(i).element), 1) << "only the test's own reference is left";
  }
}

TEST_F(PlayerTest, AudioThatCannotBeLoadedPlaysNothingAndTheFailureStaysQuiet) {
  Sinks sinks;
  media::AudioOutput output(sinks.factory());
  auto player = media::Player::create(output, host.baseUrl() + "v2/zz/missing.m4a");
  ASSERT_TRUE(player);
  player->play();
  ASSERT_TRUE(host.waitForRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sinks.totalBuffers(), 0);
  player.reset();  // returns even though the pipeline failed

  // The next play is not held up by the failed one, and asks for nothing
  // but its own audio.
  player = media::Player::create(output, url);
  player->play();
  EXPECT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; }));
  EXPECT_EQ(host.targets(), (std::vector<std::string>{"/v2/zz/missing.m4a", "/v2/ab/cdef.m4a"}));
}

TEST_F(PlayerTest, AReplacedPlayerFallsSilentBeforeTheNextOneSoundsAndIsThenStopped) {
  Sinks sinks(/*sync=*/true);
  media::AudioOutput output(sinks.factory());
  auto player = media::Player::create(output, url);
  player->play();
  ASSERT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; }));
  ASSERT_EQ(sinks.count(), 1u);

  // As a play replaces the player: the old one goes, then the new one plays.
  auto next = media::Player::create(output, url);
  ASSERT_EQ(sinks.count(), 2u) << "the first pipeline is still in use, so the second play gets its own";
  player = std::move(next);
  player->play();
  auto& first = sinks.at(0);
  auto& second = sinks.at(1);
  ASSERT_TRUE(waitFor([&] { return second.buffers > 0; }));
  EXPECT_LT(first.last.load(), second.first.load()) << "the two sounds do not overlap";
  EXPECT_TRUE(waitFor([&] { return sinks.stateOf(0) <= GST_STATE_READY; })) << "the first is then stopped";
}

TEST_F(PlayerTest, APlayerWhoseSoundHasEndedIsStoppedWithoutWaitingToBeReplaced) {
  Sinks sinks;
  media::AudioOutput output(sinks.factory());
  auto player = media::Player::create(output, url);
  player->play();
  ASSERT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; }));
  EXPECT_TRUE(waitFor([&] { return sinks.stateOf(0) <= GST_STATE_READY; })) << "stopped while still the player";
  const int buffers = sinks.at(0).buffers;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sinks.at(0).buffers, buffers);
  player = media::Player::create(output, url);
  player->play();
  EXPECT_TRUE(waitFor([&] { return sinks.totalBuffers() > buffers; })) << "the next play is not held up by it";
}

TEST_F(PlayerTest, PlaysInARowReuseStoppedPipelinesInsteadOfMakingASinkEachTime) {
  Sinks sinks;
  media::AudioOutput output(sinks.factory());
  std::unique_ptr<media::Player> player;
  for (int play = 1; play <= 10; ++play) {
    player = media::Player::create(output, url);  // the previous one is silenced here
    ASSERT_TRUE(player);
    const int before = sinks.totalBuffers();
    player->play();
    ASSERT_TRUE(host.waitForRequests(static_cast<std::size_t>(play))) << "play " << play;
    ASSERT_TRUE(waitFor([&] { return sinks.totalBuffers() > before; })) << "play " << play;
  }
  EXPECT_LE(sinks.count(), media::kSparePipelines + 1);
  EXPECT_EQ(host.targets().size(), 10u) << "each play asks for its audio once";
}

TEST_F(PlayerTest, WarmUpPreparesPipelinesWithoutAskingTheHostAndTheFirstPlayTakesOne) {
  Sinks sinks;
  media::AudioOutput output(sinks.factory());
  EXPECT_FALSE(output.isWarm());
  output.warmUp(host.baseUrl());
  ASSERT_TRUE(waitFor([&] { return output.isWarm(); }));
  EXPECT_TRUE(host.targets().empty()) << "the warm-up asks no host for anything";
  ASSERT_EQ(sinks.count(), media::kSparePipelines);
  for (std::size_t i = 0; i < sinks.count(); ++i) EXPECT_EQ(sinks.stateOf(i), GST_STATE_READY);

  auto player = media::Player::create(output, url);
  player->play();
  EXPECT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; }));
  EXPECT_EQ(sinks.count(), media::kSparePipelines) << "the play made no sink of its own";
}

TEST_F(PlayerTest, APlayArrivingDuringTheWarmUpWaitsForItAndPlays) {
  Gate gate;
  Sinks sinks;
  media::AudioOutput output(sinks.factory([&](std::size_t call) {
    if (call == 0) gate.wait();
  }));
  output.warmUp(host.baseUrl());
  auto playing = std::async(std::launch::async, [&] {
    auto player = media::Player::create(output, url);
    player->play();
    return player;
  });
  EXPECT_EQ(playing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "it waits for the warm-up";
  gate.opened.set_value();
  auto player = playing.get();
  ASSERT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; }));
  EXPECT_LT(sinks.firstThatPlayed(), media::kSparePipelines) << "it took a pipeline the warm-up prepared";
}

TEST_F(PlayerTest, APlayDoesNotWaitForAStuckWarmUpLongerThanItsBound) {
  Gate gate;
  Sinks sinks;
  auto output = std::make_unique<media::AudioOutput>(sinks.factory([&](std::size_t call) {
    if (call == 0) gate.wait();  // the warm-up's first sink does not come
  }));
  output->warmUp(host.baseUrl());
  const auto start = Clock::now();
  auto player = media::Player::create(*output, url);
  ASSERT_TRUE(player);
  player->play();
  EXPECT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; })) << "it plays on a pipeline of its own";
  EXPECT_LT(Clock::now() - start, media::kWarmUpWait + std::chrono::seconds(3));
  // A warm-up that has overrun its bound is waited for once, not at every play.
  const auto again = Clock::now();
  auto next = media::Player::create(*output, url);
  ASSERT_TRUE(next);
  EXPECT_LT(Clock::now() - again, media::kWarmUpWait);
  next.reset();

  // Destroying the output does not wait for the stuck worker past its bound.
  player.reset();
  const auto closing = Clock::now();
  output.reset();
  EXPECT_LT(Clock::now() - closing, media::kShutdownWait + std::chrono::milliseconds(500));
  gate.opened.set_value();  // the abandoned worker then ends on its own, releasing what it made
  EXPECT_TRUE(waitFor([&] {
    if (sinks.count() != 3) return false;  // the stuck warm-up's and one for each play
    for (std::size_t i = 0; i < 3; ++i) {
      if (GST_OBJECT_REFCOUNT_VALUE(sinks.at(i).element) != 1) return false;
    }
    return true;
  }));
}

TEST_F(PlayerTest, AnOutputThatFailsIsNotUsedAgainAndLaterPlaysGetANewOne) {
  Sinks sinks(/*sync=*/true);  // still playing when its device goes
  media::AudioOutput output(sinks.factory());
  output.warmUp(host.baseUrl());
  ASSERT_TRUE(waitFor([&] { return output.isWarm(); }));
  ASSERT_EQ(sinks.count(), media::kSparePipelines);
  auto player = media::Player::create(output, url);
  player->play();
  ASSERT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; }));

  // The device goes: its sink reports an error on the bus.
  const std::size_t failing = sinks.firstThatPlayed();
  GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, "device gone");
  gst_element_post_message(sinks.at(failing).element,
                           gst_message_new_error(GST_OBJECT(sinks.at(failing).element), error, nullptr));
  g_error_free(error);

  ASSERT_TRUE(waitFor([&] { return sinks.count() == 2 * media::kSparePipelines; })) << "new pipelines are prepared";
  for (std::size_t i = 0; i < media::kSparePipelines; ++i) {
    if (i == failing) continue;  // still the current player's
    EXPECT_TRUE(waitFor([&] { return GST_OBJECT_REFCOUNT_VALUE(sinks.at(i).element) == 1; }))
        << "the spare made for the failed output is released";
  }
  const int failedBuffers = sinks.at(failing).buffers;
  player = media::Player::create(output, url);
  player->play();
  ASSERT_TRUE(waitFor([&] {
    for (std::size_t i = media::kSparePipelines; i < sinks.count(); ++i) {
      if (sinks.at(i).buffers > 0) return true;
    }
    return false;
  })) << "the next play goes to a new output";
  EXPECT_EQ(sinks.at(failing).buffers, failedBuffers);
}

}  // namespace
