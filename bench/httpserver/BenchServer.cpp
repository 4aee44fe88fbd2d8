// The server library alone, shaped like the helper's audio server with a
// player that plays nothing and no thread to hop to: "GET /audio/play/:hash"
// answers 200 "OK" at once; "GET /audio/ws" takes each client's messages in
// the connection's own context and sends "ack" after every 256 texts.
// Everything else is 404. It is the floor under the helper's figures: what
// the library costs without the helper's hops to its main thread.
// Usage: quillmere_httpserver_bench_server PORT
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "httpserver/Server.h"

using namespace quillmere::http;

namespace {

asio::awaitable<Response> handlePlay(Request request) {
  auto hash = request.parameter("hash");
  if (!hash) co_return Response{"HTTP/1.1", 404, "Not Found", {}, ""};
  Response response{"HTTP/1.1", 200, "OK", {}, "OK"};
  response.headers["Cache-Control"].emplace_back("no-store, must-revalidate");
  co_return response;
}

asio::awaitable<void> consume(WebSocketStream client, WebSocketStream outgoing) {
  std::size_t count = 0;
  while (true) {
    auto next = client.nextBatch();
    std::vector<WebSocketMessage> messages = co_await std::move(next);
    if (messages.empty()) break;
    for (const auto& message : messages) {
      if (std::holds_alternative<TextMessage>(message) && ++count % 256 == 0) outgoing.push(TextMessage{"ack"});
    }
  }
  outgoing.finish();
}

struct Handler {
  asio::awaitable<WebSocketStream> makeMessageStream(WebSocketStream client) const {
    WebSocketStream outgoing;
    asio::co_spawn(co_await asio::this_coro::executor, consume(client, outgoing), asio::detached);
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  asio::io_context main;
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
  return 0;
}
