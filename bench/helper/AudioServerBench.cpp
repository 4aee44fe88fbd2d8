// The helper's own audio server on 127.0.0.1:11080, as the program runs it:
// its routes, a play request hopping from the server's own thread to the
// GLib main loop on this thread and back, and each WebSocket's task on the
// shared background executor handing over the messages queued at once. The
// player plays nothing: with an empty audio base URL a hash gives no URL,
// so each play reaches the main thread, finds nothing to play and returns.
//
// Usage: audio_server_bench [--no-arena-cap] [ACK_FIFO]
// Prints "ready" once the server listens; ends on SIGTERM or SIGINT. The
// helper program caps the allocator's arenas at two; --no-arena-cap leaves
// glibc's default, to show what the cap costs. With
// ACK_FIFO (an existing named pipe), one byte is written there for every
// 256 finished plays, so that WebSocket clients, which get nothing back on
// their connections, can keep their messages in flight below the server's
// queue cap.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>
#include <unistd.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helper/AudioServer.h"
#include "platform/app/Executor.h"
#include "platform/app/MainThread.h"
#include "platform/app/Task.h"

using namespace quillmere;

namespace {

int ackFd = -1;
std::atomic<unsigned long> plays{0};

asio::awaitable<void> countedPlay(const helper::PlayCallback& play, std::vector<std::string> hashes) {
  const unsigned long count = hashes.size();
  auto playing = play(std::move(hashes));
  co_await std::move(playing);
  const unsigned long before = plays.fetch_add(count);
  for (unsigned long n = before / 256; n < (before + count) / 256; ++n) {
    const char byte = 'a';
    if (::write(ackFd, &byte, 1) != 1) std::fprintf(stderr, "acknowledgement lost\n");
  }
}

std::shared_ptr<helper::AudioServer>* audio;

gboolean stopServing(gpointer) {
  (*audio)->stop();
  app::quitMainLoop();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  bool arenaCap = true;
  const char* ackPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-arena-cap") {
      arenaCap = false;
    } else if (!ackPath) {
      ackPath = argv[i];
    } else {
      std::fprintf(stderr, "usage: %s [--no-arena-cap] [ACK_FIFO]\n", argv[0]);
      return 2;
    }
  }
  if (arenaCap) mallopt(M_ARENA_MAX, 2);  // as the helper program does

  helper::PlaybackSettings playback;
  playback.audioBaseUrl = "";
  audio = new std::shared_ptr<helper::AudioServer>(std::make_shared<helper::AudioServer>(std::move(playback)));
  auto& server = *audio;
  if (ackPath) {
    // Read and write, so that opening does not wait for a reader and writes
    // never fail for want of one.
    ackFd = ::open(ackPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (ackFd < 0) {
      std::perror(ackPath);
      return 1;
    }
    // The server task the program's start() makes, with a count around
    // each play.
    helper::PlayCallback play = [inner = helper::makePlayCallback(server)](std::vector<std::string> hashes) {
      return countedPlay(inner, std::move(hashes));
    };
    server->setServerTask(app::Task::spawn(app::MainThreadExecutor(), helper::runServer(server->server(), play)));
  } else {
    server->start();
  }

  g_unix_signal_add(SIGTERM, stopServing, nullptr);
  g_unix_signal_add(SIGINT, stopServing, nullptr);
  std::thread ready([http = server->server(), task = *server->serverTask()] {
    while (!http.listeningPort() && !task.isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (http.listeningPort()) std::printf("ready\n");
    std::fflush(stdout);
  });
  app::runMainLoop();
  ready.join();
  app::shutdownBackgroundExecutor();
  std::fflush(nullptr);
  return 0;
}
