// Fuzz target: the request-head reader, body framing, chunked bodies, the
// upgrade checks and the answer bytes, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpserver/Handshake.h"
#include "httpserver/RequestReader.h"

using namespace quillmere::http;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto head = readRequestHead(input, 2048);
  check(head.consumed <= size);
  if (head.status == HeadResult::Status::complete) {
    const Request& request = head.request;
    check(!request.path.empty() && request.path.front() == '/');
    check(request.path.find("//") == std::string::npos);
    // No "." or ".." segment is left.
    std::string_view rest = request.path;
    while (!rest.empty()) {
      rest.remove_prefix(1);
      auto segment = rest.substr(0, rest.find('/'));
      check(segment != "." && segment != "..");
      rest.remove_prefix(segment.size());
    }
    // No header value holds a control character but horizontal tab, so
    // none reaches an answer that repeats one.
    for (const auto& [name, value] : request.headers)
      for (char c : value) check(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != '\x7f'));
    (void)keepsAlive(request);
    (void)connectionValues(request);
    (void)upgradeFailure(request, {"GET"});
    (void)Route("GET /audio/play/:hash").match(request.method, request.path);

    auto framing = bodyFraming(request);
    if (framing.kind == BodyFraming::Kind::chunked) {
      // The rest as a chunked body, whole and byte by byte: the same result.
      auto rest = input.substr(head.consumed);
      ChunkedBodyReader whole(64, 256), pieces(64, 256);
      std::string a, b;
      std::size_t usedWhole = whole.feed(rest, &a, 4097);
      std::size_t usedPieces = 0;
      while (usedPieces < rest.size() && !pieces.done() && !pieces.failed())
        usedPieces += pieces.feed(rest.substr(usedPieces, 1), &b, 4097);
      check(whole.done() == pieces.done() && whole.failed() == pieces.failed());
      if (whole.done()) check(usedWhole == usedPieces && a == b);
    }

    Response response;
    response.headers["X"].push_back(request.method);
    response.body = request.path;
    std::string out;
    appendResponse(out, response, request.version);
    check(out.find("\r\n\r\n") != std::string::npos);
  }
  (void)isBase64Of16Bytes(input);
  return 0;
}
