// Reading HTTP/1.1 requests from bytes: the request head, the framing of the
// body, chunked bodies, the connection decision, and matching a request to a
// Route (declared in Server.h; defined in RequestReader.cpp). No sockets
// here, so tests and fuzz targets drive these directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/Server.h"

namespace quillmere::http {

struct HeadResult {
  enum class Status {
    needMore,   // no complete head yet, and still under the cap
    complete,   // `request` holds the head; `consumed` bytes were used
    tooLarge,   // the head passes the cap
    malformed,  // cannot be read (e.g. fewer than three request-line parts)
    // Read, but a header value holds a control character other than
    // horizontal tab (a bare CR, a NUL, ...): refused, since an answer may
    // repeat a value (the Connection echo) and no such byte may reach it.
    badValue,
  };
  Status status = Status::needMore;
  std::size_t consumed = 0;
  Request request;
};

// Reads one request head from the start of `input` (line breaks CR LF or LF;
// line breaks and blanks before the request line are skipped). A complete
// head longer than `maxHead` bytes, or `maxHead` bytes without one, is
// tooLarge. Header values of a complete head hold no control character but
// horizontal tab: a head with one is badValue.
HeadResult readRequestHead(std::string_view input, std::size_t maxHead);

// Percent-decodes a path, then resolves its "." and ".." segments; the result
// starts with "/" and has no empty segments except a trailing one.
std::string normalizePath(std::string_view rawPath);

struct BodyFraming {
  enum class Kind { none, length, chunked, invalid };
  Kind kind = Kind::none;
  std::uint64_t length = 0;
};

// How the request's body is framed: Content-Length, chunked, or none; invalid
// for both headers together, a Content-Length that is not a non-negative
// whole number, or a transfer coding other than "chunked".
BodyFraming bodyFraming(const Request& request);

// The request's "Connection" values split at ",", trimmed, empty ones
// dropped, in order and as written.
std::vector<std::string> connectionValues(const Request& request);

// Whether the connection stays open after the answer: HTTP/1.1 unless
// "close" is among the Connection values, other versions only with
// "keep-alive" among them.
bool keepsAlive(const Request& request);

// Decodes a chunked body incrementally.
class ChunkedBodyReader {
 public:
  // maxLine caps a chunk-size line; maxTrailers caps the trailer section.
  ChunkedBodyReader(std::size_t maxLine, std::size_t maxTrailers)
      : maxLine_(maxLine), maxTrailers_(maxTrailers) {}

  // Consumes bytes from `input` and returns how many. Body bytes go to `body`
  // (when not null) while it holds fewer than `keepUpTo` bytes; the rest is
  // dropped. Stops consuming at the end of the body.
  std::size_t feed(std::string_view input, std::string* body, std::size_t keepUpTo);

  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }
  // Body bytes seen so far (kept or not).
  std::uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  enum class State { sizeLine, data, dataEnd, trailers, done, failed };
  State state_ = State::sizeLine;
  std::string line_;
  std::uint64_t remaining_ = 0;
  std::uint64_t bodyBytes_ = 0;
  std::size_t trailerBytes_ = 0;
  std::size_t maxLine_;
  std::size_t maxTrailers_;

  bool takeSizeLine();
};

// The bytes of a response: status line, headers in order (with
// Content-Length added unless present or 1xx, and `connectionEcho` as
// "Connection" unless the response has its own; empty: none), blank line, body.
void appendResponse(std::string& out, const Response& response, std::string_view connectionEcho);

}  // namespace quillmere::http
