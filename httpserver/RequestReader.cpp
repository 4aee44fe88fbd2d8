/*
 * Turns raw request bytes into a Request, and a Response back into bytes, with no I/O of its own.
 * readRequestHead finds the blank line that ends the head, splits the request line, normalizes the
 * path with normalizePath and collects the header lines. bodyFraming, connectionValues and
 * keepsAlive then read those headers. A ChunkedBodyReader is fed the bytes after the head over as
 * many calls as needed and keeps partial lines in its own state. Route parses a "METHOD /path"
 * pattern once, and match compares it with a request's uppercased method and normalized path,
 * capturing ":name" segments.
 */
#include "httpserver/RequestReader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace quillmere::http {
namespace {

// Blanks are the separators inside header lines, used for trimming values and spotting
// continuation lines; isWhite adds the line-break and form characters and is used around the
// request line and to reject header names.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Control characters (US-ASCII) but horizontal tab: never part of a header
// value (RFC 9110, section 5.5). Kept in one, a bare CR or a NUL would reach
// an answer that repeats the value, where a client may take it for the end
// of a line.
bool isControlButTab(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == '\x7f'; }

bool hasControlButTab(std::string_view s) { return std::any_of(s.begin(), s.end(), isControlButTab); }

// Case mapping is ASCII only and independent of locale; bytes above 0x7F pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && isWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Returns 0 to 15, or -1 for any non-hex byte; callers test for a negative value to stop, or to
// leave a '%' undecoded.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn for each comma-separated, blank-trimmed, non-empty piece.
template <class F>
void forEachListItem(std::string_view value, F&& fn) {
  // Example: " gzip , ,chunked" yields "gzip" then "chunked", and the empty piece between the
  // commas is skipped. An empty value calls fn zero times.
  while (true) {
    auto comma = value.find(',');
    auto piece = trimBlanks(value.substr(0, comma));
    if (!piece.empty()) fn(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Headers that keep one line per value in a response.
bool oneLinePerValue(std::string_view name) {
  // Any other header name has its values joined with ", " on a single line by appendResponse; the
  // comparison ignores case.
  static constexpr std::array<std::string_view, 8> names = {
      "Cookie", "Set-Cookie", "Date", "ETag", "Content-Length", "Content-Type", "Authorization", "Host"};
  for (auto n : names)
    if (equalsIgnoringCase(n, name)) return true;
  return false;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Returns the first header of that name, compared ignoring case, so later duplicates are never
// reached. The view points into this Request.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoringCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Unlike header(), this compares names case-sensitively, as they were captured from the route
// pattern.
std::optional<std::string_view> Request::parameter(std::string_view name) const {
  for (const auto& [n, v] : parameters)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::string normalizePath(std::string_view raw) {
  // Decoded first (an encoded "/" splits segments too); on the stack when
  // short, as paths are.
  char onStack[256];
  // Used only when the raw path is longer than the stack buffer; decoding never makes the text
  // longer, so raw.size() bytes suffice.
  std::string onHeap;
  char* decoded = onStack;
  if (raw.size() > sizeof onStack) {
    onHeap.resize(raw.size());
    decoded = onHeap.data();
  }
  std::size_t length = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A '%' needs two more bytes after it; with fewer, or with a non-hex digit, it is copied as a
    // literal '%'. Example: "a%2Fb" decodes to "a/b", which is then split into two segments.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded[length++] = char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    decoded[length++] = raw[i];
  }

  // Each segment is appended as "/segment"; ".." takes the last one away.
  std::string out;
  out.reserve(length + 1);
  bool trailingSlash = false;
  std::string_view rest(decoded, length);
  // Trace for "/a/./b/../c/": the segments "", "a", ".", "b", "..", "c", "" give "/a", "/a/b",
  // "/a", "/a/c", and the final empty segment sets trailingSlash, so the result is "/a/c/".
  while (true) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (segment == "..") {
      const auto last = out.rfind('/');
      // A ".." at the root leaves out empty rather than going above it, so "/../x" becomes "/x".
      out.resize(last == std::string::npos ? 0 : last);
      trailingSlash = true;
    } else if (segment == "." || segment.empty()) {
      trailingSlash = true;
    } else {
      out.push_back('/');
      out.append(segment);
      trailingSlash = false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // An empty result, or a path whose last segment was empty, "." or "..", ends in '/'; an empty
  // raw path gives "/".
  if (out.empty() || trailingSlash) out.push_back('/');
  return out;
}

HeadResult readRequestHead(std::string_view input, std::size_t maxHead) {
  HeadResult result;
  // Leading CR, LF and blanks are skipped but still counted in consumed, because end is measured
  // from the start of input.
  std::size_t start = 0;
  while (start < input.size() && isWhite(input[start])) ++start;

  // Find the blank line that ends the head.
  std::size_t pos = start, end = std::string_view::npos;
  while (true) {
    auto lf = input.find('\n', pos);
    if (lf == std::string_view::npos) break;
    auto line = input.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    if (line.empty()) {
      end = pos;
      break;
    }
    // Stops scanning once the lines read pass the cap, so a large input with no blank line is not
    // scanned to its end.
    if (pos > maxHead) break;
  }
  if (end == std::string_view::npos) {
    // With no blank line yet, the result is tooLarge once input holds maxHead bytes; otherwise
    // needMore, and the caller calls again with the whole, longer buffer.
    result.status = (input.size() >= maxHead) ? HeadResult::Status::tooLarge : HeadResult::Status::needMore;
    return result;
  }
  if (end > maxHead) {
    result.status = HeadResult::Status::tooLarge;
    return result;
  }
  // Bytes after the head, such as a body or a pipelined request, stay in input for the caller.
  result.consumed = end;

  Request& req = result.request;
  std::string_view head = input.substr(start, end - start);
  // Returns the next line of head without its LF and an optional CR, and advances head; the blank
  // line that ends the head comes back empty and stops the header loop.
  auto nextLine = [&head]() {
    auto lf = head.find('\n');
    auto line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  // Request line: up to three parts split at spaces; the third is the rest.
  std::string_view line = trimWhite(nextLine());
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  // Runs of spaces between the first two parts are collapsed, and the third part takes the rest,
  // spaces included. Example: "get  /a?x=1  HTTP/1.1" gives "get", "/a?x=1" and "HTTP/1.1".
  while (count < 3 && !line.empty()) {
    if (count == 2) {
      parts[count++] = line;
      break;
    }
    auto space = line.find(' ');
    parts[count++] = line.substr(0, space);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  // A line with fewer than three parts, such as one with no version, is malformed.
  if (count < 3) {
    result.status = HeadResult::Status::malformed;
    return result;
  }
  req.method.resize(parts[0].size());
  // The method is stored uppercased, which Route::match depends on, because it compares methods
  // exactly.
  std::transform(parts[0].begin(), parts[0].end(), req.method.begin(), upper);
  req.target = parts[1];
  req.version = parts[2];
  // The query is everything after the first '?' and is kept undecoded; the path is normalized
  // without it, and target keeps both as sent.
  auto question = parts[1].find('?');
  if (question != std::string_view::npos) req.query = parts[1].substr(question + 1);
  req.path = normalizePath(parts[1].substr(0, question));

  // Header lines; a line starting with a blank continues the previous value.
  req.headers.reserve(std::size_t(std::count(head.begin(), head.end(), '\n')));
  while (true) {
    line = nextLine();
    if (line.empty()) break;
    if (isBlank(line.front())) {
      if (req.headers.empty()) {
        result.status = HeadResult::Status::malformed;
        return result;
      }
      auto more = trimBlanks(line);
      if (hasControlButTab(more)) {
        result.status = HeadResult::Status::badValue;
        return result;
      }
      auto& value = req.headers.back().second;
      if (!more.empty()) {
        // A folded line joins the value with one space; an all-blank continuation adds nothing.
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    auto colon = line.find(':');
    // A missing colon or an empty name is malformed; a name holding any white space, including
    // blanks before the colon, is rejected next.
    if (colon == std::string_view::npos || colon == 0) {
      result.status = HeadResult::Status::malformed;
      return result;
    }
    auto name = line.substr(0, colon);
    if (std::any_of(name.begin(), name.end(), [](char c) { return isWhite(c); })) {
      result.status = HeadResult::Status::malformed;
      return result;
    }
    auto value = trimBlanks(line.substr(colon + 1));
    if (hasControlButTab(value)) {
      result.status = HeadResult::Status::badValue;
      return result;
    }
    // Duplicate names are kept as separate entries in arrival order.
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  result.status = HeadResult::Status::complete;
  return result;
}

// Parses a pattern such as "get /users/:id": the method is uppercased and empty segments are
// dropped, so "/" gives no segments and "/a//b/" gives "a" and "b". Throws invalid_argument when
// the method or the path is missing.
Route::Route(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  auto space = text.find(' ');
  if (space == 0 || space == std::string_view::npos) throw std::invalid_argument("route needs a method and a path");
  method_.resize(space);
  std::transform(text.begin(), text.begin() + std::ptrdiff_t(space), method_.begin(), upper);
  std::string_view path = text.substr(space + 1);
  while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  if (path.empty()) throw std::invalid_argument("route needs a method and a path");
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (!segment.empty()) segments_.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::vector<std::pair<std::string, std::string>>> Route::match(std::string_view method,
                                                                             std::string_view path) const {
  if (method != method_) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::size_t index = 0;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    // Empty request segments are skipped, just as the constructor drops them, so the path "/a/"
    // matches the pattern "/a".
    if (segment.empty()) continue;
    if (index == segments_.size()) return std::nullopt;
    const std::string& mine = segments_[index++];
    // A pattern segment starting with ':' captures the request segment under the rest of its name;
    // any other segment must match ignoring case. Example: the pattern "/users/:id" and the path
    // "/Users/42" yield {"id", "42"}.
    if (!mine.empty() && mine.front() == ':') {
      parameters.emplace_back(mine.substr(1), segment);
    } else if (!equalsIgnoringCase(mine, segment)) {
      return std::nullopt;
    }
  }
  // A request with fewer segments than the pattern does not match; an empty vector is a match with
  // no captures.
  if (index != segments_.size()) return std::nullopt;
  return parameters;
}

BodyFraming bodyFraming(const Request& request) {
  BodyFraming framing;
  bool haveLength = false, haveCoding = false;
  bool chunkedOnly = true;
  std::size_t codings = 0;
  for (const auto& [name, value] : request.headers) {
    // Repeated Content-Length headers are accepted only when they carry the same number.
    if (equalsIgnoringCase(name, "Content-Length")) {
      std::uint64_t n = 0;
      auto v = trimBlanks(value);
      // Only digits are allowed, so signs, inner blanks and hex are invalid; from_chars also fails
      // on values beyond 64 bits.
      if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {BodyFraming::Kind::invalid, 0};
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size()) return {BodyFraming::Kind::invalid, 0};
      if (haveLength && n != framing.length) return {BodyFraming::Kind::invalid, 0};
      haveLength = true;
      framing.length = n;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      haveCoding = true;
      // codings counts items over every Transfer-Encoding header, so the body is chunked only when
      // exactly one item in total is "chunked"; an empty value leaves codings at zero and is
      // invalid.
      forEachListItem(value, [&](std::string_view coding) {
        ++codings;
        if (!equalsIgnoringCase(coding, "chunked")) chunkedOnly = false;
      });
    }
  }
  if (haveLength && haveCoding) return {BodyFraming::Kind::invalid, 0};
  if (haveCoding) {
    if (codings != 1 || !chunkedOnly) return {BodyFraming::Kind::invalid, 0};
    return {BodyFraming::Kind::chunked, 0};
  }
  if (haveLength) framing.kind = BodyFraming::Kind::length;
  return framing;
}

std::vector<std::string> connectionValues(const Request& request) {
  std::vector<std::string> values;
  for (const auto& [name, value] : request.headers)
    if (equalsIgnoringCase(name, "Connection"))
      forEachListItem(value, [&](std::string_view v) { values.emplace_back(v); });
  return values;
}

bool keepsAlive(const Request& request) {
  bool close = false, keepAlive = false;
  for (const auto& [name, value] : request.headers) {
    if (!equalsIgnoringCase(name, "Connection")) continue;
    forEachListItem(value, [&](std::string_view v) {
      if (equalsIgnoringCase(v, "close")) close = true;
      if (equalsIgnoringCase(v, "keep-alive")) keepAlive = true;
    });
  }
  // Only the exact string "HTTP/1.1" keeps the connection by default; any other version closes
  // unless keep-alive was sent. For HTTP/1.1, close wins even when keep-alive is also listed.
  return request.version == "HTTP/1.1" ? !close : keepAlive;
}

bool ChunkedBodyReader::takeSizeLine() {
  // line_ holds the chunk-size line without its line break.
  std::string_view l = line_;
  // Reads the leading hex digits; a ';' after optional blanks starts chunk extensions, which are
  // ignored. Example: "1A ;x=y" sets remaining_ to 26.
  std::size_t digits = 0;
  std::uint64_t size = 0;
  while (digits < l.size() && hexValue(l[digits]) >= 0) {
    // A sixteenth digit fails, so size stays below 2^60 and cannot overflow; leading zeros count
    // as digits.
    if (digits == 15) return false;  // more than 60 bits
    size = size * 16 + std::uint64_t(hexValue(l[digits]));
    ++digits;
  }
  if (digits == 0) return false;
  auto rest = trimBlanks(l.substr(digits));
  if (!rest.empty() && rest.front() != ';') return false;
  remaining_ = size;
  return true;
}

std::size_t ChunkedBodyReader::feed(std::string_view input, std::string* body, std::size_t keepUpTo) {
  std::size_t used = 0;
  // Whatever follows the end of the body is left unconsumed for the caller, and nothing is
  // consumed after done or failed.
  while (used < input.size() && state_ != State::done && state_ != State::failed) {
    switch (state_) {
      case State::sizeLine:
      case State::dataEnd:
      case State::trailers: {
        auto lf = input.find('\n', used);
        // Takes up to and including the next LF, or all the remaining input when no LF has arrived
        // yet; line_ keeps a partial line across calls.
        std::size_t take = (lf == std::string_view::npos ? input.size() : lf + 1) - used;
        line_.append(input.substr(used, take));
        used += take;
        if (state_ == State::trailers) trailerBytes_ += take;
        std::size_t cap = state_ == State::trailers ? maxTrailers_ : maxLine_;
        // The cap is checked with the line break still included; trailer bytes add up over the
        // whole trailer section, while size lines and the line after data are capped one at a
        // time.
        if ((state_ == State::trailers ? trailerBytes_ : line_.size()) > cap) {
          state_ = State::failed;
          break;
        }
        if (lf == std::string_view::npos) break;
        line_.pop_back();
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (state_ == State::sizeLine) {
          if (!takeSizeLine()) {
            state_ = State::failed;
          } else {
            // A zero-size chunk is the last one and is followed by trailer lines.
            state_ = remaining_ == 0 ? State::trailers : State::data;
          }
        } else if (state_ == State::dataEnd) {
          // Chunk data must be followed directly by an empty line, ended by CRLF or LF.
          state_ = line_.empty() ? State::sizeLine : State::failed;
        } else if (line_.empty()) {
          state_ = State::done;
        }
        line_.clear();
        break;
      }
      case State::data: {
        std::size_t take = std::size_t(std::min<std::uint64_t>(remaining_, input.size() - used));
        // Bytes past keepUpTo are still consumed and counted in bodyBytes_, only not stored.
        if (body && body->size() < keepUpTo)
          body->append(input.substr(used, std::min(take, keepUpTo - body->size())));
        used += take;
        remaining_ -= take;
        bodyBytes_ += take;
        if (remaining_ == 0) state_ = State::dataEnd;
        break;
      }
      case State::done:
      case State::failed:
        break;
    }
  }
  return used;
}

void appendResponse(std::string& out, const Response& response, std::string_view connectionEcho) {
  bool hasLength = false, hasConnection = false;
  for (const auto& [name, values] : response.headers) {
    if (equalsIgnoringCase(name, "Content-Length")) hasLength = true;
    if (equalsIgnoringCase(name, "Connection")) hasConnection = true;
  }
  // One buffer serves both the status code and the generated Content-Length; the status text is
  // appended to out before the buffer is written again.
  char number[24];
  auto numberText = [&number](std::uint64_t n) {
    auto [p, ec] = std::to_chars(number, number + sizeof number, n);
    (void)ec;
    return std::string_view(number, std::size_t(p - number));
  };

  out.append(response.version);
  out.push_back(' ');
  out.append(numberText(response.status));
  out.push_back(' ');
  out.append(response.reason);
  out.append("\r\n");

  // The values point into `connectionEcho` and `number`, which nothing
  // below writes again.
  struct Extra {
    std::string_view name;
    std::string_view value;
  };
  std::array<Extra, 2> extras;
  std::size_t extraCount = 0;
  // Extras are added in name order, "Connection" before "Content-Length", which the merge below
  // depends on.
  if (!hasConnection && !connectionEcho.empty()) extras[extraCount++] = {"Connection", connectionEcho};
  bool informational = response.status >= 100 && response.status < 200;
  if (!hasLength && !informational) extras[extraCount++] = {"Content-Length", numberText(response.body.size())};

  auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  };
  std::size_t next = 0;
  for (const auto& [name, values] : response.headers) {
    // Each extra is written just before the first header whose name compares greater, byte by byte
    // and case-sensitively. Example: the headers "Content-Type" and "Server" with both extras give
    // Connection, Content-Length, Content-Type, Server.
    while (next < extraCount && extras[next].name < std::string_view(name)) {
      line(extras[next].name, extras[next].value);
      ++next;
    }
    if (values.empty()) continue;
    if (oneLinePerValue(name)) {
      for (const auto& v : values) line(name, v);
    } else {
      out.append(name);
      out.append(": ");
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out.append(", ");
        out.append(values[i]);
      }
      out.append("\r\n");
    }
  }
  // Extras that sort after every header, or all of them when there are no headers, come after the
  // last header.
  for (; next < extraCount; ++next) line(extras[next].name, extras[next].value);
  out.append("\r\n");
  out.append(response.body);
}

}  // namespace quillmere::http
