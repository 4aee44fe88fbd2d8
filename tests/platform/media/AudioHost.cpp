#include "tests/platform/media/AudioHost.h"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillmere::testing {

struct AudioHost::State {
  std::string path, body;
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor;
  explicit State(std::uint16_t port) : acceptor(context, {asio::ip::make_address("127.0.0.1"), port}) {}
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> targets;
  std::thread thread;

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    try {
      std::string buffer;
      for (;;) {
        const auto headEnd = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                             asio::use_awaitable);
        std::istringstream line(buffer.substr(0, buffer.find("\r\n")));
        std::string method, target;
        line >> method >> target;
        buffer.erase(0, headEnd);
        {
          std::lock_guard lock(mutex);
          targets.push_back(target);
        }
        changed.notify_all();
        const bool found = target == path;
        const std::string& content = found ? body : std::string();
        std::string answer = found ? "HTTP/1.1 200 OK\r\nContent-Type: audio/mp4\r\n" : "HTTP/1.1 404 Not Found\r\n";
        answer += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
        if (method != "HEAD") answer += content;
        co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(context, serve(std::move(socket)), asio::detached);
    }
  }
};

AudioHost::AudioHost(std::string path, std::string body, std::uint16_t port)
    : state_(std::make_unique<State>(port)) {
  state_->path = std::move(path);
  state_->body = std::move(body);
  asio::co_spawn(state_->context, state_->accept(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

AudioHost::~AudioHost() {
  state_->context.stop();
  state_->thread.join();
}

std::uint16_t AudioHost::port() const { return state_->acceptor.local_endpoint().port(); }

std::string AudioHost::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

std::vector<std::string> AudioHost::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

bool AudioHost::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->targets.size() >= count; });
}

std::string fixture(const std::string& name) {
  const char* root = std::getenv("QUILLMERE_SOURCE_DIR");
  if (!root) throw std::runtime_error("QUILLMERE_SOURCE_DIR is not set");
  std::ifstream file(std::string(root) + "/tests/fixtures/" + name, std::ios::binary);
  if (!file) throw std::runtime_error("missing fixture " + name);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

}  // namespace quillmere::testing
