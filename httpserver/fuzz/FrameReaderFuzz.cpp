// Fuzz target: the WebSocket frame reader on arbitrary bytes, fed whole and
// in pieces whose sizes come from the input itself; both must agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/FrameReader.h"

using namespace quillmere::http;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Seen {
  FrameEvent::Kind kind;
  WebSocketMessage message;
  std::string reply;
  bool operator==(const Seen&) const = default;
};

// Runs the reader over `input` handed over in pieces of the given sizes.
std::vector<Seen> run(std::string_view input, std::size_t pieceSize) {
  FrameReader reader(4096, 8192);
  std::vector<Seen> seen;
  std::string buffer;
  std::size_t at = 0;
  while (true) {
    std::string_view view = buffer;
    auto event = reader.next(view);
    buffer.erase(0, buffer.size() - view.size());
    if (event) {
      if (auto* text = std::get_if<TextMessage>(&event->message)) check(isValidUtf8(text->text));
      check(event->kind != FrameEvent::Kind::ping || event->reply.size() <= 127);
      seen.push_back({event->kind, event->message, event->reply});
      if (event->kind == FrameEvent::Kind::close || event->kind == FrameEvent::Kind::protocolError) break;
      continue;
    }
    if (at >= input.size()) break;
    std::size_t take = std::min(pieceSize, input.size() - at);
    buffer.append(input.substr(at, take));
    at += take;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto whole = run(input, input.size() + 1);
  auto pieces = run(input, piece);
  check(whole == pieces);
  // What the server sends for a message reads back as the same message.
  for (const auto& s : whole) {
    if (s.kind != FrameEvent::Kind::message) continue;
    std::string frames = messageFrames(s.message, piece);
    FrameReader reader(1 << 20, 1 << 20);
    std::string_view view = frames;
    auto event = reader.next(view);
    check(event && event->kind == FrameEvent::Kind::message && event->message == s.message && view.empty());
  }
  return 0;
}
