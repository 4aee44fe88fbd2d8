// The helper's local pronunciation player: a loopback HTTP/1.1 and WebSocket
// server on 127.0.0.1:11080 whose clients name audio hashes, and the player
// of the newest one. Everything an AudioServer does runs on the main thread.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helper/AudioWebSocketHandler.h"
#include "httpserver/Server.h"
#include "platform/app/Task.h"
#include "platform/media/Player.h"
#include "quillmere/BuildSettings.h"

namespace quillmere::helper {

// Where audio comes from and where it goes.
struct PlaybackSettings {
  // Ends with "/"; empty (the build's default) plays nothing.
  std::string audioBaseUrl = build::kAudioBaseUrl;
  // Empty: the system's audio output.
  media::AudioSinkFactory audioSink;
};

// The local server's connections open at once, at most.
inline constexpr std::size_t kMaxConnections = 512;
// Descriptors kept for everything but the local server's connections: the
// standard streams, GLib's main loop and the session bus, the server's own
// event loop and listener, GStreamer (its registry, plugins, pipelines and
// their HTTP source), libcurl's feed request and crash reports, launching an
// application, and the descriptor a connection past the cap holds until it
// is closed. Measured: a warm helper holds 20, 23 with a play in flight, and
// at most 23 while 400 clients play at once during its warm-up (GStreamer
// building its registry included); a libcurl request takes up to 6 more.
inline constexpr std::size_t kReservedDescriptors = 48;
// The connection cap under a limit on open descriptors: what the limit leaves
// after the reserve, at most kMaxConnections, and at least one.
std::size_t connectionCapUnder(std::uint64_t descriptorLimit);

// Must be owned by a std::shared_ptr: the callbacks the server holds refer
// to it weakly, so that a play arriving after it is gone plays nothing.
class AudioServer : public std::enable_shared_from_this<AudioServer> {
 public:
  // Configures the server (not yet listening).
  explicit AudioServer(PlaybackSettings playback = {});
  // Releases the fields only: a running server task goes on answering.
  ~AudioServer() = default;
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  // Plays the audio of a hash, replacing the current player, whose sound
  // stops at once. A hash of fewer than two user-perceived characters, or one
  // that gives no valid URL, plays nothing.
  void playAudio(const std::string& hash);
  // Starts loading the player off the main thread, so that the first play
  // finds it ready; returns at once. Without an audio base URL nothing can
  // ever play, and nothing is loaded.
  void prepareToPlay();
  // Starts the task that adds the routes and runs the server, unless a task
  // is already stored (also one that has ended). Returns at once.
  void start();
  // Cancels the task, if any, and forgets it. Returns at once.
  void stop();
  // For termination: silences the current play and closes the player's
  // output, so that its threads have ended before the process does (waiting
  // at most media::kShutdownWait for a warm-up step under way). Later plays
  // play nothing.
  void stopPlaying();

  const http::Server& server() const { return server_; }
  const std::optional<app::Task>& serverTask() const { return serverTask_; }
  void setServerTask(std::optional<app::Task> task) { serverTask_ = std::move(task); }
  const media::AudioOutput& output() const { return output_; }
  const media::Player* player() const { return player_.get(); }
  void setPlayer(std::unique_ptr<media::Player> player) { player_ = std::move(player); }

 private:
  const http::Server server_;
  std::optional<app::Task> serverTask_;
  // Before the player, which gives its stopped pipeline to the output to
  // release when destroyed.
  media::AudioOutput output_;
  std::unique_ptr<media::Player> player_;
  const PlaybackSettings playback_;
};

// The audio URL of a hash under a base URL: base + "v2/" + the first two
// user-perceived characters + "/" + the rest + ".m4a", each part
// percent-encoded whole, every byte (a NUL too) but letters, digits and
// "-._~", so that no hash can lead the request out of its own place under
// "v2/" or be cut short. None for a
// hash of fewer than two characters, and for one that starts with "..",
// whose folder would be the parent of "v2/" however it is written.
std::optional<std::string> audioUrlText(const std::string& baseUrl, const std::string& hash);

// A callback that hops to the main thread and calls playAudio there for each
// hash in turn, holding the server weakly. Many plays take turns with the
// rest of the main thread's work rather than holding it all at once.
PlayCallback makePlayCallback(std::weak_ptr<AudioServer> server);

// The server task: adds the play route and the WebSocket route, then runs
// the server until it is cancelled (silently) or fails (one line on
// standard output).
asio::awaitable<void> runServer(http::Server server, PlayCallback play);

// The play route's handler, run in the task serving the request's connection
// (in the server's own context): 404 when the route gave no hash, else
// awaits play, which hops to the main thread and straight back, and answers
// 200 "OK". play must outlive the answer (the route's handler holds it).
asio::awaitable<http::Response> handlePlayRequest(http::Request request, const PlayCallback& play);

}  // namespace quillmere::helper
