/*
 * Tests media::Player and media::AudioOutput against the loopback AudioHost, with recording sinks
 * in place of an audio device. Each test builds an output from a sink factory, creates players for
 * host URLs and plays them. It then checks what reached the sinks, what the host saw (requests,
 * answers under way, open connections) and what was logged. DebugLines and Complaints capture log
 * messages for as long as they live. allReleased checks the sinks once players and outputs are
 * gone.
 */
#include "platform/media/Player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/media/AudioHost.h"
#include "tests/platform/media/RecordingSinks.h"

namespace media = quillmere::media;
using quillmere::testing::AudioHost;
using quillmere::testing::fixture;
using quillmere::testing::Reply;
using namespace std::chrono_literals;

namespace {

using Sinks = quillmere::testing::RecordingSinks;
using quillmere::testing::waitFor;

// Holds whoever calls wait() until released.
struct Gate {
  // Calling set_value on opened releases every waiter at once. wait gives up after 20 seconds, so
  // a test that never opens the gate still ends.
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  void wait() const { open.wait_for(std::chrono::seconds(20)); }
};

// The player's debug lines, while it lives.
class DebugLines {
 public:
  DebugLines() {
    // Catches only debug messages of the "quillmere-media" domain, for as long as this object
    // lives. The mutex guards lines_ because record and lines() may run on different threads.
    id_ = g_log_set_handler("quillmere-media", G_LOG_LEVEL_DEBUG, &DebugLines::record, this);
  }
  ~DebugLines() { g_log_remove_handler("quillmere-media", id_); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether a line names text.
  bool tell(const std::string& text) const {
    // Loops over a copy from lines(), so a message logged meanwhile does not disturb the loop.
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    auto* lines = static_cast<DebugLines*>(self);
    std::lock_guard lock(lines->mutex_);
    lines->lines_.emplace_back(message);
  }
  guint id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The warnings and criticals GLib and GStreamer log while it lives.
class Complaints {
 public:
  Complaints() {
    for (const char* domain : kDomains) {
      ids_.push_back(g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                       &Complaints::record, this));
    }
  }
  ~Complaints() {
    // ids_ was filled in kDomains order, so entry i is removed from the domain it was set on.
    for (std::size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static constexpr const char* kDomains[] = {"GStreamer", "GLib", "GLib-GObject"};
  static void record(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
    auto* complaints = static_cast<Complaints*>(self);
    std::lock_guard lock(complaints->mutex_);
    complaints->lines_.push_back(std::string(domain) + ": " + message);
  }
  std::vector<guint> ids_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Every sink stopped, and held by nothing but the test.
bool allReleased(const Sinks& sinks) {
  for (std::size_t i = 0; i < sinks.count(); ++i) {
    // Fails on the first sink not in the NULL state or whose reference count is anything but one.
    if (sinks.stateOf(i) != GST_STATE_NULL || GST_OBJECT_REFCOUNT_VALUE(sinks.at(i).element) != 1) return false;
  }
  return true;
}

class PlayerTest : public ::testing::Test {
 protected:
  PlayerTest() {
    // Served in every test: the tone at /v2/ab/ and the index-last file at /v2/il/.
    host.serve("/v2/ab/", Reply::file(tone));
    host.serve("/v2/il/", Reply::file(fixture("tone-index-last.m4a")));
  }
  std::string url(const std::string& path) const { return host.baseUrl() + path; }

  // Declared before host, so the fixture is read before the server starts.
  const std::string tone = fixture("tone.m4a");
  AudioHost host;
};

TEST_F(PlayerTest, PlaysAFileOfEitherLayoutAsItArrivesWithoutAMainLoopAndReleasesEverything) {
  // The index (moov) before the samples, as a streaming server would have
  // it, or after them, as mp4mux writes it by default.
  host.serve("/v2/dr/", Reply::dribble(tone, 200, 10ms));
  host.serve("/v2/di/", Reply::dribble(fixture("tone-index-last.m4a"), 200, 10ms));
  // Each path gets a fresh sink record and output, so allReleased checks what one play left
  // behind.
  for (const char* path : {"v2/ab/c.m4a", "v2/il/c.m4a", "v2/dr/c.m4a", "v2/di/c.m4a"}) {
    SCOPED_TRACE(path);
    Sinks sinks;
    {
      media::AudioOutput output(sinks.factory());
      auto player = media::Player::create(output, url(path));
      ASSERT_TRUE(player);
      EXPECT_EQ(player->url(), url(path));
      const auto before = host.requestCount();
      std::this_thread::sleep_for(50ms);
      // Creating the player fetches nothing; the 50 ms pause gives an early fetch time to show in
      // requestCount.
      EXPECT_EQ(host.requestCount(), before) << "nothing is fetched before play";
      player->play();
      EXPECT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; })) << "decoded audio reaches the sink";
      // The last target the host recorded is this path, so the player asked for exactly the URL it
      // was given.
      EXPECT_EQ(host.targets().back(), "/" + std::string(path));
    }
    // Checked after the block has destroyed both player and output.
    EXPECT_TRUE(allReleased(sinks));
  }
}

TEST_F(PlayerTest, PlaybackStartsBeforeTheDownloadEndsAndStoppingCancelsIt) {
  // All but the last bytes, then nothing: the download never ends.
  host.serve("/v2/st/", Reply::stall(tone, tone.size() - 100));
  Sinks sinks;
  media::AudioOutput output(sinks.factory());
  auto player = media::Player::create(output, url("v2/st/c.m4a"));
  player->play();
  ASSERT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; })) << "it plays what has come";
  EXPECT_EQ(host.answersInProgress("/v2/st/"), 1u) << "while the download is still open";
  // Destroying the player must close its connection. The host then sees the client leave, and the
  // count drops to 0.
  player.reset();
  EXPECT_TRUE(waitFor([&] { return host.answersInProgress("/v2/st/") == 0; })) << "its fetch is cancelled";
}

TEST_F(PlayerTest, AStalledDownloadDoesNotHoldUpTheNextPlay) {
  host.serve("/v2/si/", Reply::silence());
  host.serve("/v2/st/", Reply::stall(tone, 100));
  for (const char* stalled : {"v2/si/c.m4a", "v2/st/c.m4a"}) {
    SCOPED_TRACE(stalled);
    // The first six characters, e.g. "v2/si/", give the rule's prefix "/v2/si/".
    const std::string prefix = std::string("/") + std::string(stalled).substr(0, 6);
    Sinks sinks;
    media::AudioOutput output(sinks.factory());
    auto first = media::Player::create(output, url(stalled));
    first->play();
    ASSERT_TRUE(waitFor([&] { return host.answersInProgress(prefix) == 1; }));
    auto next = media::Player::create(output, url("v2/ab/c.m4a"));
    next->play();
    // The next play on the same output sounds while the first still waits for data.
    ASSERT_TRUE(waitFor([&] { return sinks.of(next->sink()).buffers > 0; })) << "the next play sounds";
    EXPECT_EQ(host.answersInProgress(prefix), 1u) << "while the stalled fetch is still open";
    // The first player's sink got no audio, because its download never delivered enough to play.
    EXPECT_EQ(sinks.of(first->sink()).buffers, 0);
    first.reset();
    EXPECT_TRUE(waitFor([&] { return host.answersInProgress(prefix) == 0; }));
  }
}

TEST_F(PlayerTest, AFileThatIsMissingOrFailsPlaysNothingAndSaysWhyAtDebugLevel) {
  host.serve("/v2/nf/", Reply::error(404));
  host.serve("/v2/se/", Reply::error(500));
  host.serve("/v2/re/", Reply::reset());
  host.serve("/v2/rp/", Reply::reset(tone, 900));
  host.serve("/v2/gb/", Reply::file(std::string(4000, 'x')));  // not audio
  // An .m4a past the cap, with its audio beyond it: its type box, then a
  // "free" box the size of the cap.
  const std::string index = fixture("tone-index-last.m4a");
  // The file built below starts with the first 32 bytes of the index-last fixture. Next comes a
  // "free" box whose size field is padding + 8 (four bytes of size, four of type), then padding
  // zero bytes, then the rest of the fixture. The audio therefore starts past the cap.
  const auto padding = static_cast<std::uint32_t>(media::kMaxAudioFileBytes);
  std::string large = index.substr(0, 32);
  // Writes the box size as four bytes, most significant first.
  for (int shift : {24, 16, 8, 0}) large += static_cast<char>(((padding + 8) >> shift) & 0xFF);
  large += "free" + std::string(padding, '\0') + index.substr(32);
  host.serve("/v2/la/", Reply::file(large));
  Reply unannounced = Reply::file(large);
  unannounced.announceLength = false;
  // Without Content-Length, the size cannot be judged from the head, so the fetch has to be cut
  // while reading. The final check waits for that fetch to end.
  host.serve("/v2/un/", unannounced);
  struct Case {
    const char* path;
    const char* told;  // what the debug line says
  };
  const Case cases[] = {
      {"v2/nf/c.m4a", "answered 404"},
      {"v2/se/c.m4a", "answered 500"},
      {"v2/re/c.m4a", "could not fetch"},
      {"v2/rp/c.m4a", "could not fetch"},
      {"v2/gb/c.m4a", "could not play"},
      {"v2/la/c.m4a", "maximum size"},
      {"v2/un/c.m4a", "maximum size"},
      {"v2/zz/c.m4a", "answered 404"},  // no rule: the host's own 404
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DebugLines debug;
    Sinks sinks;
    media::AudioOutput output(sinks.factory());
    auto player = media::Player::create(output, url(c.path));
    player->play();
    ASSERT_TRUE(waitFor([&] { return debug.tell(url(c.path)); })) << "a debug line tells why";
    EXPECT_TRUE(debug.tell(c.told)) << testing::PrintToString(debug.lines());
    // Exactly one debug line per failed play; a new handler is set for each case.
    EXPECT_EQ(debug.lines().size(), 1u) << testing::PrintToString(debug.lines());
    // A failed play leaves its sink stopped without the test stopping it.
    EXPECT_TRUE(waitFor([&] { return sinks.of(player->sink()).state() == GST_STATE_NULL; }))
        << "the failed play is stopped";
    EXPECT_EQ(sinks.totalBuffers(), 0);
  }
  EXPECT_TRUE(waitFor([&] { return host.answersInProgress("/v2/un/") == 0; })) << "the fetch stopped at the cap";
}

TEST_F(PlayerTest, AReplacedPlayerFallsSilentBeforeTheNextOneSoundsAndAnEndedOneIsStoppedUnasked) {
  Sinks sinks(/*sync=*/true);  // in real time: the tone lasts about 0.2 s
  media::AudioOutput output(sinks.factory());
  auto player = media::Player::create(output, url("v2/ab/c.m4a"));
  // first refers into sinks, which outlives the player, so it can be read after the player is
  // gone.
  auto& first = sinks.of(player->sink());
  player->play();
  ASSERT_TRUE(waitFor([&] { return first.buffers > 0; }));

  // As a play replaces the player: the new one is made, the old one goes,
  // then the new one plays.
  auto next = media::Player::create(output, url("v2/ab/c.m4a"));
  auto& second = sinks.of(next->sink());
  // Moving next into player destroys the old player here, before play is called on the new one.
  player = std::move(next);
  EXPECT_EQ(first.state(), GST_STATE_NULL) << "stopped at once";
  player->play();
  ASSERT_TRUE(waitFor([&] { return second.buffers > 0; }));
  // The first sink's last buffer came before the second sink's first buffer.
  EXPECT_LT(first.last.load(), second.first.load()) << "the two sounds do not overlap";

  // The second one plays to its end and is then stopped while still the
  // player.
  EXPECT_TRUE(waitFor([&] { return second.state() == GST_STATE_NULL; }));
  // More than one buffer shows it played on to its end rather than stopping after one.
  EXPECT_GT(second.buffers, 1);
}

TEST_F(PlayerTest, HundredsOfReplacingPlaysAgainstAMisbehavingHostThenEverythingStops) {
  host.serve("/v2/dr/", Reply::dribble(tone, 100, 5ms));
  host.serve("/v2/st/", Reply::stall(tone, 500));
  host.serve("/v2/si/", Reply::silence());
  host.serve("/v2/re/", Reply::reset(tone, 300));
  host.serve("/v2/nf/", Reply::error(404));
  const char* paths[] = {"v2/ab/c.m4a", "v2/dr/c.m4a", "v2/st/c.m4a", "v2/si/c.m4a",
                         "v2/re/c.m4a", "v2/nf/c.m4a", "v2/il/c.m4a"};
  // 350 plays over seven paths make 50 of each.
  constexpr int kPlays = 350;
  Complaints complaints;
  Sinks sinks;
  {
    media::AudioOutput output(sinks.factory());
    // The warm-up makes sinks of its own, which the bound below allows for.
    output.warmUp();
    std::unique_ptr<media::Player> player;
    for (int i = 0; i < kPlays; ++i) {
      auto next = media::Player::create(output, url(paths[i % std::size(paths)]));
      ASSERT_TRUE(next) << i;
      player = std::move(next);
      player->play();
      // Every 50th play pauses 20 ms. The rest are replaced right after play, before they fetch
      // much.
      if (i % 50 == 0) std::this_thread::sleep_for(20ms);  // now and then one gets further
    }
    // The last one, a file, plays.
    player = media::Player::create(output, url("v2/ab/c.m4a"));
    player->play();
    ASSERT_TRUE(waitFor([&] { return sinks.of(player->sink()).buffers > 0; }));
    EXPECT_TRUE(waitFor([&] {
      for (const char* prefix : {"/v2/dr/", "/v2/st/", "/v2/si/"}) {
        if (host.answersInProgress(prefix) != 0) return false;
      }
      return true;
    })) << "the replaced plays' fetches were cancelled";
    player.reset();
  }
  // With the output gone, no connection to the host stays open.
  EXPECT_TRUE(waitFor([&] { return host.openConnections() == 0; })) << "the output's connections are closed";
  EXPECT_TRUE(waitFor([&] { return allReleased(sinks); }));
  // 350 plays plus the final one make 351, so a bound of 353 leaves room for two more.
  EXPECT_LE(sinks.count(), std::size_t(kPlays) + 3) << "one sink per play, one the warm-up tried, one spare";
  // Any GLib or GStreamer warning or critical during the run fails the test and prints its text.
  EXPECT_EQ(complaints.lines(), std::vector<std::string>{});
}

TEST_F(PlayerTest, WarmUpPreparesWithoutAskingAnyHostAndAPlayDuringItWaitsForIt) {
  Gate gate;
  Sinks sinks;
  // The callback gets a call number; the first call blocks until the gate opens.
  media::AudioOutput output(sinks.factory([&](std::size_t call) {
    if (call == 0) gate.wait();  // the warm-up's look at the output
  }));
  EXPECT_FALSE(output.isWarm());
  output.warmUp();
  // Create and play run on another thread, because with the warm-up held the test expects them to
  // block.
  auto playing = std::async(std::launch::async, [&] {
    auto player = media::Player::create(output, url("v2/ab/c.m4a"));
    player->play();
    return player;
  });
  // Not done after 300 ms shows the play is waiting for the warm-up.
  EXPECT_EQ(playing.wait_for(300ms), std::future_status::timeout) << "it waits for the warm-up";
  gate.opened.set_value();
  auto player = playing.get();
  ASSERT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; }));
  EXPECT_TRUE(output.isWarm());
  EXPECT_EQ(host.targets(), std::vector<std::string>{"/v2/ab/c.m4a"}) << "the warm-up asked for nothing";
  // The output was chosen once, by the warm-up, and the play reused that choice.
  EXPECT_EQ(output.outputChoices(), 1u);
}

TEST_F(PlayerTest, TheWarmUpMakesTheFirstPlaysPipelineAhead) {
  Sinks sinks;
  media::AudioOutput output(sinks.factory());
  output.warmUp();
  ASSERT_TRUE(waitFor([&] { return output.isWarm(); }));
  ASSERT_EQ(sinks.count(), 2u) << "its look at the output, and the pipeline's";
  auto player = media::Player::create(output, url("v2/ab/c.m4a"));
  // The player's sink is the second one the warm-up made, so create made none of its own.
  EXPECT_EQ(player->sink(), sinks.at(1).element) << "the play took it and made none of its own";
  player->play();
  EXPECT_TRUE(waitFor([&] { return sinks.at(1).buffers > 0; }));
}

TEST_F(PlayerTest, AStuckWarmUpHoldsUpPlaysOnlyForItsBoundAndDoesNotHoldUpTheOutputsEnd) {
  Gate gate;
  Sinks sinks;
  auto output = std::make_unique<media::AudioOutput>(sinks.factory([&](std::size_t call) {
    if (call == 0) gate.wait();  // the warm-up does not get through
  }));
  output->warmUp();
  // Two plays each have to sound while the warm-up is still stuck at the gate.
  for (int i = 0; i < 2; ++i) {
    auto player = media::Player::create(*output, url("v2/ab/c.m4a"));
    ASSERT_TRUE(player);
    player->play();
    EXPECT_TRUE(waitFor([&] { return sinks.of(player->sink()).buffers > 0; })) << "it plays all the same";
  }
  output.reset();  // returns although the worker is stuck
  gate.opened.set_value();  // the abandoned worker then ends on its own, releasing what it made
  // Three sinks: the stuck one from the warm-up and one per play. All end stopped, with only the
  // test holding them.
  EXPECT_TRUE(waitFor([&] { return sinks.count() == 3 && allReleased(sinks); }));
}

TEST_F(PlayerTest, AClosedOutputHasDroppedItsFetchesAndPlaysNothingMore) {
  host.serve("/v2/st/", Reply::stall(tone, 100));
  Sinks sinks;
  media::AudioOutput output(sinks.factory());
  auto player = media::Player::create(output, url("v2/st/c.m4a"));
  player->play();
  ASSERT_TRUE(waitFor([&] { return host.answersInProgress("/v2/st/") == 1; }));
  // close drops the open fetch, and create returns nothing afterwards.
  output.close();
  EXPECT_TRUE(waitFor([&] { return host.answersInProgress("/v2/st/") == 0; })) << "its fetch is dropped";
  EXPECT_FALSE(media::Player::create(output, url("v2/ab/c.m4a")));
  player.reset();
  // Everything is released once the player goes, while the closed output still exists.
  EXPECT_TRUE(allReleased(sinks));
}

TEST_F(PlayerTest, AnOutputThatFailsIsChosenAgain) {
  Sinks sinks(/*sync=*/true);  // still playing when its device goes
  media::AudioOutput output(sinks.factory());
  output.warmUp();
  ASSERT_TRUE(waitFor([&] { return output.isWarm(); }));
  ASSERT_EQ(output.outputChoices(), 1u);
  auto player = media::Player::create(output, url("v2/ab/c.m4a"));
  player->play();
  ASSERT_TRUE(waitFor([&] { return sinks.totalBuffers() > 0; }));

  // The device goes: its sink reports an error on the bus.
  auto& failing = sinks.of(player->sink());
  // Posts an error from the sink element, as a lost device would. The output then chooses again,
  // which outputChoices counts.
  GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, "device gone");
  gst_element_post_message(failing.element, gst_message_new_error(GST_OBJECT(failing.element), error, nullptr));
  g_error_free(error);
  EXPECT_TRUE(waitFor([&] { return output.outputChoices() == 2; }));
  EXPECT_TRUE(waitFor([&] { return failing.state() == GST_STATE_NULL; })) << "the failed play is stopped";

  // A new player after the new choice plays as before.
  player = media::Player::create(output, url("v2/ab/c.m4a"));
  player->play();
  EXPECT_TRUE(waitFor([&] { return sinks.of(player->sink()).buffers > 0; })) << "the next play plays";
}

}  // namespace
