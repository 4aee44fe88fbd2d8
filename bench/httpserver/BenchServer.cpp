// A server shaped like the helper's audio server, with a player that plays
// nothing: "GET /audio/play/:hash" hops to a background pool, then to a
// "main" thread and back before it answers; "GET /audio/ws" plays each text
// message the same way, one after another, and sends "ack" after every 256.
// Everything else is 404. With "direct", plays run inline without the hops
// (the library's own cost). Usage: quillmere_httpserver_bench_server PORT [direct]
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "httpserver/Server.h"

using namespace quillmere::http;

namespace {

asio::io_context* mainThread;
asio::thread_pool* background;
bool direct = false;  // play inline, without the hops

asio::awaitable<void> playOnMain(std::string hash) {
  // The player that plays nothing.
  (void)hash;
  co_return;
}

asio::awaitable<void> play(std::string hash) {
  if (direct) co_return;
  co_await asio::co_spawn(*mainThread, playOnMain(std::move(hash)), asio::use_awaitable);
}

asio::awaitable<Response> playOnBackground(std::string hash) {
  co_await play(std::move(hash));
  co_return Response{"HTTP/1.1", 200, "OK", {{"Cache-Control", {"no-store, must-revalidate"}}}, "OK"};
}

asio::awaitable<Response> handlePlay(Request request) {
  auto hash = request.parameter("hash");
  if (!hash) co_return Response{"HTTP/1.1", 404, "Not Found", {}, ""};
  auto work = playOnBackground(std::string(*hash));
  if (direct) co_return co_await std::move(work);
  co_return co_await asio::co_spawn(background->get_executor(), std::move(work), asio::use_awaitable);
}

asio::awaitable<void> consume(WebSocketStream client, WebSocketStream outgoing) {
  std::size_t count = 0;
  while (auto message = co_await client.next()) {
    if (auto* text = std::get_if<TextMessage>(&*message)) {
      co_await play(text->text);
      if (++count % 256 == 0) outgoing.push(TextMessage{"ack"});
    }
  }
  outgoing.finish();
}

struct Handler {
  asio::awaitable<WebSocketStream> makeMessageStream(WebSocketStream client) const {
    WebSocketStream outgoing;
    if (direct) {
      asio::co_spawn(co_await asio::this_coro::executor, consume(client, outgoing), asio::detached);
    } else {
      asio::co_spawn(background->get_executor(), consume(client, outgoing), asio::detached);
    }
    co_return outgoing;
  }
};

asio::awaitable<void> runServer(Server server) {
  Route playRoute("GET /audio/play/:hash");
  co_await server.addRoute(playRoute, handlePlay);
  WebSocketUpgradeHandler ws(Handler{}, 16384, std::set<std::string>{"GET"});
  co_await server.addRoute(Route("GET /audio/ws"), ws);
  co_await server.run();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PORT [direct]\n", argv[0]);
    return 2;
  }
  direct = argc == 3 && std::string(argv[2]) == "direct";
  asio::io_context main;
  asio::thread_pool pool(4);
  mainThread = &main;
  background = &pool;

  ServerSettings settings;
  settings.address = *SocketAddress::ipv4("127.0.0.1", std::uint16_t(std::atoi(argv[1])));
  Server server(settings);
  asio::cancellation_signal stop;
  asio::co_spawn(main, runServer(server), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& error) {
                       std::fprintf(stderr, "server failed: %s\n", error.what());
                     }
                   }
                   main.stop();
                 }));
  asio::signal_set signals(main, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code, int) { stop.emit(asio::cancellation_type::terminal); });
  std::thread ready([&] {
    while (!server.listeningPort()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("ready\n");
    std::fflush(stdout);
  });
  main.run();
  ready.join();
  pool.stop();
  pool.join();
  return 0;
}
