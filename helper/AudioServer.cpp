#include "helper/AudioServer.h"

#include <glib.h>
#include <utf8proc.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/app/MainThread.h"
#include "platform/processes/Processes.h"

namespace quillmere::helper {
namespace {

constexpr const char* kAddress = "127.0.0.1";
constexpr std::uint16_t kPort = 11080;
constexpr std::size_t kFrameSize = 16384;
// How long the plays of one hop may keep the main thread before the rest of
// its work (other clients' plays, the application's events) gets a turn.
// Playing does not wait for audio, but a player takes a millisecond or more
// to make and replace, and a WebSocket client may have queued a thousand.
constexpr auto kPlayingTurn = std::chrono::milliseconds(5);

http::Server makeServer() {
  http::ServerSettings settings;
  settings.address = *http::SocketAddress::ipv4(kAddress, kPort);  // constant text; always parses
  settings.handlerTimeout = std::chrono::seconds(15);
  settings.logging = false;
  // Past the cap a connection is closed at once, so the libraries below
  // never run out of descriptors (several abort or fail without telling).
  settings.limits.connections = connectionCapUnder(processes::openFileLimit());
  return http::Server(std::move(settings));
}

// The byte length of the first `count` user-perceived characters (grapheme
// clusters) of text; none when it has fewer. A byte that is not part of
// valid UTF-8 counts as a character of its own. Only the characters asked
// for are looked at, however long the text.
std::optional<std::size_t> lengthOfCharacters(std::string_view text, std::size_t count) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  std::size_t seen = 0;
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t codepoint = -1;
    utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &codepoint);
    bool starts = true;
    if (length <= 0) {
      length = 1;
      codepoint = -1;
    } else if (previous >= 0) {
      starts = utf8proc_grapheme_break_stateful(previous, codepoint, &state);
    }
    if (codepoint < 0) state = 0;
    if (starts && seen++ == count) return static_cast<std::size_t>(at);
    previous = codepoint;
    at += length;
  }
  if (seen == count) return text.size();
  return std::nullopt;
}

// Appends a path segment's bytes, all of them (a NUL too), percent-encoded
// so that they stay one segment: everything but letters, digits and "-._~",
// as g_uri_escape_bytes does. Written out here to encode straight into the
// URL text: a hash may be as long as a message (a megabyte), and each copy
// of it is time on the main thread.
void appendSegment(std::string& url, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t start = url.size();
  url.resize(start + 3 * bytes.size());
  char* out = url.data() + start;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      *out++ = c;
    } else {
      *out++ = '%';
      *out++ = kHex[byte >> 4];
      *out++ = kHex[byte & 0x0F];
    }
  }
  url.resize(std::size_t(out - url.data()));
}

asio::awaitable<void> playOnMainThread(std::weak_ptr<AudioServer> weakServer, std::vector<std::string> hashes) {
  auto server = weakServer.lock();
  if (!server) co_return;
  try {
    // The strong reference goes along and is dropped on the main thread,
    // so the server is never destroyed on another thread (unless the hop is
    // abandoned as the process ends).
    auto plays = [server = std::move(server), hashes = std::move(hashes), next = std::size_t(0)]() mutable {
      const auto turnEnds = std::chrono::steady_clock::now() + kPlayingTurn;
      while (next < hashes.size()) {
        server->playAudio(hashes[next]);
        std::string().swap(hashes[next++]);  // a hash may be a megabyte
        if (next < hashes.size() && std::chrono::steady_clock::now() >= turnEnds) return false;
      }
      server.reset();
      return true;
    };
    auto hop = app::asyncRunOnMainThreadInTurns(std::move(plays), asio::use_awaitable);
    co_await std::move(hop);
  } catch (const std::exception&) {
    // The main thread is gone (the process is ending): nothing more plays.
  }
}

}  // namespace

std::size_t connectionCapUnder(std::uint64_t descriptorLimit) {
  if (descriptorLimit <= kReservedDescriptors) return 1;
  return std::size_t(std::min<std::uint64_t>(descriptorLimit - kReservedDescriptors, kMaxConnections));
}

std::optional<std::string> audioUrlText(const std::string& baseUrl, const std::string& hash) {
  const auto folderLength = lengthOfCharacters(hash, 2);
  if (!folderLength) return std::nullopt;
  // A folder named ".." would climb out of "v2/": URL libraries resolve it,
  // and "%2E%2E" too, since that is the same text by the URL rules.
  const std::string_view folder = std::string_view(hash).substr(0, *folderLength);
  if (folder == "..") return std::nullopt;
  std::string url;
  url.reserve(baseUrl.size() + 3 + 3 * hash.size() + 5);
  url.append(baseUrl).append("v2/");
  appendSegment(url, folder);
  url.push_back('/');
  appendSegment(url, std::string_view(hash).substr(*folderLength));
  url.append(".m4a");
  return url;
}

AudioServer::AudioServer(PlaybackSettings playback)
    : server_(makeServer()), output_(playback.audioSink), playback_(std::move(playback)) {}

void AudioServer::playAudio(const std::string& hash) {
  if (playback_.audioBaseUrl.empty()) return;  // a build with nowhere to fetch audio from
  const auto text = audioUrlText(playback_.audioBaseUrl, hash);
  if (!text) return;
  if (!g_uri_is_valid(text->c_str(), G_URI_FLAGS_NONE, nullptr)) return;
  auto player = media::Player::create(output_, *text);
  if (!player) return;
  player_ = std::move(player);  // stops the previous one's sound and cancels its fetch
  player_->play();
}

void AudioServer::prepareToPlay() {
  if (!playback_.audioBaseUrl.empty()) output_.warmUp();
}

void AudioServer::start() {
  if (serverTask_) return;
  serverTask_ = app::Task::spawn(app::MainThreadExecutor(), runServer(server_, makePlayCallback(weak_from_this())));
}

void AudioServer::stop() {
  if (serverTask_) serverTask_->cancel();
  serverTask_.reset();
}

void AudioServer::stopPlaying() {
  player_.reset();
  output_.close();
}

PlayCallback makePlayCallback(std::weak_ptr<AudioServer> server) {
  return [server = std::move(server)](std::vector<std::string> hashes) {
    return playOnMainThread(server, std::move(hashes));
  };
}

asio::awaitable<void> runServer(http::Server server, PlayCallback play) {
  try {
    // Each operation is made in a statement of its own and then awaited:
    // g++ 12 mishandles temporaries with destructors inside co_await.
    http::Handler playHandler = [play](http::Request request) { return handlePlayRequest(std::move(request), play); };
    auto addPlayRoute = server.addRoute(http::Route("GET /audio/play/:hash"), std::move(playHandler));
    co_await std::move(addPlayRoute);
    std::set<std::string> methods;
    methods.insert("GET");
    http::WebSocketUpgradeHandler upgrade(AudioWebSocketHandler{play}, kFrameSize, std::move(methods));
    auto addWebSocketRoute = server.addRoute(http::Route("GET /audio/ws"), std::move(upgrade));
    co_await std::move(addWebSocketRoute);
    auto running = server.run();
    co_await std::move(running);
  } catch (const std::system_error& error) {
    if (error.code() == asio::error::operation_aborted) co_return;
    std::printf("failed to launch audio server: %s\n", error.code().message().c_str());
    std::fflush(stdout);
  } catch (const std::exception& error) {
    std::printf("failed to launch audio server: %s\n", error.what());
    std::fflush(stdout);
  }
}

asio::awaitable<http::Response> handlePlayRequest(http::Request request, const PlayCallback& play) {
  http::Response response;
  response.version = "HTTP/1.1";
  const auto hash = request.parameter("hash");
  if (!hash) {
    response.status = 404;
    response.reason = "Not Found";
    co_return response;
  }
  std::vector<std::string> hashes;
  hashes.emplace_back(*hash);
  auto playing = play(std::move(hashes));
  co_await std::move(playing);
  response.status = 200;
  response.reason = "OK";
  response.headers["Cache-Control"].emplace_back("no-store, must-revalidate");
  response.body = "OK";
  co_return response;
}

}  // namespace quillmere::helper
